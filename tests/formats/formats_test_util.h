// Helpers of the formats tests: byte strings, a captured log, and memory streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Everything written to a growing memory stream.
inline Bytes written(const u9_memory_stream& stream) {
  return Bytes(stream.data(), stream.data() + stream.length());
}

// A stream positioned at the start of `bytes` (the stream owns a copy).
class ByteReader {
 public:
  explicit ByteReader(const Bytes& bytes) {
    if (!bytes.empty()) stream_.write(bytes.data(), uint32_t(bytes.size()));
    stream_.seek(0);
  }
  u9_memory_stream& stream() { return stream_; }
  uint32_t position() { return stream_.position(); }

 private:
  u9_memory_stream stream_;
};

// Captures log_printf output for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() { set_log_stream(&stream_); }
  ~LogCapture() { set_log_stream(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    return std::string(reinterpret_cast<const char*>(stream_.data()), stream_.length());
  }

 private:
  u9_memory_stream stream_;
};
