// Everything the foundation logs (log_printf) while the capture lives, readable from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "u9min/file/stream.h"

namespace support {

class LogCapture : public u9_stream {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t count) override;
  std::string text() const;
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  // How often `line` (with its line feed) was logged.
  size_t count(const std::string& line) const;

 private:
  mutable std::mutex lock_;
  std::string text_;  // guarded by lock_
};

}  // namespace support
