// A search tree from arbitrary bytes (as a server request or a controller sends it):
// reading never crashes or recurses without bound; a tree read back is written in
// byteSize() bytes, evaluates, prints and names itself.
#include "formats/search_expr.h"

#include "formats/meta.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  u9_memory_stream input;
  inputStream(data, size, input);
  Search search;
  if (!search.setFromNetwork(input)) return 0;

  u9_memory_stream out;
  FUZZ_CHECK(search.toNetwork(out));
  FUZZ_CHECK(out.length() == search.byteSize());
  out.seek(0);
  Search again;
  FUZZ_CHECK(again.setFromNetwork(out));

  static Meta* file = [] {
    auto* meta = new Meta();
    meta->setOrAddTag("Artist", "Some Band", TAG_STRING);
    const uint32_t size_value = 4096;
    meta->setOrAddSpecial(SPECIAL_SIZE, &size_value);
    meta->setOrAddSpecial(SPECIAL_NAME, "red green blue.mp3");
    return meta;
  }();
  FUZZ_CHECK(search.matches(*file) == again.matches(*file));
  (void)search.toText();
  (void)search.root()->termCount();
  std::unique_ptr<Search> copy = search.clone();
  (void)copy->name();
  FUZZ_CHECK(copy->root() != nullptr);
  return 0;
}
