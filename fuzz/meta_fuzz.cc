// A tag list from arbitrary bytes, in disk and network form: the readers never crash
// or over-allocate; a list read back writes out in byteSize() bytes and reads again.
#include "formats/meta.h"

#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 1) return 0;
  u9_memory_stream input;
  inputStream(data + 1, size - 1, input);
  Meta meta;
  const bool read = (data[0] & 1) ? meta.fromDisk(input) : meta.fromNetwork(input);
  if (!read) return 0;
  meta.getInt(MetaTag::wireName(SPECIAL_SIZE));
  char text[32];
  meta.getString(MetaTag::wireName(SPECIAL_NAME), text, sizeof text);

  u9_memory_stream first;
  if (!meta.toDisk(first)) return 0;
  FUZZ_CHECK(first.length() == meta.byteSize());
  first.seek(0);
  Meta again;
  FUZZ_CHECK(again.fromDisk(first));
  FUZZ_CHECK(again.tagCount() == meta.tagCount());
  Meta copy;
  copy.copyFrom(meta);
  u9_memory_stream second;
  FUZZ_CHECK(copy.toNetwork(second));
  FUZZ_CHECK(second.length() == first.length());
  FUZZ_CHECK(std::memcmp(second.data(), first.data(), first.length()) == 0);
  return 0;
}
