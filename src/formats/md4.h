// MD4 message digest (RFC 1320): init, update, final. Whole 64-byte blocks are digested
// straight from the caller's buffer; only a trailing partial block is copied.
// One object per computation; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

class MD4Context {
 public:
  MD4Context() { init(); }
  void init();
  void update(const void* bytes, size_t count);
  // Writes the 16-byte digest; the context must be init()ed again before reuse.
  void final(uint8_t digest[16]);

  // One-shot digest of a buffer.
  static void digest(const void* bytes, size_t count, uint8_t out[16]);

 private:
  void blocks(const uint8_t* data, size_t count);  // count whole 64-byte blocks

  uint32_t state_[4];
  uint64_t length_bytes_;  // bytes given to update() so far
  uint8_t pending_[64];    // the partial block; length_bytes_ % 64 bytes are valid
};
