// The fixed-width primitives, the string encoding and stream_printf over any u9_stream.
#include "u9min/file/stream.h"

#include <cstring>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

namespace {

// The positions these errors are reported at, as the library documents them.
constexpr const char* kFileSource = "u9min/file/file";
constexpr const char* kStringSource = "u9min/string/string";

}  // namespace

// Each byte is asked for on its own, so a stream that delivers one byte per call works.
uint8_t read_8(u9_stream& s) {
  uint8_t b;
  if (s.read(&b, 1) != 1) U9_ERROR_AT(kFileSource, "read_8 error");
  return b;
}

uint16_t read_16(u9_stream& s) {
  uint8_t b[2];
  for (uint8_t& byte : b)
    if (s.read(&byte, 1) != 1) U9_ERROR_AT(kFileSource, "read_16 error");
  return uint16_t(b[0] | (b[1] << 8));
}

uint32_t read_32(u9_stream& s) {
  uint8_t b[4];
  for (uint8_t& byte : b)
    if (s.read(&byte, 1) != 1) U9_ERROR_AT(kFileSource, "read_32 error");
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) |
         (uint32_t(b[3]) << 24);
}

uint32_t read_up_to(u9_stream& s, void* buffer, uint32_t n) {
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < n) {
    const uint32_t got = s.read(bytes + done, n - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void readAll(u9_stream& s, void* buffer, uint32_t n) {
  if (read_up_to(s, buffer, n) != n) U9_ERROR_AT(kFileSource, "readAll error");
}

uint32_t write_8(u9_stream& s, uint8_t value) { return s.write(&value, 1); }

uint32_t write_16(u9_stream& s, uint16_t value) {
  const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
  return s.write(b, 2);
}

uint32_t write_32(u9_stream& s, uint32_t value) {
  const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
  return s.write(b, 4);
}

bool stream_can_follow(u9_stream& s, uint64_t n) {
  uint32_t size = s.size();
  if (size == 0) return true;  // the stream does not know where it ends
  uint32_t position = s.position();
  return position <= size && n <= uint64_t(size - position);
}

bool stream_can_follow(u9_stream& s, uint32_t count, uint32_t item_bytes) {
  return stream_can_follow(s, uint64_t(count) * item_bytes);
}

uint32_t stream_bytes_left(u9_stream& s) {
  uint32_t size = s.size();
  uint32_t position = s.position();
  return size > position ? size - position : 0;
}

void write_string(u9_stream& s, const char* text) {
  size_t length = text ? std::strlen(text) : 0;
  // A longer text cannot be encoded (and 0xFFFF is refused by readers): refuse it
  // rather than store a length that does not match the bytes that follow.
  if (length > 65534) U9_ERROR_AT(kStringSource, "write string error");
  if (write_16(s, uint16_t(length)) != 2) U9_ERROR_AT(kStringSource, "write string error");
  if (length && s.write(text, uint32_t(length)) != length)
    U9_ERROR_AT(kStringSource, "write string error");
}

void write_string(u9_stream& s, const u9_string& text) { write_string(s, text.get()); }

void read_string(u9_stream& s, u9_string& out) {
  uint16_t length = read_16(s);
  if (length == 0xFFFF) U9_ERROR_AT(kStringSource, "read string error");
  // The same failure readAll would report, raised before allocating for bytes that the
  // stream cannot hold.
  if (!stream_can_follow(s, length)) U9_ERROR_AT(kFileSource, "readAll error");
  char* block = static_cast<char*>(u9_alloc(size_t(length) + 1));
  try {
    readAll(s, block, length);
  } catch (...) {
    u9_free(block);
    throw;
  }
  block[length] = 0;
  out.adopt(block);
}

u9_string read_string(u9_stream& s) {
  u9_string out;
  read_string(s, out);
  return out;
}

void read_string_n(u9_stream& s, u9_string& out, uint32_t n) {
  if (!stream_can_follow(s, n)) {
    out.clear();
    U9_ERROR_AT(kStringSource, "read string error");
  }
  char* block = static_cast<char*>(u9_alloc(size_t(n) + 1));
  if (s.read(block, n) != n) {
    u9_free(block);
    out.clear();
    U9_ERROR_AT(kStringSource, "read string error");
  }
  block[n] = 0;
  out.adopt(block);
}

namespace {

// Writes `value` in `base` without fill; 0 prints "0".
void put_unsigned(u9_stream& s, uint64_t value, unsigned base) {
  static const char kDigits[] = "0123456789abcdef";
  char text[24];
  int at = sizeof text;
  do {
    text[--at] = kDigits[value % base];
    value /= base;
  } while (value);
  s.write(text + at, uint32_t(sizeof text - at));
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

uint32_t stream_printf(u9_stream& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t written = stream_vprintf(s, format, args);
  va_end(args);
  return written;
}

uint32_t stream_vprintf(u9_stream& s, const char* format, va_list args) {
  uint32_t before = s.position();
  const char* p = format;
  while (*p) {
    // A run of ordinary characters goes out in one write: the bytes are the same as
    // writing them one at a time, with far fewer calls on unbuffered streams.
    const char* run = p;
    while (*p && *p != '%') ++p;
    if (p != run) s.write(run, uint32_t(p - run));
    if (!*p) break;
    // A directive: '%', then anything up to and including a letter or '%'.
    ++p;
    while (*p && *p != '%' && !is_letter(*p)) ++p;
    if (!*p) break;
    char conversion = *p++;
    switch (conversion) {
      case '%':
        write_8(s, '%');
        break;
      case 'c':
        write_8(s, uint8_t(va_arg(args, int)));
        break;
      case 'd':
      case 'i': {
        int32_t value = va_arg(args, int32_t);
        if (value < 0) {
          write_8(s, '-');
          put_unsigned(s, uint64_t(-int64_t(value)), 10);
        } else {
          put_unsigned(s, uint64_t(value), 10);
        }
        break;
      }
      case 'u':
        put_unsigned(s, va_arg(args, uint32_t), 10);
        break;
      case 'o':
        put_unsigned(s, va_arg(args, uint32_t), 8);
        break;
      case 'x':
        put_unsigned(s, va_arg(args, uint32_t), 16);
        break;
      case 'p':
        // A pointer argument is read as a pointer: it is wider than 32 bits here.
        put_unsigned(s, uint64_t(reinterpret_cast<uintptr_t>(va_arg(args, const void*))), 16);
        break;
      case 's': {
        const char* text = va_arg(args, const char*);
        if (text) s.write(text, uint32_t(std::strlen(text)));
        break;
      }
      case 'S': {
        const u9_string* text = va_arg(args, const u9_string*);
        if (text && text->length()) s.write(text->c_str(), uint32_t(text->length()));
        break;
      }
      case 'I': {
        const u9_printable* object = va_arg(args, const u9_printable*);
        if (object)
          object->print(s);
        else
          s.write("NULL", 4);
        break;
      }
      default:
        break;  // unknown letters print nothing and take no argument
    }
  }
  return s.position() - before;
}

int compare_bytes(const void* a, const void* b, size_t n) {
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

namespace {
signed char fold_upper(signed char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
}  // namespace

int compare_bytes_nocase(const void* a, const void* b, size_t n) {
  const signed char* x = static_cast<const signed char*>(a);
  const signed char* y = static_cast<const signed char*>(b);
  for (size_t i = 0; i < n; ++i) {
    signed char cx = fold_upper(x[i]), cy = fold_upper(y[i]);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return 0;
}
