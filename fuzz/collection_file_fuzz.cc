// A collection file of arbitrary bytes, read as the `col open` command reads it: the load
// never crashes and keeps at most kMaxEntries entries; a collection that loaded saves and
// loads again with the same entries, and publishing it writes only inside the directory
// (its name, from the file, never becomes a path as it is).
#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "share/collection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  const std::string& dir = scratchDirectory("collection_file_fuzz");
  const std::string path = dir + "/input";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  Collection collection;
  const bool loaded = collection.load(path);
  FUZZ_CHECK(collection.entryCount() <= Collection::kMaxEntries);
  if (!loaded) return 0;
  for (size_t i = 0; i < collection.entryCount(); ++i) FUZZ_CHECK(collection.entry(i) != nullptr);
  FUZZ_CHECK(collection.entry(collection.entryCount()) == nullptr);

  const std::string again_path = dir + "/again";
  FUZZ_CHECK(collection.save(again_path));
  Collection again;
  FUZZ_CHECK(again.load(again_path));
  FUZZ_CHECK(again.entryCount() == collection.entryCount());
  for (size_t i = 0; i < collection.entryCount(); ++i) {
    FUZZ_CHECK(again.entry(i)->name() == collection.entry(i)->name());
    FUZZ_CHECK(again.entry(i)->hash() == collection.entry(i)->hash());
  }

  const std::string published_dir = dir + "/incoming";
  std::filesystem::create_directories(published_dir);
  const std::string published = collection.publish(published_dir);
  if (!published.empty()) {
    FUZZ_CHECK(std::filesystem::path(published).parent_path() == published_dir);
    std::filesystem::remove(published);
  }
  return 0;
}
