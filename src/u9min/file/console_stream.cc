/*
 * Reads standard input and writes standard error, retrying each call that a signal interrupts.
 */
#include "u9min/file/console_stream.h"

#include <cerrno>

#include <unistd.h>

uint32_t u9_console_stream::read(void* buffer, uint32_t count) {
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, buffer, count);
  } while (got < 0 && errno == EINTR);
  // An error and end of input both return 0.
  return got > 0 ? uint32_t(got) : 0;
}

uint32_t u9_console_stream::write(const void* buffer, uint32_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // Loops until every byte is written; an error stops it early, and the count written so far is
  // returned.
  while (done < count) {
    ssize_t put = ::write(STDERR_FILENO, bytes + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += uint32_t(put);
  }
  return done;
}

u9_console_stream& u9_console_stream::instance() {
  static u9_console_stream console;
  return console;
}
