// importFile over arbitrary bytes saved under each recognised kind of name (the first input
// byte picks it): every importer, the collection importer last, sees damaged files. The
// import never crashes, always gives "Name" and "Size" first, and recognises the input as a
// collection exactly when it begins with the collection header.
#include <cstring>
#include <string>

#include "formats/meta.h"
#include "fuzz_support.h"
#include "media/importer.h"

namespace {

const char* const kNames[] = {"a.mp3", "a.avi", "a.divx", "a.tnc", "a.ogg", "a.jpg", "a.mpg", "a.zip", "a"};

std::string tagText(const Meta& meta, const char* name) {
  char text[64] = "";
  meta.getString(name, text, sizeof text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 1) return 0;
  const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const std::string path = scratchDirectory("collection_import_fuzz") + "/" + name;
  if (!writeInput(path, data + 1, size - 1)) return 0;
  Meta meta;
  FUZZ_CHECK(importFile(meta, path, name));
  FUZZ_CHECK(meta.tagCount() >= 2);
  FUZZ_CHECK(meta.tags()[0]->specialId() == SPECIAL_NAME && meta.tags()[1]->specialId() == SPECIAL_SIZE);
  FUZZ_CHECK(meta.getInt(MetaTag::wireName(SPECIAL_SIZE)) == size - 1);
  if (name == "a.tnc" || name == "a") {
    static const uint8_t kHeader[12] = {0x0A, 0x00, 'c', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', '2'};
    const bool collection = size - 1 >= 12 && std::memcmp(data + 1, kHeader, 12) == 0;
    FUZZ_CHECK((tagText(meta, MetaTag::wireName(SPECIAL_TYPE)) == "Col") == collection);
    FUZZ_CHECK(meta.tagCount() == (collection ? 3u : 2u));
  }
  return 0;
}
