/*
 * Turns bytes from a descriptor into lines, either by splitting at line feeds or by passing each
 * byte to the terminal's line editor. fill() is the only place that blocks: it polls the input, a
 * self-pipe that close() writes to, and the terminal's continued pipe, so a shut-down or a return
 * from ctrl-Z wakes a blocked reader. buffer_ keeps bytes beyond the current line for the next
 * call.
 */
#include "console/internal/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console/internal/console_terminal.h"

namespace {

constexpr const char* kPrompt = "> ";

}  // namespace

ConsoleInput::ConsoleInput(int fd, ConsoleTerminal* terminal) : fd_(fd), terminal_(terminal) {
  // Without the pipe, wake_[0] is -1 and poll skips it, so close() cannot cut a blocked read
  // short.
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

ConsoleInput::~ConsoleInput() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool ConsoleInput::readLine(std::string& line, Purpose purpose) {
  u9_lock_guard hold(lock_);
  if (terminal_) return readTypedLine(line, purpose);
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (eof_ || closed_) {
      if (closed_ || buffer_.empty()) return false;
      // eof_ stays set, so the next call finds the buffer empty and returns false.
      line.swap(buffer_);  // a last line without a line feed
      buffer_.clear();
      return true;
    }
    fill();
  }
}

bool ConsoleInput::readTypedLine(std::string& line, Purpose purpose) {
  if (eof_ || closed_) return false;
  const bool command = purpose == Purpose::kCommand;
  terminal_->beginLine(command ? kPrompt : "", command);
  for (;;) {
    // Keys typed ahead (or pasted) stay in buffer_ for the next line.
    size_t used = 0;
    while (used < buffer_.size()) {
      // After kLine or kEnd only the consumed bytes are erased from the front, so a pasted
      // "a\nb\n" yields "a" now and leaves "b\n" for the next call.
      const LineEditor::Event event = terminal_->key(buffer_[used++], line);
      if (event == LineEditor::Event::kNone) continue;
      buffer_.erase(0, used);
      if (event == LineEditor::Event::kLine) return true;
      eof_ = true;
      terminal_->endInput();
      return false;
    }
    buffer_.clear();
    if (closed_) {
      terminal_->cancelLine();
      return false;
    }
    if (eof_) {
      terminal_->endInput();
      return false;
    }
    fill();
  }
}

void ConsoleInput::fill() {
  const int continued = terminal_ ? terminal_->continuedFd() : -1;
  pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {continued, POLLIN, 0}};
  int n = poll(fds, 3, -1);  // negative descriptors are left out by poll
  if (n < 0) {
    if (errno != EINTR) eof_ = true;
    return;
  }
  // The wake pipe is never drained, so once close() has written to it, every later poll reports it
  // and every read ends.
  if (fds[1].revents) {
    closed_ = true;
    return;
  }
  if (fds[2].revents) terminal_->resumeIfContinued();
  if (fds[0].revents & POLLNVAL) {
    eof_ = true;
    return;
  }
  if (fds[0].revents == 0) return;
  char chunk[4096];
  ssize_t got = ::read(fd_, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    eof_ = true;
    return;
  }
  buffer_.append(chunk, size_t(got));
}

void ConsoleInput::close() {
  if (wake_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wake_[1], &byte, 1);
    (void)ignored;
  }
}
