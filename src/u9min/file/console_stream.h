// u9_console_stream: the process's console channels as a stream (reads standard input,
// writes standard error). It is the log output stream until someone replaces it.
// Each write is one OS call, so a line written in one call is not torn by other writers.
#pragma once

#include "u9min/file/stream.h"

class u9_console_stream : public u9_stream {
 public:
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;

  // The one instance, created on first use (safe during static initialisation).
  static u9_console_stream& instance();
};
