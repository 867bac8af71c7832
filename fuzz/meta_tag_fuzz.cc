// One tag from arbitrary bytes: never crashes, never over-allocates, and what reads
// back writes out in exactly byteSize() bytes, again and again the same.
#include "formats/meta_tag.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  u9_memory_stream input;
  inputStream(data, size, input);
  std::unique_ptr<MetaTag> tag;
  try {
    tag = MetaTag::tagFromBytes(input);
  } catch (const u9_err&) {
    return 0;
  }
  if (!tag) return 0;
  char text[64];
  tag->toText(text, sizeof text);
  (void)tag->displayName();

  u9_memory_stream first;
  if (!tag->toBytes(first)) return 0;  // e.g. a name that a 16-bit length cannot carry
  FUZZ_CHECK(first.length() == tag->byteSize());
  first.seek(0);
  std::unique_ptr<MetaTag> again = MetaTag::tagFromBytes(first);
  FUZZ_CHECK(again != nullptr);
  u9_memory_stream second;
  FUZZ_CHECK(again->toBytes(second));
  FUZZ_CHECK(second.length() == first.length());
  u9_memory_stream cloned;
  FUZZ_CHECK(tag->clone()->toBytes(cloned));
  FUZZ_CHECK(cloned.length() == first.length());
  return 0;
}
