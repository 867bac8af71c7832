// u9_stream: the one abstract way every subsystem moves bytes, with the little-endian
// fixed-width primitives, the 16-bit-length-prefixed string encoding, and stream_printf.
// Streams carry no lock: one thread uses a stream at a time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "u9min/string/u9_string.h"

class u9_stream {
 public:
  u9_stream() = default;
  u9_stream(const u9_stream&) = delete;
  u9_stream& operator=(const u9_stream&) = delete;
  virtual ~u9_stream() = default;

  virtual void flush() {}
  // Returns the bytes read: 0 at the end or on failure.
  virtual uint32_t read(void* buffer, uint32_t count) = 0;
  // Returns the bytes written.
  virtual uint32_t write(const void* buffer, uint32_t count) = 0;
  // Absolute position from the start; returns the new position (0 when unsupported).
  virtual uint32_t seek(uint32_t position) { return 0; }
  virtual uint32_t size() { return 0; }
  virtual uint32_t position() { return 0; }
  // mode: 1 read-only, bit 1 read-write. Returns null when the stream cannot map.
  virtual void* map(uint32_t offset, uint32_t length, int mode) { return nullptr; }
  virtual bool unmap(void* view, uint32_t length) { return false; }
};

// An object that %I prints through its own print operation.
class u9_printable {
 public:
  virtual ~u9_printable() = default;
  virtual void print(u9_stream& stream) const = 0;
};

// Primitives. Reads raise "read_8 error", "read_16 error", "read_32 error" or
// "readAll error" (source u9min/file/file) on a short read; writes return the count written.
uint8_t read_8(u9_stream& s);
uint16_t read_16(u9_stream& s);
uint32_t read_32(u9_stream& s);
void readAll(u9_stream& s, void* buffer, uint32_t n);
// Reads up to `n` bytes, as many reads as it takes; returns the bytes read (fewer only at
// the end of the stream). Never raises.
uint32_t read_up_to(u9_stream& s, void* buffer, uint32_t n);
uint32_t write_8(u9_stream& s, uint8_t value);
uint32_t write_16(u9_stream& s, uint16_t value);
uint32_t write_32(u9_stream& s, uint32_t value);

// Whether `n` more bytes can follow the position of `s`. A stream that reports a size
// (files, memory) is checked against it; one that does not (size 0, such as a socket or
// the console) gives true. Readers call this before allocating from a count they read.
bool stream_can_follow(u9_stream& s, uint64_t n);
// Whether `count` items of at least `item_bytes` bytes each can follow, as above.
bool stream_can_follow(u9_stream& s, uint32_t count, uint32_t item_bytes);
// Bytes after the position of `s`: 0 at or past its end, and 0 for a stream that does
// not report a size.
uint32_t stream_bytes_left(u9_stream& s);

// String encoding: write_16 of the byte length, then the bytes, no terminator.
// REQUIRES: length <= 65534. Raises "write string error" on a short write.
void write_string(u9_stream& s, const char* text);  // null writes 00 00
void write_string(u9_stream& s, const u9_string& text);
// Reads a prefixed string; FF FF is refused with "read string error". Empty, never null.
void read_string(u9_stream& s, u9_string& out);
u9_string read_string(u9_stream& s);
// Reads exactly n bytes (no prefix) as a string; a short read leaves `out` null and raises
// "read string error" (before allocating when the stream knows it holds fewer bytes).
void read_string_n(u9_stream& s, u9_string& out, uint32_t n);
// Bytes that write_string stores for `text`: 2 + length.
inline uint32_t string_byte_size(const u9_string& text) { return 2 + uint32_t(text.length()); }

// Formatted text onto a stream. Directives: %% %c %d %i %u %o %x %p %s %S %I; flags,
// width and precision are accepted and ignored; other letters print nothing and take no
// argument. %S takes a `const u9_string*`, %I a `const u9_printable*` ("NULL" for null).
// Returns position after minus position before.
uint32_t stream_printf(u9_stream& s, const char* format, ...);
uint32_t stream_vprintf(u9_stream& s, const char* format, va_list args);

// Signed-char byte comparison, -1/0/1; the _nocase form folds a..z to upper case first.
int compare_bytes(const void* a, const void* b, size_t n);
int compare_bytes_nocase(const void* a, const void* b, size_t n);
