// The trellisnode console on a terminal, end to end: the real program on a pseudo-terminal,
// keys typed into it, and what it draws read back through a small terminal model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console_process.h"
#include "screen_model.h"

using namespace console_test;

namespace {

using Lines = std::vector<std::string>;

// A program on the slave side of a pseudo-terminal of `columns` columns, driven from the
// master side. Killed (with a wait for it) by the destructor.
class PtyProgram {
 public:
  explicit PtyProgram(const Lines& argv, unsigned short columns = 80) : screen_(columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }

  void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads what the program draws until `done` holds for the screen; false when the output
  // ends or the time runs out first.
  bool waitFor(const std::function<bool(const ScreenModel&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (!done(screen_)) {
      if (Clock::now() >= deadline || !readSome(deadline)) return false;
    }
    return true;
  }
  // Until the cursor's row shows `row` (trailing spaces cut) with the cursor at `column`.
  bool waitForCursorRow(const std::string& row, size_t column) {
    return waitFor([&](const ScreenModel& s) { return s.cursorRow() == row && s.column() == column; });
  }
  bool waitForRow(const std::string& row) {
    return waitFor([&](const ScreenModel& s) {
      const Lines rows = s.rows();
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
  }

  // The terminal's mode as the program left it (the master reports the slave's mode).
  termios mode() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  bool raw() const { return (mode().c_lflag & (ICANON | ECHO)) == 0; }
  // Reads the output until the mode is raw (or not); false when the time runs out first.
  bool waitForMode(bool want_raw, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    while (raw() != want_raw) {
      if (Clock::now() >= deadline) return false;
      readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    }
    return true;
  }

  // The exit status (128 + signal number for a signal), reading the output meanwhile so
  // that the program never blocks on a full terminal.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      if (!readSome(std::min(deadline, Clock::now() + std::chrono::milliseconds(100)))) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);  // the output has ended: the exit is near
      }
    }
    return status_;
  }

  const ScreenModel& screen() const { return screen_; }

 private:
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<long>(0, left.count()))) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(master_, chunk, sizeof chunk);
    if (got <= 0) return false;  // EIO: the slave side is closed
    screen_.apply(std::string_view(chunk, size_t(got)));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  ScreenModel screen_;
  std::optional<int> status_;
};

class ConsoleOnATerminal : public ::testing::Test {
 protected:
  std::unique_ptr<PtyProgram> startClient() {
    auto client = std::make_unique<PtyProgram>(Lines{kClient, "--dir", dir_.str(), "--bind", address(3)});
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
  }
}

}  // namespace
