// BoolArray: a fixed number of bits, used for the part-availability maps of downloads.
// Bit i lives in byte i/8 at bit i%8 (least significant first); the block holds n/8 + 1
// bytes (none for 0 bits). Not thread-safe; the owner guards it.
#pragma once

#include <cstdint>

#include "u9min/file/stream.h"

class BoolArray {
 public:
  explicit BoolArray(int32_t n = 0);
  ~BoolArray();
  BoolArray(const BoolArray& other);
  BoolArray& operator=(const BoolArray& other);

  // Discards the bits and holds `n` zero bits (a negative count counts as 0).
  void resize(int32_t n);
  int32_t size() const { return n_; }

  // Out-of-range indices read as 0 and are ignored by set.
  int get(int32_t i) const;
  void set(int32_t i, bool value);
  void fill(bool value);  // every byte of the block to 0xFF or 0x00
  // Takes the other's bit count and bits; null gives all bits 0 at the current size.
  void copy_from(const BoolArray* other);

  // Stream form: write_16 of n, then, when n is not 0, the n/8 + 1 bytes of the block.
  // REQUIRES: size() <= 65535.
  void write(u9_stream& s) const;
  // Reads the stream form. A short read raises the library error ("readAll error"),
  // also before anything is allocated when the stream knows it holds fewer bytes;
  // the array is unchanged then.
  void read(u9_stream& s);
  // Bytes that write() stores.
  uint32_t byte_size() const { return n_ > 0 ? uint32_t(n_ / 8) + 3 : 2; }

  const uint8_t* data() const { return block_; }
  uint32_t block_bytes() const { return n_ > 0 ? uint32_t(n_ / 8) + 1 : 0; }

  friend bool operator==(const BoolArray& a, const BoolArray& b);

 private:
  int32_t n_ = 0;
  uint8_t* block_ = nullptr;  // owned; from u9_alloc; n_/8 + 1 bytes when n_ > 0
};
