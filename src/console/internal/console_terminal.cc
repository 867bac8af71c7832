#include "console/internal/console_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "u9min/file/stream.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

namespace {

// What the signal handlers need, set while a ConsoleTerminal lives. Handlers only call
// tcsetattr, write and signal functions, which are safe there.
std::atomic<int> g_fd{-1};             // the terminal whose mode is changed
std::atomic<bool> g_raw{false};        // raw mode is wanted (set now, or again after a stop)
std::atomic<int> g_continued_fd{-1};   // the write end of the continued self-pipe
termios g_saved;                       // the mode to restore; written before g_fd is set
termios g_raw_mode;                    // the raw mode; written before g_fd is set

constexpr int kFatalSignals[] = {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void restoreSavedMode() {
  const int fd = g_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved);
}

// The terminal's own mode back, then the signal does what it did before (the handler was
// installed with SA_RESETHAND: the default action is in place again).
void onFatalSignal(int number) {
  restoreSavedMode();
  ::raise(number);
}

// ctrl-Z: the shell gets its terminal mode back while the program is stopped; once it is
// continued, raw mode is set again and the reader is told to redraw the line.
void onSuspend(int) {
  const int saved_errno = errno;
  if (g_raw.load()) restoreSavedMode();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t suspend;
  sigemptyset(&suspend);
  sigaddset(&suspend, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &suspend, nullptr);
  ::raise(SIGTSTP);  // stops here until continued
  struct sigaction again {};
  again.sa_handler = onSuspend;
  sigemptyset(&again.sa_mask);
  ::sigaction(SIGTSTP, &again, nullptr);
  const int fd = g_fd.load();
  if (fd >= 0 && g_raw.load()) ::tcsetattr(fd, TCSANOW, &g_raw_mode);
  if (const int wake = g_continued_fd.load(); wake >= 0) {
    const char byte = 1;
    (void)!::write(wake, &byte, 1);
  }
  errno = saved_errno;
}

void installHandlers() {
  for (int number : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
  }
  struct sigaction suspend {};
  suspend.sa_handler = onSuspend;
  sigemptyset(&suspend.sa_mask);
  ::sigaction(SIGTSTP, &suspend, nullptr);
}

void removeHandlers() {
  for (int number : kFatalSignals) ::signal(number, SIG_DFL);
  ::signal(SIGTSTP, SIG_DFL);
}

// Whether two descriptors are the same terminal.
bool sameTerminal(int a, int b) {
  struct stat sa {}, sb {};
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

}  // namespace

// The library's log as messages of the terminal. log_printf writes each line in one call
// under the log's own lock, which is taken before the terminal's.
class ConsoleTerminal::LogStream : public u9_stream {
 public:
  explicit LogStream(ConsoleTerminal& terminal) : terminal_(terminal) {}
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t count) override {
    std::string text(static_cast<const char*>(buffer), count);
    terminal_.show(text.c_str());
    return count;
  }

 private:
  ConsoleTerminal& terminal_;
};

std::unique_ptr<ConsoleTerminal> ConsoleTerminal::open(int in_fd, int out_fd, int err_fd) {
  if (!::isatty(in_fd) || !::isatty(out_fd) || g_fd.load() >= 0) return nullptr;
  // A client started in the background (`trellisnode &`) leaves the terminal to the shell:
  // changing its mode from there would stop the program.
  if (::tcgetpgrp(in_fd) != ::getpgrp()) return nullptr;
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return nullptr;
  // Key by key without echo; the interrupt and suspend keys keep raising their signals, and
  // output processing stays (a line feed still starts the next row at its first column).
  termios raw = saved;
  raw.c_lflag &= ~tcflag_t(ICANON | ECHO | IEXTEN);
  raw.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved = saved;
  g_raw_mode = raw;
  std::unique_ptr<ConsoleTerminal> terminal(new ConsoleTerminal(in_fd, out_fd, saved));
  g_continued_fd.store(terminal->continued_[1]);
  g_raw.store(true);
  g_fd.store(in_fd);
  installHandlers();
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) return nullptr;  // the destructor undoes the rest
  if (sameTerminal(out_fd, err_fd)) {
    terminal->log_ = std::make_unique<LogStream>(*terminal);
    set_log_stream(terminal->log_.get());
  }
  return terminal;
}

ConsoleTerminal::ConsoleTerminal(int in_fd, int out_fd, const termios& saved)
    : in_fd_(in_fd), out_fd_(out_fd), saved_(saved) {
  if (::pipe2(continued_, O_CLOEXEC | O_NONBLOCK) != 0) continued_[0] = continued_[1] = -1;
}

ConsoleTerminal::~ConsoleTerminal() {
  if (log_) set_log_stream(nullptr);  // waits for a log line being written
  {
    u9_lock_guard hold(lock_);
    g_raw.store(false);
    ::tcsetattr(in_fd_, TCSANOW, &saved_);
    raw_ = false;
  }
  removeHandlers();
  g_fd.store(-1);
  g_continued_fd.store(-1);
  for (int fd : continued_) {
    if (fd >= 0) ::close(fd);
  }
}

void ConsoleTerminal::beginLine(const std::string& prompt, bool remember) {
  u9_lock_guard hold(lock_);
  updateWidthLocked();
  writeLocked(editor_.begin(prompt, remember));
}

LineEditor::Event ConsoleTerminal::key(char byte, std::string& line) {
  u9_lock_guard hold(lock_);
  updateWidthLocked();
  std::string screen;
  const LineEditor::Event event = editor_.key(byte, screen);
  writeLocked(screen);
  if (event == LineEditor::Event::kLine) line = editor_.takeLine();
  return event;
}

void ConsoleTerminal::cancelLine() {
  u9_lock_guard hold(lock_);
  if (!editor_.editing()) return;
  editor_.cancel();
  writeLocked("\n");  // what comes after starts on a row of its own
}

void ConsoleTerminal::endInput() {
  u9_lock_guard hold(lock_);
  editor_.cancel();
  if (!raw_) return;
  g_raw.store(false);
  ::tcsetattr(in_fd_, TCSANOW, &saved_);
  raw_ = false;
}

bool ConsoleTerminal::resumeIfContinued() {
  char bytes[16];
  bool continued = false;
  while (continued_[0] >= 0 && ::read(continued_[0], bytes, sizeof bytes) > 0) continued = true;
  if (!continued) return false;
  u9_lock_guard hold(lock_);
  updateWidthLocked();
  writeLocked(editor_.redraw());
  return true;
}

void ConsoleTerminal::show(const char* text) {
  // Messages carry names and texts from servers and peers: what reaches the terminal is
  // escaped, so none of them can move the cursor or change the terminal.
  const std::string shown = escape_for_terminal(text);
  u9_lock_guard hold(lock_);
  writeLocked(editor_.showAbove(shown));
}

void ConsoleTerminal::writeLocked(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(out_fd_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the terminal is gone: nothing more can be shown
    done += size_t(put);
  }
}

void ConsoleTerminal::updateWidthLocked() {
  winsize size{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) editor_.setWidth(size.ws_col);
}
