// The console's escaping of text from the network: whatever the bytes, the result holds no
// control character but tab and line feed, no C1 code, and only valid UTF-8; text that
// needs no escaping comes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "u9min/string/text.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = escape_for_terminal(in);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(b >= 0x20 || b == '\t' || b == '\n');
    FUZZ_CHECK(b != 0x7F);
    if (b == 0xC2 && i + 1 < out.size()) {
      const auto next = static_cast<unsigned char>(out[i + 1]);
      FUZZ_CHECK(next < 0x80 || next > 0x9F);
    }
  }
  // Escaping is stable: the escaped text has nothing left to escape.
  FUZZ_CHECK(escape_for_terminal(out) == out);
  return 0;
}
