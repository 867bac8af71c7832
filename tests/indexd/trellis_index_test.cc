// The trellis-index program: its command line, and a run on loopback ended by a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "index_protocol.h"
#include "index_test_client.h"
#include "net/connection.h"
#include "server_options.h"

extern char** environ;

namespace {

const char* const kBinary = TN_BINARY_DIR "/indexd/trellis-index";

// A child process running trellis-index, its standard error in a file.
class IndexProcess {
 public:
  explicit IndexProcess(std::vector<std::string> args) : log_path_(::testing::TempDir() + "trellis_index_log.txt") {
    std::vector<char*> argv;
    args.insert(args.begin(), kBinary);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, kBinary, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~IndexProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended within the time; -1 otherwise.
  int waitExit(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      sleep_ms(10);
    }
    return -1;
  }

  void signal(int number) { kill(pid_, number); }

  std::string log() const {
    std::string out;
    if (FILE* f = std::fopen(log_path_.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  std::string log_path_;
  pid_t pid_ = -1;
};

// Connects a client once the server accepts connections (it is another process: there is
// nothing to wait on but its port).
bool connectWhenUp(TestClient& c, uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (c.connect(port)) return true;
    sleep_ms(10);
  }
  return false;
}

TEST(TrellisIndexTest, ServesOnLoopbackAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const uint16_t port = freePortPair();
    IndexProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1", "--name", "Binary Index", "--desc",
                          "spawned", "--message", "hi there", "--peer", "127.0.0.9:4665", "--peer", "localhost:4661"});
    TestClient probe("127.0.0.4", true);
    ASSERT_TRUE(connectWhenUp(probe, port)) << process.log();

    TestClient a("127.0.0.2", true);
    ASSERT_TRUE(a.connect(port));
    EXPECT_EQ(a.login("a"), 0x0200007Fu);
    ASSERT_EQ(a.loginAnswers.size(), 4u);
    EXPECT_EQ(a.loginAnswers[0].payload, concat({le16(8), text("hi there")}));
    const MD4Hash h = serverHashFor(textToIp("127.0.0.1"), port);
    EXPECT_EQ(a.loginAnswers[2].payload,
              concat({Bytes(h.bytes, h.bytes + 16), {127, 0, 0, 1}, le16(port), le32(2), {0x02, 0x01, 0x00, 0x01},
                      le16(12), text("Binary Index"), {0x02, 0x01, 0x00, 0x0B}, le16(7), text("spawned")}));

    a.send(0x14, {});
    EXPECT_EQ(a.expect(0x32).payload,
              concat({{2}, {127, 0, 0, 9}, le16(4665), {127, 0, 0, 1}, le16(4661)}));

    TestClient b("127.0.0.3", false);
    ASSERT_TRUE(b.connect(port));
    const uint32_t b_id = b.login("b");
    EXPECT_LE(b_id, 0xFFFFFFu);
    auto tags = fileTags("binary test file.txt", 12, "Doc", "txt");
    b.send(0x15, publishPayload({{hashOf(8), tags.get()}}));
    EXPECT_EQ(b.status(), std::make_pair(2u, 1u));
    a.send(0x16, treeBytes(*both(SEARCH_AND, word("binary"), tagText("doc", SPECIAL_TYPE))));
    EXPECT_EQ(resultNames(a.expect(0x33).payload), (std::vector<std::string>{"binary test file.txt"}));

    TestDatagrams udp("127.0.0.5");
    udp.send(uint16_t(port + 4), concat({{0xE3, 0x96}, le32(99)}));
    EXPECT_EQ(udp.receive(), concat({{0xE3, 0x97}, le32(99), le32(2), le32(1)}));

    process.signal(sig);
    EXPECT_EQ(process.waitExit(10000), 0) << process.log();
    EXPECT_TRUE(a.waitClosed(1000));
    const std::string log = process.log();
    EXPECT_NE(log.find("127.0.0.2: connected"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.3: logged in with low ID"), std::string::npos) << log;
  }
}

TEST(TrellisIndexTest, RefusesABadCommandLineOrABusyPort) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {"unknown option", {"--colour", "blue"}, 2},
      {"port out of range", {"--port", "65533"}, 2},
      {"port not a number", {"--port", "46x1"}, 2},
      {"bind not an address", {"--bind", "127.0.0"}, 2},
      {"peer without port", {"--peer", "127.0.0.9"}, 2},
      {"option without value", {"--name"}, 2},
      {"frame memory of 0 MiB", {"--frame-memory", "0"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IndexProcess process(row.args);
    EXPECT_EQ(process.waitExit(10000), row.status);
    EXPECT_NE(process.log().find("usage: trellis-index"), std::string::npos);
  }

  // The TCP port taken by someone else: status 1 with the reason in the log.
  u9_socket busy(U9_STREAM);
  ASSERT_TRUE(busy.bind(u9_address(textToIp("127.0.0.1"), 0)));
  ASSERT_TRUE(busy.listen());
  const uint16_t port = busy.local_address()->port();
  IndexProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1"});
  EXPECT_EQ(process.waitExit(10000), 1);
  EXPECT_NE(process.log().find("cannot listen on TCP 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << process.log();
}

TEST(ServerOptionsTest, ReadsEveryOption) {
  const char* argv[] = {"trellis-index", "--port", "5000", "--bind", "127.0.0.1", "--name", "N", "--desc", "D",
                        "--message", "M", "--peer", "127.0.0.9:4665", "--frame-memory", "16"};
  ServerSettings s;
  bool help = true;
  std::string error;
  ASSERT_TRUE(parseServerOptions(15, argv, s, help, error)) << error;
  EXPECT_FALSE(help);
  EXPECT_EQ(s.config.port, 5000);
  EXPECT_EQ(s.bind_ip, textToIp("127.0.0.1"));
  EXPECT_EQ(s.config.name, "N");
  EXPECT_EQ(s.config.description, "D");
  EXPECT_EQ(s.config.message, "M");
  ASSERT_EQ(s.config.peers.size(), 1u);
  EXPECT_EQ(s.config.peers[0].ip, textToIp("127.0.0.9"));
  EXPECT_EQ(s.config.peers[0].port, 4665);
  EXPECT_EQ(s.config.server_hash, serverHashFor(textToIp("127.0.0.1"), 5000));
  EXPECT_EQ(s.frame_memory_bytes, size_t(16) << 20);

  ServerSettings defaults;
  const char* bare[] = {"trellis-index"};
  ASSERT_TRUE(parseServerOptions(1, bare, defaults, help, error));
  EXPECT_EQ(defaults.config.port, 4661);
  EXPECT_EQ(defaults.bind_ip, 0u);
  EXPECT_TRUE(defaults.config.peers.empty());
  EXPECT_EQ(defaults.frame_memory_bytes, size_t(64) << 20);
}

}  // namespace
