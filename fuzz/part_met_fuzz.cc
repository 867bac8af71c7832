// A partial-download record file ("%u.part.met") from arbitrary bytes, through the reader
// the start-up scan uses, then what loading a download does with it: the gap pairs, the
// temporary name and the download's own tags. Whatever the bytes, the data file stays in
// the temporary directory, the gaps stay inside the file, and a record read back writes
// and reads again the same.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "downloads/gap_counter.h"
#include "downloads/part_file.h"

#include "fuzz_support.h"

namespace {

class QuietOwner : public PartFileOwner {
 public:
  const char* text(int) const override { return ""; }
  void show(const std::string&) override {}
  GapCounter& gapCounter() override { return counter_; }
  void partsVerified() override {}

 private:
  GapCounter counter_;
};

// An empty directory of this process: no data file is ever found, so loading stops after
// the record's own fields.
const std::string& tempDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/tn-part-met-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    return std::string(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  u9_memory_stream input;
  inputStream(data, size, input);
  PartRecord record;
  if (!record.readFile(input)) return 0;

  u9_memory_stream saved;
  FUZZ_CHECK(record.writeFile(saved));
  saved.seek(0);
  PartRecord again;
  FUZZ_CHECK(again.readFile(saved));
  FUZZ_CHECK(again.hash() == record.hash() && again.date() == record.date());
  FUZZ_CHECK(again.partHashes().size() == record.partHashes().size());
  FUZZ_CHECK(again.tagCount() == record.tagCount());

  auto owner = std::make_shared<QuietOwner>();
  PartFile file(owner, tempDir());
  FUZZ_CHECK(file.loadRecord(record, "7.part.met") == PartLoad::failed);
  const std::string name = file.tempName();
  FUZZ_CHECK(name.find('/') == std::string::npos && name != "." && name != "..");
  FUZZ_CHECK(file.path() == tempDir() + "/" + name);
  uint64_t covered = 0;
  for (const GapRange& gap : file.gaps().ranges()) {
    FUZZ_CHECK(gap.start < gap.end && gap.end <= file.fileSize());
    covered += gap.end - gap.start;
  }
  FUZZ_CHECK(covered <= file.fileSize());  // disjoint gaps inside the file
  FUZZ_CHECK(file.parts() == partCount(file.fileSize()));
  return 0;
}
