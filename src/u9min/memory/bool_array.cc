/*
 * Keeps the bits in one zeroed u9_alloc block that resize replaces outright. Copying and reading
 * rebuild it, and read fills a temporary array first, so a failure leaves this one as it was.
 */
#include "u9min/memory/bool_array.h"

#include <cstring>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

BoolArray::BoolArray(int32_t n) { resize(n); }

BoolArray::~BoolArray() { u9_free(block_); }

BoolArray::BoolArray(const BoolArray& other) { copy_from(&other); }

BoolArray& BoolArray::operator=(const BoolArray& other) {
  if (this != &other) copy_from(&other);
  return *this;
}

void BoolArray::resize(int32_t n) {
  u9_free(block_);
  block_ = nullptr;
  n_ = n > 0 ? n : 0;
  if (n_ > 0) {
    block_ = static_cast<uint8_t*>(u9_alloc(block_bytes()));
    std::memset(block_, 0, block_bytes());
  }
}

int BoolArray::get(int32_t i) const {
  if (i < 0 || i >= n_) return 0;
  return (block_[i / 8] >> (i % 8)) & 1;
}

void BoolArray::set(int32_t i, bool value) {
  if (i < 0 || i >= n_) return;
  uint8_t mask = uint8_t(1u << (i % 8));
  if (value)
    block_[i / 8] |= mask;
  else
    block_[i / 8] &= uint8_t(~mask);
}

void BoolArray::fill(bool value) {
  if (block_) std::memset(block_, value ? 0xFF : 0x00, block_bytes());
}

void BoolArray::copy_from(const BoolArray* other) {
  if (!other) {
    fill(false);
    return;
  }
  // Self-copy must return early because resize would free the very block it is about to copy from.
  if (other == this) return;
  resize(other->n_);
  if (block_) std::memcpy(block_, other->block_, block_bytes());
}

void BoolArray::write(u9_stream& s) const {
  write_16(s, uint16_t(n_));
  if (n_ > 0) s.write(block_, block_bytes());
}

void BoolArray::read(u9_stream& s) {
  int32_t n = read_16(s);
  // The stream form always holds n/8 + 1 bytes, so for n = 16 that is 3 bytes, matching
  // block_bytes; read_16 keeps n within 0..65535.
  uint32_t bytes = n > 0 ? uint32_t(n / 8) + 1 : 0;
  if (!stream_can_follow(s, bytes)) U9_ERROR_AT("u9min/file/file", "readAll error");
  BoolArray incoming(n);
  if (bytes) readAll(s, incoming.block_, bytes);
  // Swapping hands the old block to `incoming`, whose destructor frees it.
  std::swap(n_, incoming.n_);
  std::swap(block_, incoming.block_);
}

bool operator==(const BoolArray& a, const BoolArray& b) {
  // Equal bit counts give equal block sizes, so whole blocks are compared, including any unused
  // trailing bits.
  return a.n_ == b.n_ && (a.n_ == 0 || std::memcmp(a.block_, b.block_, a.block_bytes()) == 0);
}
