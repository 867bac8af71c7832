// Streams for tests: a source that hands out its bytes in chosen chunk sizes, and a
// helper to take the bytes a memory stream holds.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "u9min/file/stream.h"
#include "u9min/memory/memory_stream.h"

// Delivers `bytes` in reads of at most the next chunk size each; after the chunks run
// out every read returns 0. Knows no size or position, like a socket.
class chunked_stream : public u9_stream {
 public:
  chunked_stream(std::string bytes, std::vector<uint32_t> chunks)
      : bytes_(std::move(bytes)), chunks_(std::move(chunks)) {}
  uint32_t read(void* buffer, uint32_t count) override {
    if (next_chunk_ >= chunks_.size()) return 0;
    uint32_t n = std::min({count, chunks_[next_chunk_++], uint32_t(bytes_.size() - at_)});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  uint32_t write(const void*, uint32_t) override { return 0; }
  int reads() const { return int(next_chunk_); }

 private:
  std::string bytes_;
  std::vector<uint32_t> chunks_;
  size_t next_chunk_ = 0;
  size_t at_ = 0;
};

inline std::string bytes_of(u9_memory_stream& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.length());
}

// A memory stream holding `bytes`, positioned at the start.
inline std::unique_ptr<u9_memory_stream> stream_over(const std::string& bytes) {
  auto s = std::make_unique<u9_memory_stream>(512);
  s->write(bytes.data(), uint32_t(bytes.size()));
  s->seek(0);
  return s;
}
