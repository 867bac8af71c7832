// `trellisnode remote` end to end: a real client on its own loopback address with remote
// control turned on, driven by the real remote binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "console_process.h"

using namespace console_test;

namespace {

using Lines = std::vector<std::string>;

// A client in a scratch directory whose remote control listens on a free port.
class RemoteTool : public ::testing::Test {
 protected:
  // Takes loopback address 40 and a port that is free on it, starts the client there with no web
  // page, then puts remote control on that port and sets user bob with password secret; the client
  // must be running before these commands, and the accepted `pass` prints nothing.
  void SetUp() override {
    bind_ = address(40);
    port_ = support::freeTcpPort(ipOf(bind_));
    ASSERT_NE(port_, 0);
    client_ = std::make_unique<ChildProcess>(Lines{kClient, "--dir", dir_.str(), "--bind", bind_, "--web-port", "0"});
    ASSERT_TRUE(client_->started());
    client_->transcript("aport " + std::to_string(port_));
    EXPECT_EQ(client_->transcript("pass bob secret"), Lines{});
  }
  void TearDown() override {
    // The variable set by remote() is cleared so that processes started by later tests do not
    // inherit it.
    unsetenv("TRELLISNODE_PASSWORD");
    client_->signal(SIGTERM);
    EXPECT_EQ(client_->wait(std::chrono::seconds(20)), std::optional<int>(0));
  }

  // The remote tool with these arguments after `remote`; errors joined to its output.
  std::unique_ptr<ChildProcess> remote(const Lines& args, const char* password) {
    // The password reaches the remote tool only through its environment, so it is set or removed
    // before the child starts; a null pointer means no password at all.
    if (password) {
      setenv("TRELLISNODE_PASSWORD", password, 1);
    } else {
      unsetenv("TRELLISNODE_PASSWORD");
    }
    Lines argv = {kClient, "remote"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_unique<ChildProcess>(argv, true);
    EXPECT_TRUE(child->started());
    return child;
  }
  std::string target() const { return bind_ + ":" + std::to_string(port_); }

  // Every line until the program ends.
  static Lines allLines(ChildProcess& child) {
    // The loop stops at the first readLine that yields no line within 15 seconds.
    Lines lines;
    while (std::optional<std::string> line = child.readLine(std::chrono::seconds(15))) lines.push_back(*line);
    return lines;
  }

  ScratchDir dir_;
  std::string bind_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> client_;
};

TEST_F(RemoteTool, PrintsTheOutputOfEachCommandInOrder) {
  // `vd` gives two lines, its header and the total, and `vs` gives one, the incoming directory, so
  // three lines in command order show that nothing was interleaved.
  auto run = remote({"--user", "bob", target(), "vd", "vs"}, "secret");
  Lines lines = allLines(*run);
  EXPECT_EQ(run->wait(std::chrono::seconds(15)), std::optional<int>(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority");
  EXPECT_EQ(lines[1].rfind("Total: ", 0), 0u);
  EXPECT_EQ(lines[2], "(1) " + dir_.file("incoming"));
}

TEST_F(RemoteTool, ReadsCommandLinesFromStandardInputWithoutCommands) {
  // With no command after the target, the tool reads lines from standard input; the empty line
  // prints nothing, so only the two `vs` answers come back.
  auto run = remote({"--user", "bob", target()}, "secret");
  run->send("vs");
  run->send("");
  run->send("vs");
  run->closeInput();
  Lines lines = allLines(*run);
  EXPECT_EQ(run->wait(std::chrono::seconds(15)), std::optional<int>(0));
  EXPECT_EQ(lines, (Lines{"(1) " + dir_.file("incoming"), "(1) " + dir_.file("incoming")}));
}

TEST_F(RemoteTool, AWrongPasswordEndsWithOneAndTheReason) {
  auto run = remote({"--user", "bob", target(), "vd"}, "not-the-password");
  Lines lines = allLines(*run);
  EXPECT_EQ(run->wait(std::chrono::seconds(15)), std::optional<int>(1));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests that the line starts with the expected text.
  EXPECT_EQ(lines[0].rfind("trellisnode remote: login refused", 0), 0u) << lines[0];
  EXPECT_TRUE(client_->waitForLine("Invalid name and pass"));
}

// The right password typed again at once after a wrong one: the client holds the attempt
// until the address's wait is over, then lets it in.
TEST_F(RemoteTool, TheRightPasswordRightAfterAWrongOneLogsIn) {
  auto wrong = remote({"--user", "bob", target(), "vs"}, "not-the-password");
  // The wrong attempt is drained and must end before the right one starts, so the second login
  // meets the address's wait.
  allLines(*wrong);
  EXPECT_EQ(wrong->wait(std::chrono::seconds(15)), std::optional<int>(1));
  auto right = remote({"--user", "bob", target(), "vs"}, "secret");
  EXPECT_EQ(allLines(*right), Lines{"(1) " + dir_.file("incoming")});
  EXPECT_EQ(right->wait(std::chrono::seconds(15)), std::optional<int>(0));
}

TEST_F(RemoteTool, NoClientListeningEndsWithOneAndUsageErrorsWithTwo) {
  struct Row {
    const char* name;
    Lines args;
    int status;
    std::string first_line;
  };
  const std::vector<Row> rows = {
      {"nobody listens", {"--user", "bob", bind_ + ":" + std::to_string(support::freeTcpPort(ipOf(bind_)))}, 1,
       "trellisnode remote: cannot connect to " + bind_},
      {"no target", {"--user", "bob"}, 2, "trellisnode remote: no HOST:PORT given"},
      {"no port", {"--user", "bob", bind_}, 2, "trellisnode remote: expected HOST:PORT, got " + bind_},
      {"bad port", {"--user", "bob", bind_ + ":99999"}, 2, "trellisnode remote: bad port 99999"},
      {"unknown option", {"--frobnicate", target()}, 2, "trellisnode remote: unknown option --frobnicate"},
      {"user needs a name", {"--user"}, 2, "trellisnode remote: --user needs a name"},
  };
  for (const Row& row : rows) {
    // Names the failing row in any failure below.
    SCOPED_TRACE(row.name);
    auto run = remote(row.args, "secret");
    Lines lines = allLines(*run);
    EXPECT_EQ(run->wait(std::chrono::seconds(15)), std::optional<int>(row.status));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(row.first_line, 0), 0u) << lines[0];
  }
}

TEST_F(RemoteTool, WatchShowsTheDownloadsAsTheyArePushed) {
  // The download is added before the watch connects, so the first push already lists it with no
  // data and no sources.
  client_->transcript("dllink tnd4://|file|a.bin|1000|0123456789abcdef0123456789abcdef|");
  auto run = remote({"--user", "bob", "--watch", target()}, "secret");
  Lines seen;
  // The row follows the "Downloads: 1" line, so it is read right after it.
  ASSERT_TRUE(run->waitForLine("Downloads: 1", &seen));
  std::optional<std::string> row = run->readLine();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->rfind("    1  ", 0), 0u) << *row;
  EXPECT_NE(row->find("  0%"), std::string::npos) << *row;
  EXPECT_NE(row->find("0 sources"), std::string::npos) << *row;
  // The watch does not end on its own, so it is stopped rather than waited for.
  run->stop();
}

}  // namespace
