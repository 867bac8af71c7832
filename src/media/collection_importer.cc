#include <algorithm>
#include <cstdint>

#include "formats/meta.h"
#include "media/internal/importers.h"
#include "u9min/file/stream.h"

namespace {

// The string "collectio2" in the string encoding: 16-bit little-endian length, then bytes.
constexpr uint8_t kCollectionMagic[12] = {0x0A, 0x00, 'c', 'o', 'l', 'l', 'e', 'c', 't', 'i', 'o', '2'};

}  // namespace

bool CollectionImporter::import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) {
  uint8_t head[sizeof kCollectionMagic];
  uint32_t got = 0;
  while (got < sizeof head) {
    const uint32_t n = file.read(head + got, sizeof head - got);
    if (n == 0) return false;
    got += n;
  }
  if (!std::equal(head, head + sizeof head, kCollectionMagic)) return false;
  // The file is published as a collection: searches for the type "Col" find it. Its own
  // tags follow its entries and are not read here.
  meta.setOrAddSpecialString(SPECIAL_TYPE, "Col");
  return true;
}
