// The string readers of the stream layer from arbitrary bytes, from a stream that knows its
// size and from one that does not: the prefixed form (read_string) and the counted form
// (read_string_n, the count taken from the input). A failed read raises the library error
// and leaves the target as it was (prefixed) or null (counted); a string read whole holds
// the bytes that followed (up to a NUL among them), and one without a NUL writes back as the
// bytes it was read from.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 3) return 0;
  const bool sized = (data[0] & 1) == 0;
  const uint32_t counted = uint32_t(data[1]) | uint32_t(data[2]) << 8;
  data += 3;
  size -= 3;
  u9_memory_stream input;
  inputStream(data, size, input);
  SizelessStream sizeless(input);
  u9_stream& from = sized ? static_cast<u9_stream&>(input) : sizeless;

  // Prefixed strings, one after another, until the input ends or one fails.
  uint32_t at = 0;
  while (at < size) {
    u9_string text("unchanged");
    try {
      read_string(from, text);
    } catch (const u9_err&) {
      FUZZ_CHECK(text == u9_string("unchanged"));
      break;
    }
    // The text ends at its first NUL; the stream moves past every byte the prefix counts.
    const uint32_t declared = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8;
    const uint32_t length = uint32_t(text.length());
    FUZZ_CHECK(declared != 0xFFFF && length <= declared && !text.is_null());
    FUZZ_CHECK(input.position() == at + 2 + declared);
    FUZZ_CHECK(length == 0 || std::memcmp(text.get(), data + at + 2, length) == 0);
    if (length == declared) {
      u9_memory_stream out;
      write_string(out, text);
      FUZZ_CHECK(out.length() == string_byte_size(text));
      FUZZ_CHECK(std::memcmp(out.data(), data + at, out.length()) == 0);
    }
    at += 2 + declared;
  }

  // The counted form from the start.
  input.seek(0);
  u9_string counted_text("unchanged");
  try {
    read_string_n(from, counted_text, counted);
  } catch (const u9_err&) {
    FUZZ_CHECK(counted_text.get() == nullptr);
    FUZZ_CHECK(counted > size);
    return 0;
  }
  FUZZ_CHECK(counted <= size);
  FUZZ_CHECK(!counted_text.is_null() && counted_text.length() <= counted);
  FUZZ_CHECK(std::memcmp(counted_text.get(), data, counted_text.length()) == 0);
  return 0;
}
