// "known.met" from arbitrary bytes, through the reader its loader uses (the list's disk
// form, items as file records with their part hashes), then what the hasher does with a
// loaded list: look each record up by size, time and name, refresh one, add a duplicate.
// A list read back saves and loads again with the same records in the same order.
#include <vector>

#include "share/known_files.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  u9_memory_stream input;
  inputStream(data, size, input);
  KnownFileList known;
  if (!known.fromDisk(input)) return 0;
  size_t count;
  std::vector<FileRecord> records;
  {
    u9_lock_guard hold(known.lock());
    count = known.count();
    for (size_t i = 0; i < count; ++i) records.push_back(*static_cast<FileRecord*>(known.at(i)));
  }
  for (const FileRecord& record : records) {
    FUZZ_CHECK(known.findBy(record.size(), record.modified(), record.name()) != nullptr);
    FUZZ_CHECK(known.findByHash(record.hash()) != nullptr);
    FUZZ_CHECK(!known.addNew(record));
  }
  if (count) {
    auto refreshed = known.refresh(records[0].hash(), "/nowhere/file", 77, "renamed");
    FUZZ_CHECK(refreshed && refreshed->name() == "renamed" && refreshed->modified() == 77);
  }

  u9_memory_stream saved;
  FUZZ_CHECK(known.toDisk(saved));
  saved.seek(0);
  KnownFileList again;
  FUZZ_CHECK(again.fromDisk(saved));
  {
    u9_lock_guard hold_known(known.lock());
    u9_lock_guard hold_again(again.lock());
    FUZZ_CHECK(again.count() == count);
    for (size_t i = 0; i < count; ++i) {
      auto* a = static_cast<FileRecord*>(known.at(i));
      auto* b = static_cast<FileRecord*>(again.at(i));
      FUZZ_CHECK(a->hash() == b->hash() && a->modified() == b->modified());
      FUZZ_CHECK(a->partHashes().size() == b->partHashes().size());
      FUZZ_CHECK(a->name() == b->name() && a->size() == b->size());
    }
  }
  u9_memory_stream sent;
  FUZZ_CHECK(known.toNetwork(sent));
  FUZZ_CHECK(sent.length() == known.byteSize());
  return 0;
}
