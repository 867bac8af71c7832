// The trellisnode console on a terminal, end to end: the real program on a pseudo-terminal,
// keys typed into it, and what it draws read back through a small terminal model.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "console_process.h"
#include "pty_program.h"
#include "screen_model.h"

using namespace console_test;

namespace {

using Lines = std::vector<std::string>;

class ConsoleOnATerminal : public ::testing::Test {
 protected:
  std::unique_ptr<PtyProgram> startClient() {
    auto client = std::make_unique<PtyProgram>(Lines{kClient, "--dir", dir_.str(), "--bind", address(3), "--web-port", "0"});
    EXPECT_TRUE(client->started());
    return client;
  }

  // The client has loaded its files and shows its prompt.
  static bool prompted(PtyProgram& client) { return client.waitForCursorRow(">", 2); }

  ScratchDir dir_{"tn-console-pty"};
};

TEST_F(ConsoleOnATerminal, EditedLinesRunAndAStatusLineMidTypingLeavesTheTypedLineWhole) {
  const std::string server_ip = address(1);
  const uint16_t port = support::freeServerPortPair(ipOf(server_ip));
  ASSERT_NE(port, 0);
  ChildProcess index({kIndex, "--port", std::to_string(port), "--bind", server_ip, "--name", "Loop"}, true);
  ASSERT_TRUE(index.waitForLine([](const std::string& l) { return l.rfind("index server", 0) == 0; }));

  auto client = startClient();
  ASSERT_TRUE(prompted(*client));
  EXPECT_TRUE(client->raw());
  // A typo mended with home and delete, a word cut and typed again, the port appended
  // with end: the command that runs is the edited line.
  client->type("Xn " + server_ip + " 1234\x01\x1b[3~\x1b[F\x17" + std::to_string(port) + "\r");
  ASSERT_TRUE(client->waitForRow(server_ip + " added"));
  ASSERT_TRUE(prompted(*client));

  // The server is stopped, so the login waits; the user starts typing meanwhile; then the
  // server goes on, and the client's status line arrives in the middle of the typing.
  index.signal(SIGSTOP);
  client->type("c\r");
  ASSERT_TRUE(client->waitForRow("> c"));
  ASSERT_TRUE(prompted(*client));
  client->type("vm\x1b[D");
  ASSERT_TRUE(client->waitForCursorRow("> vm", 3));
  index.signal(SIGCONT);
  ASSERT_TRUE(client->waitFor([](const ScreenModel& s) {
    const Lines rows = s.rows();
    return std::find(rows.begin(), rows.end(), "Trellisnode Connected To: Loop") != rows.end() &&
           s.cursorRow() == "> vm" && s.column() == 3;
  }));
  const Lines rows = client->screen().rows();
  EXPECT_EQ(rows.back(), "> vm") << "the typed line is drawn again below the status line";
  for (const std::string& row : rows) EXPECT_EQ(row.find("vmTrellisnode"), std::string::npos) << row;

  // Typing goes on where the cursor was, and the line runs as typed.
  client->type("\x1b[C\r");
  ASSERT_TRUE(client->waitFor([&](const ScreenModel& s) {
    for (const std::string& r : s.rows())
      if (r.find(server_ip + " : " + std::to_string(port)) != std::string::npos) return true;
    return false;
  }));
  client->type("q\r");
  ASSERT_TRUE(client->waitFor([](const ScreenModel& s) {
    for (const std::string& r : s.rows())
      if (r.rfind("Are you sure", 0) == 0) return true;
    return false;
  }));
  client->type("y\r");
  EXPECT_EQ(client->waitExit(), 0);
  EXPECT_FALSE(client->raw()) << "the terminal's own mode is back after the exit";
}

TEST_F(ConsoleOnATerminal, HistoryRecallsLinesAndCtrlDEndsTheInputWithTheModeRestored) {
  auto client = startClient();
  ASSERT_TRUE(prompted(*client));
  client->type("vs\r");
  ASSERT_TRUE(prompted(*client));
  client->type("vo\r");
  ASSERT_TRUE(prompted(*client));
  client->type("\x1b[A\x1b[A");
  ASSERT_TRUE(client->waitForCursorRow("> vs", 4));
  client->type("\x1b[B");
  ASSERT_TRUE(client->waitForCursorRow("> vo", 4));

  // ctrl-D on an empty line is the end of input: the client keeps running (as with a pipe)
  // and the terminal is given its own mode back.
  client->type("\x15\x04");
  ASSERT_TRUE(client->waitForMode(/*raw=*/false));
  ::kill(client->pid(), SIGTERM);
  EXPECT_EQ(client->waitExit(), 0);
  EXPECT_FALSE(client->raw());
}

TEST_F(ConsoleOnATerminal, ASignalMidTypingRestoresTheTerminalMode) {
  struct Row {
    const char* name;
    int signal;
    int status;
  } rows[] = {
      {"SIGTERM: the orderly stop", SIGTERM, 0},
      {"SIGINT (ctrl-C): the orderly stop", SIGINT, 0},
      {"SIGHUP: ended by the signal", SIGHUP, 128 + SIGHUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = startClient();
    ASSERT_TRUE(prompted(*client));
    client->type("abc");
    ASSERT_TRUE(client->waitForCursorRow("> abc", 5));
    ASSERT_TRUE(client->raw());
    ::kill(client->pid(), row.signal);
    EXPECT_EQ(client->waitExit(), row.status);
    EXPECT_FALSE(client->raw());
    const Lines rows = client->screen().rows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "> abc"), rows.end()) << "the typed line stays as it was";
  }
}

}  // namespace
