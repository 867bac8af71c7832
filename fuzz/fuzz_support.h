// Shared pieces of the fuzz targets: a log and a message sink that discard, and a stream
// over the input.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "settings/message_sink.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

// Swallows the log lines that bad input makes the readers write.
class DiscardStream : public u9_stream {
 public:
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void*, uint32_t count) override { return count; }
};

inline void silenceLog() {
  static DiscardStream discard;
  set_log_stream(&discard);
}

// Swallows the user-visible messages (alerts of damaged files, server messages).
class DiscardSink : public MessageSink {
 protected:
  void show(const char*) override {}
};

// Silences both the log and the message sink.
inline void silenceAll() {
  silenceLog();
  static DiscardSink discard;
  setMessageSink(&discard);
}

// A read-only stream over the fuzzer's input (a copy: the memory stream may write).
inline u9_memory_stream* inputStream(const uint8_t* data, size_t size, u9_memory_stream& owned) {
  if (size) owned.write(data, uint32_t(size));
  owned.seek(0);
  return &owned;
}

// A stream that forwards reads but knows no size or position, like a socket: readers
// cannot check a length against it before allocating.
class SizelessStream : public u9_stream {
 public:
  explicit SizelessStream(u9_stream& inner) : inner_(inner) {}
  uint32_t read(void* buffer, uint32_t count) override { return inner_.read(buffer, count); }
  uint32_t write(const void*, uint32_t) override { return 0; }

 private:
  u9_stream& inner_;
};

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) std::abort(); \
  } while (0)

// A scratch directory of this process under /tmp, removed at exit, for targets whose reader
// takes a path.
inline const std::string& scratchDirectory(const char* target) {
  static std::string dir;
  if (dir.empty()) {
    dir = std::string("/tmp/") + target + "." + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
  }
  return dir;
}

// Writes the input into `path`; false when it cannot.
inline bool writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
