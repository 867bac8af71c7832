// A program on a pseudo-terminal for the console's tests: keys typed on the master side,
// what the program draws read back through a ScreenModel.
#pragma once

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

#include <gtest/gtest.h>

#include "screen_model.h"

namespace console_test {

// A program on the slave side of a pseudo-terminal of `columns` columns, driven from the
// master side. Killed (with a wait for it) by the destructor.
class PtyProgram {
 public:
  explicit PtyProgram(const std::vector<std::string>& argv, unsigned short columns = 80) : screen_(columns) {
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(screen_)) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome(deadline)) return false;
    }
    return true;
  }
  // Until the cursor's row shows `row` (trailing spaces cut) with the cursor at `column`.
  bool waitForCursorRow(const std::string& row, size_t column) {
    return waitFor([&](const ScreenModel& s) { return s.cursorRow() == row && s.column() == column; });
  }
  bool waitForRow(const std::string& row) {
    return waitFor([&](const ScreenModel& s) {
      const std::vector<std::string> rows = s.rows();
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (raw() != want_raw) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      readSome(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
    return true;
  }

  // The exit status (128 + signal number for a signal), reading the output meanwhile so
  // that the program never blocks on a full terminal.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (!readSome(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)))) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 10);  // the output has ended: the exit is near
      }
    }
    return status_;
  }

  const ScreenModel& screen() const { return screen_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

}  // namespace console_test
