// A list of tag lists from arbitrary bytes (".met" disk form or network form), then a
// search over it and a write back.
#include "formats/meta.h"
#include "formats/search_expr.h"

#include "fuzz_support.h"

namespace {

size_t countOf(const MetaList& list) {
  u9_lock_guard hold(list.lock());
  return list.count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  if (size < 1) return 0;
  u9_memory_stream input;
  inputStream(data + 1, size - 1, input);
  MetaList list;
  const bool read = (data[0] & 1) ? list.fromDisk(input) : list.fromNetwork(input);

  Search query;
  query.addTerm(std::make_unique<SN_String>("a"));
  query.addTerm(std::make_unique<SN_IntTagCompare>(100, MetaTag::wireName(SPECIAL_SIZE), COMPARE_GREATER), SEARCH_OR);
  std::vector<Meta*> found;
  list.search(query, found, 50);
  FUZZ_CHECK(found.size() <= countOf(list));

  u9_memory_stream out;
  if (read && list.toNetwork(out)) {
    FUZZ_CHECK(out.length() == list.byteSize());
    out.seek(0);
    MetaList again;
    FUZZ_CHECK(again.fromNetwork(out));
    FUZZ_CHECK(countOf(again) == countOf(list));
  }
  return 0;
}
