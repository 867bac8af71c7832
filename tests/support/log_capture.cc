/*
 * Installs itself as the log stream when made and clears it when it ends; every write is appended
 * under the mutex, so any thread may log while the test reads.
 */
#include "support/log_capture.h"

#include "u9min/threads/error.h"

namespace support {

LogCapture::LogCapture() { set_log_stream(this); }
LogCapture::~LogCapture() { set_log_stream(nullptr); }

uint32_t LogCapture::write(const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  text_.append(static_cast<const char*>(buffer), count);
  return count;
}

std::string LogCapture::text() const {
  std::lock_guard<std::mutex> hold(lock_);
  return text_;
}

size_t LogCapture::count(const std::string& line) const {
  const std::string all = text();
  size_t n = 0;
  // An empty line would match everywhere, so it counts 0; matches do not overlap, since each
  // search resumes after the last match.
  if (line.empty()) return 0;
  for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
  return n;
}

}  // namespace support
