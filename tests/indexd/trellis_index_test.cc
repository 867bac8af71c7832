// The trellis-index program: its command line, and a run on loopback ended by a signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "index_protocol.h"
#include "index_test_client.h"
#include "net/connection.h"
#include "server_options.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

// The program under test, under the build's binary directory given as TN_BINARY_DIR.
const char* const kBinary = TN_BINARY_DIR "/indexd/trellis-index";

// trellis-index as a child process, its output in a log file of its own (parallel tests
// each have theirs).
class IndexProcess {
 public:
  // The binary becomes argv[0] ahead of the test's options; standard error is merged into the log
  // file in this object's scratch directory.
  explicit IndexProcess(std::vector<std::string> args)
      : child_(withBinary(std::move(args)), {.merge_errors = true, .log_path = dir_.file("log.txt")}) {
    EXPECT_TRUE(child_.started());
  }

  // The exit status once the process has ended within the time; -1 otherwise.
  int waitExit(int timeout_ms) { return child_.wait(std::chrono::milliseconds(timeout_ms)).value_or(-1); }
  void signal(int number) { child_.signal(number); }
  std::string log() const { return child_.log(); }

 private:
  // Puts the binary in front of the options, as the program's first argument.
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return args;
  }

  // Declared before child_ so that it is built when child_'s initializer asks it for the log path.
  support::ScratchDir dir_{"tn-trellis-index"};
  support::ChildProcess child_;
};

// Connects a client once the server has said that it listens: it is another process, and
// it accepts connections a little before it is ready to serve them.
bool connectWhenUp(TestClient& c, const IndexProcess& process, uint16_t port) {
  // Polls the log until the server reports that it listens; connect is not tried when that line
  // never shows.
  return support::eventually([&] { return process.log().find("listening on") != std::string::npos; }) &&
         c.connect(port);
}

TEST(TrellisIndexTest, ServesOnLoopbackAndStopsOnSignal) {
  // Each signal gets its own process and port, so the two rounds do not share state.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const uint16_t port = support::freeServerPortPair("127.0.0.1");
    IndexProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1", "--name", "Binary Index", "--desc",
                          "spawned", "--message", "hi there", "--peer", "127.0.0.9:4665", "--peer", "localhost:4661"});
    // The probe only waits for readiness and never logs in, so it is not among the users counted
    // later.
    TestClient probe("127.0.0.4", true);
    ASSERT_TRUE(connectWhenUp(probe, process, port)) << process.log();

    TestClient a("127.0.0.2", true);
    ASSERT_TRUE(a.connect(port));
    EXPECT_EQ(a.login("a"), 0x0200007Fu) << process.log();
    ASSERT_EQ(a.loginAnswers.size(), 4u);
    // The first answer carries the --message text behind its 16-bit length, 8 for "hi there".
    EXPECT_EQ(a.loginAnswers[0].payload, join({le16(8), text("hi there")}));
    // The server's identity: a hash derived from the bind address and port, the address and port,
    // then two tags, the --name and the --desc, each with its length before its text.
    const MD4Hash h = serverHashFor(textToIp("127.0.0.1"), port);
    EXPECT_EQ(a.loginAnswers[2].payload,
              join({Bytes(h.bytes, h.bytes + 16), {127, 0, 0, 1}, le16(port), le32(2), {0x02, 0x01, 0x00, 0x01},
                      le16(12), text("Binary Index"), {0x02, 0x01, 0x00, 0x0B}, le16(7), text("spawned")}));

    // 0x14 with an empty payload asks for the peer list; the answer holds a count of 2 and each
    // peer's address and port in command-line order, with localhost given as 127.0.0.1.
    a.send(0x14, {});
    EXPECT_EQ(a.expect(0x32).payload,
              join({{2}, {127, 0, 0, 9}, le16(4665), {127, 0, 0, 1}, le16(4661)}));

    // Not reachable, so the server gives it a low ID, at most 0xFFFFFF, and logs it as such.
    TestClient b("127.0.0.3", false);
    ASSERT_TRUE(b.connect(port));
    const uint32_t b_id = b.login("b");
    EXPECT_LE(b_id, 0xFFFFFFu);
    auto tags = fileTags("binary test file.txt", 12, "Doc", "txt");
    b.send(0x15, publishPayload({{hashOf(8), tags.get()}}));
    // b's messages are handled in order, so the publish is done before a searches on its own
    // connection; the answer counts users a and b and the one file.
    EXPECT_EQ(b.status(), std::make_pair(2u, 1u));
    // The lowercase "doc" matches the file's type "Doc".
    a.send(0x16, treeBytes(*both(SEARCH_AND, word("binary"), tagText("doc", SPECIAL_TYPE))));
    EXPECT_EQ(resultNames(a.expect(0x33).payload), (std::vector<std::string>{"binary test file.txt"}));

    TestDatagrams udp("127.0.0.5");
    // A UDP status query to port + 4 with challenge 99; the answer echoes 99, then 2 users and 1
    // file.
    udp.send(uint16_t(port + 4), join({{0xE3, 0x96}, le32(99)}));
    EXPECT_EQ(udp.receive(), join({{0xE3, 0x97}, le32(99), le32(2), le32(1)}));

    process.signal(sig);
    // Either signal ends the server with status 0 within ten seconds, and it closes the clients'
    // connections.
    EXPECT_EQ(process.waitExit(10000), 0) << process.log();
    EXPECT_TRUE(a.waitClosed(1000));
    const std::string log = process.log();
    EXPECT_NE(log.find("127.0.0.2: connected"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.3: logged in with low ID"), std::string::npos) << log;
  }
}

// Each bad command line ends with status 2 and prints the usage text.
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
  // Port 0 lets the system pick a free port, and listen keeps it taken while the server tries it.
  ASSERT_TRUE(busy.bind(u9_address(textToIp("127.0.0.1"), 0)));
  ASSERT_TRUE(busy.listen());
  const uint16_t port = busy.local_address()->port();
  IndexProcess process({"--port", std::to_string(port), "--bind", "127.0.0.1"});
  EXPECT_EQ(process.waitExit(10000), 1);
  EXPECT_NE(process.log().find("cannot listen on TCP 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << process.log();
}

// Help and version go to standard output with status 0, wherever they stand among the
// options, and the server does not start.
TEST(TrellisIndexTest, AnswersHelpAndVersion) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string first_line;
  } rows[] = {
      {"help", {"--help"}, "usage: trellis-index [options]"},
      {"short help", {"-h"}, "usage: trellis-index [options]"},
      {"version", {"--version"}, std::string("trellis-index ") + TN_VERSION},
      {"version after options", {"--port", "4661", "--version"}, std::string("trellis-index ") + TN_VERSION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Runs the binary directly and reads its standard output; the last row shows --version wins
    // even after other options.
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const support::ProgramRun run = support::runProgram(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.firstLine(), row.first_line) << run.out;
  }
}

TEST(ServerOptionsTest, ReadsEveryOption) {
  const char* argv[] = {"trellis-index", "--port", "5000", "--bind", "127.0.0.1", "--name", "N", "--desc", "D",
                        "--message", "M", "--peer", "127.0.0.9:4665", "--frame-memory", "16"};
  ServerSettings s;
  // Starts at kHelp so that the check below shows the parse set kServe.
  ServerCommand command = ServerCommand::kHelp;
  std::string error;
  // 15 is the count of argv: the program name and seven option pairs.
  ASSERT_TRUE(parseServerOptions(15, argv, s, command, error)) << error;
  EXPECT_EQ(command, ServerCommand::kServe);
  EXPECT_EQ(s.config.port, 5000);
  EXPECT_EQ(s.bind_ip, textToIp("127.0.0.1"));
  EXPECT_EQ(s.config.name, "N");
  EXPECT_EQ(s.config.description, "D");
  EXPECT_EQ(s.config.message, "M");
  ASSERT_EQ(s.config.peers.size(), 1u);
  EXPECT_EQ(s.config.peers[0].ip, textToIp("127.0.0.9"));
  EXPECT_EQ(s.config.peers[0].port, 4665);
  EXPECT_EQ(s.config.server_hash, serverHashFor(textToIp("127.0.0.1"), 5000));
  // The option is in MiB: 16 << 20 is 16777216 bytes.
  EXPECT_EQ(s.frame_memory_bytes, size_t(16) << 20);

  ServerSettings defaults;
  const char* bare[] = {"trellis-index"};
  ASSERT_TRUE(parseServerOptions(1, bare, defaults, command, error));
  EXPECT_EQ(defaults.config.port, 4661);
  // With no --bind the address is 0, and with no --frame-memory the default is 64 MiB.
  EXPECT_EQ(defaults.bind_ip, 0u);
  EXPECT_TRUE(defaults.config.peers.empty());
  EXPECT_EQ(defaults.frame_memory_bytes, size_t(64) << 20);
}

}  // namespace
