/*
 * Reads lines from a descriptor into a buffer under lock_. It waits in poll on both the descriptor
 * and the read end of a self-pipe, so that close(), which writes one byte to the pipe, wakes a
 * blocked reader. eof_ records the end of, or an error on, the descriptor; closed_ records the
 * wake. After either, buffered complete lines still come out.
 */
#include "gui/internal/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

ConsoleInput::ConsoleInput(int fd) : fd_(fd) {
  // If pipe fails, both ends are -1: readLine then polls only the descriptor, and close() does
  // nothing.
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
}

ConsoleInput::~ConsoleInput() {
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// Buffered complete lines are returned before the flags are checked, so lines read before an end
// or a close are not lost.
bool ConsoleInput::readLine(std::string& line) {
  u9_lock_guard hold(lock_);
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (eof_ || closed_) {
      // At the end of input a partial last line is returned once; after close() it is dropped.
      if (closed_ || buffer_.empty()) return false;
      line.swap(buffer_);  // a last line without a line feed
      buffer_.clear();
      return true;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout of -1 waits without limit.
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    // Any event on the pipe counts as a close. The byte is never read, so the pipe stays readable
    // and every later call ends too.
    if (fds[1].revents) {
      closed_ = true;
      continue;
    }
    if (fds[0].revents & POLLNVAL) {
      eof_ = true;
      continue;
    }
    char chunk[4096];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    // EINTR and EAGAIN retry the poll; any other failure or a zero read ends input.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, size_t(got));
  }
}

void ConsoleInput::close() {
  if (wake_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(wake_[1], &byte, 1);
    (void)ignored;
  }
}
