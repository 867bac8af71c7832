/*
 * A byte stream over either a caller's block or an owned block grown in steps; with a step of 0
 * writes and seeks stop at capacity. length_ marks the highest position reached and capacity_ the
 * block size, and position_ never passes capacity_. A clone shares the block without owning it
 * until its first grow, which copies it. The formatting helpers run stream_vprintf over such a
 * stream, into a caller's buffer or a growing one.
 */
#include "u9min/memory/memory_stream.h"

#include <cstring>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

u9_memory_stream::u9_memory_stream(void* block, uint32_t capacity)
    : block_(static_cast<uint8_t*>(block)), capacity_(capacity) {}

u9_memory_stream::u9_memory_stream(uint32_t step) : step_(step) {}

u9_memory_stream::~u9_memory_stream() {
  if (owned_) u9_free(block_);
}

// Grows the capacity by whole steps until it holds `needed` bytes. New bytes are zeroed,
// so a seek past the end never exposes stale memory. A block that this stream does not own
// (a clone's) is copied rather than reallocated under its owner.
void u9_memory_stream::grow_to(uint32_t needed) {
  if (needed <= capacity_ || step_ == 0) return;
  // Rounds up to whole steps: capacity 10, step 8 and needed 27 give steps = (17 + 7) / 8 = 3 and
  // grown 34.
  uint64_t steps = (uint64_t(needed) - capacity_ + step_ - 1) / step_;
  uint64_t grown = capacity_ + steps * step_;
  if (grown > UINT32_MAX) U9_ERROR_AT("u9min/memory/malloc4", "out of memory");
  uint8_t* block;
  if (owned_) {
    block = static_cast<uint8_t*>(u9_realloc(block_, size_t(grown)));
  } else {
    block = static_cast<uint8_t*>(u9_alloc(size_t(grown)));
    if (capacity_) std::memcpy(block, block_, capacity_);
    owned_ = true;
  }
  std::memset(block + capacity_, 0, size_t(grown - capacity_));
  block_ = block;
  capacity_ = uint32_t(grown);
}

uint32_t u9_memory_stream::read(void* buffer, uint32_t count) {
  uint32_t left = length_ > position_ ? length_ - position_ : 0;
  uint32_t n = count < left ? count : left;
  if (n) std::memcpy(buffer, block_ + position_, n);
  position_ += n;
  return n;
}

uint32_t u9_memory_stream::write(const void* buffer, uint32_t count) {
  // This subtraction cannot wrap, since seek and write never leave position_ past capacity_.
  if (count > capacity_ - position_) {
    if (step_ != 0) {
      // The sum is taken in 64 bits because in 32 bits it could wrap to a small value and skip
      // growing.
      if (uint64_t(position_) + count > UINT32_MAX)
        U9_ERROR_AT("u9min/memory/malloc4", "out of memory");
      grow_to(position_ + count);
    } else {
      count = capacity_ - position_;  // a fixed block cuts the write to the room left
    }
  }
  if (count) std::memcpy(block_ + position_, buffer, count);
  position_ += count;
  if (position_ > length_) length_ = position_;
  return count;
}

uint32_t u9_memory_stream::seek(uint32_t position) {
  if (position > capacity_) {
    if (step_ != 0)
      grow_to(position);
    else
      position = capacity_;
  }
  position_ = position;
  // Seeking past the end extends the length, so the skipped bytes become readable.
  if (position_ > length_) length_ = position_;
  return position_;
}

void* u9_memory_stream::map(uint32_t offset, uint32_t length, int mode) {
  // The view points into the block itself, so it stays valid only while no grow replaces the
  // block.
  if (!block_ || offset > capacity_) return nullptr;
  return block_ + offset;
}

std::unique_ptr<u9_memory_stream> u9_memory_stream::clone() const {
  auto copy = std::make_unique<u9_memory_stream>(step_);
  copy->block_ = block_;
  copy->capacity_ = capacity_;
  copy->position_ = position_;
  copy->length_ = length_;
  copy->owned_ = false;
  return copy;
}

void u9_memory_stream::reserve(uint32_t n) { grow_to(n); }

uint32_t format_to_buffer(char* buffer, uint32_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t stored = vformat_to_buffer(buffer, n, format, args);
  va_end(args);
  return stored;
}

uint32_t vformat_to_buffer(char* buffer, uint32_t n, const char* format, va_list args) {
  if (n == 0) return 0;
  u9_memory_stream stream(buffer, n - 1);  // room for the NUL after the text
  stream_vprintf(stream, format, args);
  // The fixed stream cuts writes to its room, so position() counts only stored bytes and is the
  // index for the NUL; with n = 8, at most 7 are stored.
  uint32_t stored = stream.position();
  buffer[stored] = 0;
  return stored;
}

void format_to_string(u9_string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat_to_string(out, format, args);
  va_end(args);
}

void vformat_to_string(u9_string& out, const char* format, va_list args) {
  u9_memory_stream stream(512);
  stream_vprintf(stream, format, args);
  // The terminating NUL lets data() be taken as a C string for `out`.
  write_8(stream, 0);
  out = reinterpret_cast<const char*>(stream.data());
}
