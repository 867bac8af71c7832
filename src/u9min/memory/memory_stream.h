// u9_memory_stream: a stream over a memory block, either a caller's fixed block (step 0;
// writes are cut to the room left) or an owned block that grows in whole steps.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "u9min/file/stream.h"

class u9_memory_stream : public u9_stream {
 public:
  // Over a caller's block of `capacity` bytes, fixed (step 0). The caller owns the block.
  u9_memory_stream(void* block, uint32_t capacity);
  // An owned block that starts empty and grows by `step` bytes (the library uses 512).
  explicit u9_memory_stream(uint32_t step = 512);
  ~u9_memory_stream() override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t seek(uint32_t position) override;
  uint32_t size() override { return length_; }
  uint32_t position() override { return position_; }
  void* map(uint32_t offset, uint32_t length, int mode) override;
  bool unmap(void* view, uint32_t length) override { return true; }

  // A new stream over the same block, capacity and step, at this stream's position.
  // The clone does not own the block; this stream must outlive it.
  std::unique_ptr<u9_memory_stream> clone() const;

  uint8_t* data() { return block_; }
  const uint8_t* data() const { return block_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t length() const { return length_; }
  // Ensures capacity >= n (growing streams only) without moving the position.
  void reserve(uint32_t n);
  // Length and position back to 0; the block is kept for the next use.
  void rewind() {
    position_ = 0;
    length_ = 0;
  }

 private:
  void grow_to(uint32_t needed);

  uint8_t* block_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  uint32_t step_ = 0;
  uint32_t length_ = 0;  // the highest position ever reached
  bool owned_ = false;
};

// stream_printf into a caller's buffer of n bytes: at most n-1 bytes of text, then a NUL.
// Returns the bytes of text stored.
uint32_t format_to_buffer(char* buffer, uint32_t n, const char* format, ...);
uint32_t vformat_to_buffer(char* buffer, uint32_t n, const char* format, va_list args);
// stream_printf into a u9_string (growing stream, step 512).
void format_to_string(u9_string& out, const char* format, ...);
void vformat_to_string(u9_string& out, const char* format, va_list args);
