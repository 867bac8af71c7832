// Helpers of the formats tests: byte strings and a captured log (the shared test support
// under the names these tests use), and memory streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_bytes.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

using support::Bytes;
using support::LogCapture;

inline Bytes bytesOf(std::initializer_list<int> values) { return support::bytes(values); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes textBytes(const std::string& text) { return support::text(text); }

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

