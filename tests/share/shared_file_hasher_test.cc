/*
 * Tests of SharedFileHasher run against FakeCatalog, an in-memory HashCatalog that turns each
 * callback into a prefixed string in one ordered event list, so a test can compare the exact order
 * of what the hasher shows, logs, hashes and saves. Each walk test writes files into a scratch
 * directory, calls start() with a list of directories, then polls done() through
 * support::eventually, because start() returns before the walk ends. It then reads the known and
 * shared lists back. The last tests cover queued checks: the order they run in, their callbacks,
 * and what happens to checks still queued when the hasher is destroyed.
 */
#include "share/shared_file_hasher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <filesystem>
#include <mutex>

#include "formats/meta_tag.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "support/wire_bytes.h"
#include "u9min/file/file.h"

namespace fs = std::filesystem;
using support::Bytes;
using support::hex;
using support::writeFile;

namespace {

const char* const kSmallText = "small file contents\n";
const char* const kSmallHash = "1876eb908ddb68329f3675e02535e644";  // MD4 of kSmallText
const char* const kEmptyHash = "31d6cfe0d16ae931b73c59d7e0c089c0";  // MD4 of no bytes

// Turns 32 hex digits into the MD4Hash the tests compare against, using the byte buffer that
// support::hex returns.
MD4Hash hashOf(const char* hex_digits) { return MD4Hash(hex(hex_digits).data()); }

// Uses lstat, so for a link this is the link's own time; the value is cut to 32 bits to match
// FileRecord::modified(). A failed stat is reported without ending the test and gives time 0.
uint32_t mtimeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return uint32_t(info.st_mtime);
}

// Builds a record as if remembered from an earlier walk: name, size, time and hash are set, but no
// path and no Type tag.
FileRecord knownRecord(const std::string& name, uint32_t size, uint32_t modified, const MD4Hash& hash) {
  FileRecord record;
  record.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record.setOrAddSpecialInt(SPECIAL_SIZE, size);
  record.setModified(modified);
  record.setHash(hash);
  return record;
}

// The client's side of the hasher, kept in memory: what was shown, warned, logged and
// hashed, in one ordered event list, and the known-file and shared-file lists.
class FakeCatalog : public HashCatalog {
 public:
  // Maps the ids the hasher asks for to fixed strings; an unknown id gives an empty string. Id 26
  // is why every finished walk logs "hashing:None.".
  const char* text(int id) const override {
    static const std::map<int, const char*> texts = {
        {26, "None."},
        {34, "Loading shared files..."},
        {35, "Couldn't hash"},
        {36, "Done loading shared files."},
    };
    auto it = texts.find(id);
    return it == texts.end() ? "" : it->second;
  }
  // The prefixes let the different kinds of callback share one list and keep their relative order.
  void show(const std::string& message) override { note("show:" + message); }
  void warn(const std::string& message) override { note("warn:" + message); }
  void log(const std::string& line) override { note("log:" + line); }
  void hashingFile(const std::string& name) override { note("hashing:" + name); }
  // Clears only the shared list. Known records survive a new walk, and a restart starts from an
  // empty shared list.
  void beginWalk() override {
    std::lock_guard hold(lock_);
    shared_.clear();
  }
  // A match needs all three of size, time and name. The caller gets a copy, so known_ stays as it
  // was.
  std::unique_ptr<FileRecord> knownBy(uint32_t size, uint32_t modified, const std::string& name) override {
    std::lock_guard hold(lock_);
    for (const FileRecord& r : known_) {
      if (r.size() == size && r.modified() == modified && r.name() == name) return std::make_unique<FileRecord>(r);
    }
    return nullptr;
  }
  // The first known record with an equal hash takes the new path, time and name. This is how the
  // "touched" and "renamed" rows still end with a single known record carrying the new time or
  // name.
  std::unique_ptr<FileRecord> refresh(const MD4Hash& hash, const std::string& path, uint32_t modified,
                                      const std::string& name) override {
    std::lock_guard hold(lock_);
    for (FileRecord& r : known_) {
      if (!(r.hash() == hash)) continue;
      r.setPath(path);
      r.setModified(modified);
      r.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
      return std::make_unique<FileRecord>(r);
    }
    return nullptr;
  }
  // The name is recorded before the refusal check, so a refused import still shows in imports().
  // The size comes from the file system, cut to 32 bits.
  bool importTags(FileRecord& record, const std::string& path) override {
    const std::string name = fs::path(path).filename().string();
    {
      std::lock_guard hold(lock_);
      imports_.push_back(name);
    }
    if (name == refused_import) return false;
    // Setting Type here means a freshly imported record no longer counts as outdated under
    // tagsOutdated().
    record.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
    record.setOrAddSpecialInt(SPECIAL_SIZE, uint32_t(fs::file_size(path)));
    record.setOrAddSpecialString(SPECIAL_TYPE, "Doc");
    return true;
  }
  // A record without "Type" is taken for one of an older import.
  bool tagsOutdated(const FileRecord& record) override { return record.findSpecial(SPECIAL_TYPE) == nullptr; }
  // Calls Meta::copyFrom on every known record with the same hash, so the tags are replaced while
  // the Meta-qualified call leaves the rest of each record as it is.
  void retag(const FileRecord& record) override {
    std::lock_guard hold(lock_);
    for (FileRecord& r : known_) {
      if (r.hash() == record.hash()) r.Meta::copyFrom(record);
    }
  }
  void addKnown(const FileRecord& record) override {
    std::lock_guard hold(lock_);
    known_.push_back(record);
  }
  // A record whose hash is already shared is dropped; this is why the same content found in two
  // directories is shared once. A copy of the record is stored.
  void addShared(std::unique_ptr<FileRecord> record) override {
    std::lock_guard hold(lock_);
    for (const FileRecord& r : shared_) {
      if (r.hash() == record->hash()) return;
    }
    shared_.push_back(*record);
  }
  // Recorded as events only, so the tests can check where these fall among the messages.
  void removeDirectory(const std::string& directory) override { note("remove:" + directory); }
  void saveLists() override { note("save"); }
  void walkEnded() override { note("ended"); }

  // Seeds the known list before a walk. It has the same effect as addKnown but is not part of the
  // HashCatalog interface.
  void remember(const FileRecord& record) {
    std::lock_guard hold(lock_);
    known_.push_back(record);
  }
  // Returns a copy taken under the lock, so a test reads a consistent snapshot while the hasher
  // may still be appending.
  std::vector<std::string> events() {
    std::lock_guard hold(lock_);
    return events_;
  }
  size_t count(const std::string& event) {
    auto all = events();
    return size_t(std::count(all.begin(), all.end(), event));
  }
  bool saw(const std::string& event) { return count(event) > 0; }
  std::vector<std::string> imports() {
    std::lock_guard hold(lock_);
    return imports_;
  }
  std::vector<FileRecord> known() {
    std::lock_guard hold(lock_);
    return known_;
  }
  std::vector<FileRecord> shared() {
    std::lock_guard hold(lock_);
    return shared_;
  }
  // Name -> hash in hex, path, of the shared files.
  std::map<std::string, std::pair<std::string, std::string>> sharedByName() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const FileRecord& r : shared()) out[r.name()] = {r.hash().toHex(), r.path()};
    return out;
  }

  // Read by importTags without the lock, so it must not change once start() has been called.
  std::string refused_import;  // set before the walk

 private:
  void note(const std::string& event) {
    std::lock_guard hold(lock_);
    events_.push_back(event);
  }

  std::mutex lock_;
  std::vector<std::string> events_;  // guarded by lock_
  std::vector<FileRecord> known_;    // guarded by lock_
  std::vector<std::string> imports_;  // names whose tags were imported; guarded by lock_
  std::vector<FileRecord> shared_;   // guarded by lock_
};

// Each test gets its own scratch directory and catalog. Tests that need a fresh catalog per row
// build a local one instead.
class SharedFileHasherTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) {
    fs::path d = scratch_.path() / name;
    fs::create_directories(d);
    return d;
  }
  // True once done() holds within the wait of support::eventually. A walk that never finishes
  // makes the test's ASSERT fail instead of hanging.
  bool walked(SharedFileHasher& hasher) {
    return support::eventually([&] { return hasher.done(); });
  }
  // Events from the first one equal to `from` on.
  std::vector<std::string> eventsFrom(const std::string& from) {
    auto all = catalog_.events();
    // When `from` is absent, find returns end and the result is empty, so a wrong expectation
    // fails the comparison rather than crashing.
    auto at = std::find(all.begin(), all.end(), from);
    return std::vector<std::string>(at, all.end());
  }

  support::ScratchDir scratch_{"tn-hasher"};
  FakeCatalog catalog_;
};

// kSmallText is 20 bytes, which is the size the known record is expected to carry.
TEST_F(SharedFileHasherTest, WalkSharesTheRegularFilesAndRemembersThem) {
  fs::path shared = dir("shared");
  writeFile(shared / "small.txt", std::string_view(kSmallText));
  writeFile(shared / "empty.dat", Bytes());
  // Not shared: hidden files, subdirectories and what they hold, links to elsewhere.
  writeFile(shared / ".hidden", std::string_view("secret"));
  writeFile(dir("shared/sub") / "deep.txt", std::string_view("deep"));
  writeFile(dir("outside") / "elsewhere.txt", std::string_view("elsewhere"));
  fs::create_symlink(scratch_.path() / "outside/elsewhere.txt", shared / "link.txt");
  // A named pipe would block a read that has no writer. The walk finishing, with no "hashing:pipe"
  // event, shows the pipe is skipped by its type.
  ASSERT_EQ(::mkfifo((shared / "pipe").c_str(), 0600), 0);

  SharedFileHasher hasher(catalog_);
  ASSERT_TRUE(hasher.start({shared.string()}));
  ASSERT_TRUE(walked(hasher));

  EXPECT_EQ(catalog_.sharedByName(),
            (std::map<std::string, std::pair<std::string, std::string>>{
                {"empty.dat", {kEmptyHash, (shared / "empty.dat").string()}},
                {"small.txt", {kSmallHash, (shared / "small.txt").string()}}}));
  std::vector<FileRecord> known = catalog_.known();
  ASSERT_EQ(known.size(), 2u);
  // Index 1 is small.txt because files are remembered in the order they are hashed: empty.dat
  // first, then small.txt.
  EXPECT_EQ(known[1].name(), "small.txt");
  EXPECT_EQ(known[1].size(), 20u);
  EXPECT_EQ(known[1].modified(), mtimeOf(shared / "small.txt"));
  EXPECT_TRUE(known[1].partHashes().empty());
  // The start, then one file per step in name order, then the end sequence in its order.
  EXPECT_EQ(catalog_.events(),
            (std::vector<std::string>{"show:Loading shared files...", "log:Hash List: " + shared.string() + "\n",
                                      "hashing:empty.dat", "hashing:small.txt", "hashing:None.",
                                      "show:Done loading shared files.", "save", "ended"}));
}

TEST_F(SharedFileHasherTest, KnownFilesAreReusedByNameTimeAndSizeOrByHash) {
  struct Row {
    const char* name;
    FileRecord known;  // remembered before the walk
    std::string shared_hash;
    bool read;                 // the file was hashed
    std::string known_name;    // the one known record afterwards
  };
  fs::path shared = dir("shared");
  writeFile(shared / "small.txt", std::string_view(kSmallText));
  const uint32_t mtime = mtimeOf(shared / "small.txt");
  // Sixteen 0x42 bytes are a hash that differs from the content's, so whichever hash ends up
  // shared shows which way the file was found.
  const MD4Hash other = MD4Hash(Bytes(16, 0x42).data());
  const std::vector<Row> rows = {
      // Proof of "not read": the known hash is not the content's, and it is what is shared.
      {"same name, time and size: shared without being read", knownRecord("small.txt", 20, mtime, other),
       "42424242424242424242424242424242", false, "small.txt"},
      {"touched: read again, the record found by hash takes the new time",
       knownRecord("small.txt", 20, mtime - 100, hashOf(kSmallHash)), kSmallHash, true, "small.txt"},
      {"renamed or moved: the record found by hash takes the new name",
       knownRecord("old name.txt", 20, mtime, hashOf(kSmallHash)), kSmallHash, true, "small.txt"},
      {"another size: read, a new record beside the old one", knownRecord("small.txt", 21, mtime, other),
       kSmallHash, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeCatalog catalog;
    catalog.remember(row.known);
    SharedFileHasher hasher(catalog);
    ASSERT_TRUE(hasher.start({shared.string()}));
    ASSERT_TRUE(walked(hasher));
    std::vector<FileRecord> shared_files = catalog.shared();
    ASSERT_EQ(shared_files.size(), 1u);
    EXPECT_EQ(shared_files[0].hash().toHex(), row.shared_hash);
    EXPECT_EQ(shared_files[0].path(), (shared / "small.txt").string());
    // What an upload checks the path against, however the file was found: the file as this
    // walk saw it.
    FileIdentity seen;
    // The identity is read separately from the walk and must match the one the shared record
    // carries, whichever row found it.
    ASSERT_TRUE(read_identity((shared / "small.txt").c_str(), seen));
    EXPECT_TRUE(shared_files[0].identity() == seen);
    EXPECT_EQ(catalog.saw("hashing:small.txt"), row.read);
    std::vector<FileRecord> known = catalog.known();
    if (row.known_name.empty()) {
      EXPECT_EQ(known.size(), 2u);
      continue;
    }
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].name(), row.known_name);
    // Every one-record row ends with the file's current time, including the first row, where the
    // stored time was already correct.
    EXPECT_EQ(known[0].modified(), mtime);
  }
}

TEST_F(SharedFileHasherTest, AKnownFileOfAnOlderImportIsDescribedAgainWithoutBeingHashed) {
  fs::path shared = dir("shared");
  writeFile(shared / "small.txt", std::string_view(kSmallText));
  const uint32_t mtime = mtimeOf(shared / "small.txt");
  const MD4Hash other = MD4Hash(Bytes(16, 0x42).data());
  struct Row {
    const char* name;
    bool typed;  // the remembered record has a Type: not outdated
  };
  // In the outdated row the stored record has no Type, so tagsOutdated() is true: importTags runs
  // and retag copies the new tags, while the stored hash `other` is kept and the file is not read.
  for (const Row row : {Row{"outdated: imported again", false}, Row{"up to date: taken as it is", true}}) {
    SCOPED_TRACE(row.name);
    FakeCatalog catalog;
    FileRecord known = knownRecord("small.txt", 20, mtime, other);
    if (row.typed) known.setOrAddSpecialString(SPECIAL_TYPE, "Doc");
    catalog.remember(known);
    SharedFileHasher hasher(catalog);
    ASSERT_TRUE(hasher.start({shared.string()}));
    ASSERT_TRUE(walked(hasher));
    EXPECT_FALSE(catalog.saw("hashing:small.txt"));
    EXPECT_EQ(catalog.imports(), row.typed ? std::vector<std::string>{} : std::vector<std::string>{"small.txt"});
    // Shared and remembered with the tags, the remembered hash and its path.
    const std::vector<FileRecord> shared_files = catalog.shared();
    ASSERT_EQ(shared_files.size(), 1u);
    const FileRecord& shared_file = shared_files[0];
    EXPECT_EQ(shared_file.hash(), other);
    EXPECT_EQ(shared_file.path(), (shared / "small.txt").string());
    EXPECT_NE(shared_file.findSpecial(SPECIAL_TYPE), nullptr);
    ASSERT_EQ(catalog.known().size(), 1u);
    EXPECT_NE(catalog.known()[0].findSpecial(SPECIAL_TYPE), nullptr);
    EXPECT_EQ(catalog.known()[0].modified(), mtime);
  }
}

TEST_F(SharedFileHasherTest, TheSameContentInTwoDirectoriesIsKnownAndSharedOnce) {
  fs::path first = dir("first");
  fs::path second = dir("second");
  writeFile(first / "a.txt", std::string_view(kSmallText));
  writeFile(second / "b.txt", std::string_view(kSmallText));
  SharedFileHasher hasher(catalog_);
  ASSERT_TRUE(hasher.start({first.string(), second.string()}));
  ASSERT_TRUE(walked(hasher));
  ASSERT_EQ(catalog_.known().size(), 1u);
  // The second directory is walked after the first, so refresh by hash renames the one record to
  // b.txt, and addShared drops the second copy.
  EXPECT_EQ(catalog_.known()[0].name(), "b.txt");  // the last path found, by hash
  EXPECT_EQ(catalog_.shared().size(), 1u);
}

TEST_F(SharedFileHasherTest, ARestartDropsTheOldListAndBeginsAgain) {
  fs::path old_dir = dir("old");
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt", "6.txt"}) {
    writeFile(old_dir / name, std::string_view(name));
  }
  fs::path new_dir = dir("new");
  writeFile(new_dir / "small.txt", std::string_view(kSmallText));

  // A pause after every file read, so that the first walk is still going when it restarts.
  SharedFileHasher hasher(catalog_, SharedFileHasher::kStepMs, 1);
  ASSERT_TRUE(hasher.start({old_dir.string()}));
  // Waits until at least one old file is shared, which proves the first walk has begun before it
  // is replaced.
  ASSERT_TRUE(support::eventually([&] { return !catalog_.shared().empty(); }));
  ASSERT_TRUE(hasher.start({new_dir.string()}));
  ASSERT_TRUE(walked(hasher));

  // Both starts announce themselves, but only the second walk reaches the end sequence, and the
  // old walk never gets as far as 6.txt.
  EXPECT_EQ(catalog_.count("show:Loading shared files..."), 2u);
  EXPECT_EQ(catalog_.count("ended"), 1u);
  EXPECT_FALSE(catalog_.saw("hashing:6.txt"));
  EXPECT_EQ(eventsFrom("log:Hash List: " + new_dir.string() + "\n"),
            (std::vector<std::string>{"log:Hash List: " + new_dir.string() + "\n", "hashing:small.txt",
                                      "hashing:None.", "show:Done loading shared files.", "save", "ended"}));
  // beginWalk cleared the old directory's entries, so only the new file remains shared.
  EXPECT_EQ(catalog_.sharedByName(), (std::map<std::string, std::pair<std::string, std::string>>{
                                         {"small.txt", {kSmallHash, (new_dir / "small.txt").string()}}}));
}

TEST_F(SharedFileHasherTest, DirectoriesThatCannotBeListedLeaveTheSharedList) {
  fs::path good = dir("good");
  writeFile(good / "small.txt", std::string_view(kSmallText));
  const std::string missing = (scratch_.path() / "missing").string();
  const std::string plain_file = (good / "small.txt").string();

  SharedFileHasher hasher(catalog_);
  ASSERT_TRUE(hasher.start({missing, good.string(), plain_file}));
  ASSERT_TRUE(walked(hasher));
  // Each path that cannot be listed, whether missing or a plain file, gives a message and then a
  // removal, in the order the paths were passed, and the walk goes on with the next path.
  EXPECT_EQ(eventsFrom("show:Couldn't hash: " + missing),
            (std::vector<std::string>{"show:Couldn't hash: " + missing, "remove:" + missing, "hashing:small.txt",
                                      "show:Couldn't hash: " + plain_file, "remove:" + plain_file, "hashing:None.",
                                      "show:Done loading shared files.", "save", "ended"}));
  EXPECT_EQ(catalog_.shared().size(), 1u);
}

TEST_F(SharedFileHasherTest, FilesThatCannotBeSharedAreSaidAndSkipped) {
  fs::path shared = dir("shared");
  writeFile(shared / "small.txt", std::string_view(kSmallText));
  writeFile(shared / "refused.txt", std::string_view("no tags for me"));
  // A sparse file of exactly 4 GiB: sizes are 32-bit on the wire.
  {
    std::FILE* f = std::fopen((shared / "huge.iso").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // 4294967296 is 2^32 bytes, the first size that does not fit in 32 bits.
    ASSERT_EQ(::ftruncate(::fileno(f), off_t(4294967296LL)), 0);
    std::fclose(f);
  }
  catalog_.refused_import = "refused.txt";
  SharedFileHasher hasher(catalog_);
  ASSERT_TRUE(hasher.start({shared.string()}));
  ASSERT_TRUE(walked(hasher));

  EXPECT_TRUE(catalog_.saw("show:huge.iso is not shared: files of 4 GiB or more cannot be hashed."));
  EXPECT_FALSE(catalog_.saw("hashing:huge.iso"));
  EXPECT_TRUE(catalog_.saw("show:Import failed: refused.txt"));
  // The refused file is neither remembered nor shared, and the huge file is never read, so
  // small.txt is the only entry left in each list.
  EXPECT_EQ(catalog_.known().size(), 1u);
  EXPECT_EQ(catalog_.shared().size(), 1u);
  EXPECT_EQ(catalog_.sharedByName().count("small.txt"), 1u);
}

TEST_F(SharedFileHasherTest, StopEndsTheWorkerInTheMiddleOfABigFile) {
  fs::path shared = dir("shared");
  // 4 GiB less one byte, sparse: hashing it whole would read 441 parts.
  {
    std::FILE* f = std::fopen((shared / "big.img").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), off_t(4294967295LL)), 0);
    std::fclose(f);
  }
  SharedFileHasher hasher(catalog_);
  ASSERT_TRUE(hasher.start({shared.string()}));
  ASSERT_TRUE(support::eventually([&] { return catalog_.saw("hashing:big.img"); }));
  hasher.stop();
  // After stop() the hasher reports Stopped rather than done, and the partly hashed file reaches
  // neither list.
  EXPECT_EQ(hasher.state(), Task::Stopped);
  EXPECT_TRUE(catalog_.known().empty());
  EXPECT_TRUE(catalog_.shared().empty());
  EXPECT_FALSE(hasher.done());
  // Cancelled, not failed: nothing is said about it.
  EXPECT_EQ(catalog_.events(), (std::vector<std::string>{"show:Loading shared files...",
                                                         "log:Hash List: " + shared.string() + "\n",
                                                         "hashing:big.img"}));
}

// ---- queued checks ----

TEST_F(SharedFileHasherTest, QueuedChecksRunInOrderOnTheWorkerAndTellTheirResultsWithoutTheLock) {
  SharedFileHasher hasher(catalog_);
  std::mutex lock;
  std::vector<std::string> ran;
  std::vector<bool> results;
  // Starts high so that std::min keeps the lowest pending count any callback saw.
  size_t pending_seen = 99;
  // Builds a check that records its name and returns a fixed result. The name and result are
  // captured by value, and the shared vectors by reference under `lock`.
  auto check = [&](std::string name, bool result) {
    return [&, name, result] {
      std::lock_guard hold(lock);
      ran.push_back(name);
      return result;
    };
  };
  auto done = [&](bool ok) {
    // Called without the hasher's lock: asking the hasher from here does not dead-lock.
    size_t pending = hasher.pendingChecks();
    std::lock_guard hold(lock);
    results.push_back(ok);
    pending_seen = std::min(pending_seen, pending);
  };
  hasher.queueCheck(check("film", true), done);
  hasher.queueCheck(check("gone", false), done);
  // With no check to run, the call is ignored, so the count below stays 2.
  hasher.queueCheck(nullptr, done);  // nothing to run: not queued
  EXPECT_EQ(hasher.pendingChecks(), 2u);
  // start() with no directories runs only the queued checks. As the end of the test shows, no walk
  // and no catalog event follow.
  ASSERT_TRUE(hasher.start());
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard hold(lock);
    return results.size() == 2;
  }));
  {
    std::lock_guard hold(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"film", "gone"}));
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
    // At least one callback saw no check pending, so a check leaves the queue before its callback
    // is told the result.
    EXPECT_EQ(pending_seen, 0u);
  }
  // No walk was asked for: nothing else happened.
  EXPECT_FALSE(hasher.done());
  EXPECT_TRUE(catalog_.events().empty());
}

TEST_F(SharedFileHasherTest, ChecksStillQueuedAtTheEndAreDroppedUncalled) {
  // The use count shows whether the hasher still holds the check, because the check captures a
  // copy of this pointer.
  auto held = std::make_shared<int>(0);
  bool called = false;
  {
    SharedFileHasher hasher(catalog_);
    // Queued but never started: the hasher goes out of scope at the closing brace with the check
    // still pending.
    hasher.queueCheck([held] { return true; }, [&](bool) { called = true; });
  }
  EXPECT_FALSE(called);
  // A count of 1 means only `held` is left, so the queued check and its captures were destroyed
  // together with the hasher.
  EXPECT_EQ(held.use_count(), 1);  // what the check captured is released
}

}  // namespace
