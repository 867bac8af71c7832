#include "share/known_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "formats/locked_list.h"
#include "formats/meta_tag.h"
#include "share_fixture.h"
#include "support/not_a_file.h"

using namespace share_test;

namespace {

Bytes hashBytes(int first) {
  Bytes out;
  for (int i = 0; i < 16; ++i) out.push_back(uint8_t(first + i));
  return out;
}

MD4Hash hashOf(int first) {
  Bytes b = hashBytes(first);
  return MD4Hash(b.data());
}

// A known.met record: modification time, hash, part-hash count, part hashes, then the tags
// "Name" (well-known 1, string) and "Size" (well-known 2, integer).
Bytes record(uint32_t modified, int hash_first, std::vector<int> parts, const std::string& name,
             uint32_t size) {
  Bytes out = bytes({int(modified & 0xFF), int((modified >> 8) & 0xFF), int((modified >> 16) & 0xFF),
                     int(modified >> 24)});
  Bytes h = hashBytes(hash_first);
  out.insert(out.end(), h.begin(), h.end());
  out.push_back(uint8_t(parts.size()));
  out.push_back(0);
  for (int p : parts) {
    Bytes ph = hashBytes(p);
    out.insert(out.end(), ph.begin(), ph.end());
  }
  Bytes tags = join({bytes({0x02, 0x00, 0x00, 0x00}),                                   // two tags
                     bytes({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name),  // Name
                     bytes({0x03, 0x01, 0x00, 0x02, int(size & 0xFF), int((size >> 8) & 0xFF),
                            int((size >> 16) & 0xFF), int(size >> 24)})});  // Size
  out.insert(out.end(), tags.begin(), tags.end());
  return out;
}

Bytes knownMet(std::initializer_list<Bytes> records) {
  Bytes out = bytes({0x0E, int(records.size()), 0, 0, 0});
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

class KnownFilesTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("known.met");
  Bytes file = knownMet({record(0x01020304, 0x00, {}, "a.mp3", 5),
                         record(1000, 0x40, {0x60, 0x70}, "big.avi", 9728001)});
};

TEST_F(KnownFilesTest, LoadsFindsAndSavesTheSameBytes) {
  writeFile(path, file);
  KnownFileList known;
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  ASSERT_EQ(countOf(known), 2u);

  std::unique_ptr<FileRecord> a = known.findBy(5, 0x01020304, "a.mp3");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->hash(), hashOf(0x00));
  EXPECT_TRUE(a->partHashes().empty());
  std::unique_ptr<FileRecord> big = known.findBy(9728001, 1000, "big.avi");
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->partHashes().size(), 2u);
  EXPECT_EQ(big->partHashes()[1], hashOf(0x70));

  // Each of the three keys must match exactly.
  EXPECT_EQ(known.findBy(5, 0x01020305, "a.mp3"), nullptr);
  EXPECT_EQ(known.findBy(6, 0x01020304, "a.mp3"), nullptr);
  EXPECT_EQ(known.findBy(5, 0x01020304, "A.mp3"), nullptr);

  ASSERT_TRUE(known.save(path.c_str()));
  EXPECT_EQ(readFile(path), file);
}

TEST_F(KnownFilesTest, RefreshUpdatesTheRecordFoundByHashInsteadOfAddingOne) {
  writeFile(path, file);
  KnownFileList known;
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  std::unique_ptr<FileRecord> moved = known.refresh(hashOf(0x00), "/x/b.mp3", 77, "b.mp3");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->path(), "/x/b.mp3");
  EXPECT_EQ(countOf(known), 2u);
  EXPECT_NE(known.findBy(5, 77, "b.mp3"), nullptr);
  EXPECT_EQ(known.findBy(5, 0x01020304, "a.mp3"), nullptr);
  EXPECT_EQ(known.refresh(hashOf(0x90), "/x/c", 1, "c"), nullptr);

  FileRecord again;
  again.setHash(hashOf(0x40));
  EXPECT_FALSE(known.addNew(again));
  FileRecord fresh;
  fresh.setHash(hashOf(0x90));
  fresh.setOrAddSpecialString(SPECIAL_NAME, "c");
  EXPECT_TRUE(known.addNew(fresh));
  EXPECT_EQ(countOf(known), 3u);
}

// A file found changed since it was hashed is read again by the next walk: its record is
// no longer known by name, size and time, and "known.met" keeps it with a time of 0.
TEST_F(KnownFilesTest, ForgottenTimeMakesTheNextWalkReadTheFileAgain) {
  writeFile(path, file);
  KnownFileList known;
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  EXPECT_TRUE(known.forgetTime(hashOf(0x40)));
  EXPECT_FALSE(known.forgetTime(hashOf(0x90)));
  EXPECT_EQ(known.findBy(9728001, 1000, "big.avi"), nullptr);
  EXPECT_NE(known.findBy(5, 0x01020304, "a.mp3"), nullptr);
  // Hashed again with the same content, the record takes the file's time once more.
  ASSERT_NE(known.refresh(hashOf(0x40), "/x/big.avi", 1001, "big.avi"), nullptr);
  EXPECT_NE(known.findBy(9728001, 1001, "big.avi"), nullptr);
  ASSERT_TRUE(known.forgetTime(hashOf(0x00)));
  ASSERT_TRUE(known.save(path.c_str()));
  EXPECT_EQ(readFile(path), knownMet({record(0, 0x00, {}, "a.mp3", 5),
                                      record(1001, 0x40, {0x60, 0x70}, "big.avi", 9728001)}));
}

// A file described again keeps its record's time and part hashes and takes the new tags,
// in the order the import left them.
TEST_F(KnownFilesTest, RetagReplacesTheTagsOfTheRecordWithTheHash) {
  writeFile(path, file);
  KnownFileList known;
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  std::unique_ptr<FileRecord> big = known.findBy(9728001, 1000, "big.avi");
  ASSERT_NE(big, nullptr);
  big->setOrAddSpecialString(SPECIAL_TYPE, "Video");
  EXPECT_TRUE(known.retag(*big));
  FileRecord stranger;
  stranger.setHash(hashOf(0x90));
  EXPECT_FALSE(known.retag(stranger));
  EXPECT_NE(known.findBy(9728001, 1000, "big.avi"), nullptr);
  ASSERT_TRUE(known.save(path.c_str()));
  Bytes big_retagged = record(1000, 0x40, {0x60, 0x70}, "big.avi", 9728001);
  const size_t tag_count_at = 4 + 16 + 2 + 2 * 16;
  big_retagged[tag_count_at] = 0x03;  // three tags now, the Type last
  big_retagged = join({big_retagged, bytes({0x02, 0x01, 0x00, 0x03, 0x05, 0x00}), text("Video")});
  EXPECT_EQ(readFile(path), knownMet({record(0x01020304, 0x00, {}, "a.mp3", 5), big_retagged}));
}

// The lookups are indexed; the answers stay those of a walk in list order.
TEST_F(KnownFilesTest, LookupsFollowReloadsAppendsAndMovesInListOrder) {
  // Two records with the same name, size and time: the first in the list answers.
  writeFile(path, knownMet({record(7, 0x10, {}, "same.mp3", 5), record(7, 0x20, {}, "same.mp3", 5)}));
  KnownFileList known;
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  ASSERT_NE(known.findBy(5, 7, "same.mp3"), nullptr);
  EXPECT_EQ(known.findBy(5, 7, "same.mp3")->hash(), hashOf(0x10));
  // The first one moves away: the second one answers for the old key now.
  ASSERT_NE(known.refresh(hashOf(0x10), "/y/moved.mp3", 8, "moved.mp3"), nullptr);
  EXPECT_EQ(known.findBy(5, 7, "same.mp3")->hash(), hashOf(0x20));
  EXPECT_EQ(known.findBy(5, 8, "moved.mp3")->hash(), hashOf(0x10));

  // A reload with as many records but other ones is indexed anew.
  writeFile(path, knownMet({record(9, 0x30, {}, "x.mp3", 1), record(9, 0x31, {}, "y.mp3", 2)}));
  ASSERT_EQ(loadListFile(known, path), ListLoad::loaded);
  EXPECT_EQ(known.findBy(5, 7, "same.mp3"), nullptr);
  EXPECT_EQ(known.findBy(2, 9, "y.mp3")->hash(), hashOf(0x31));
  FileRecord again;
  again.setHash(hashOf(0x30));
  EXPECT_FALSE(known.addNew(again));
  FileRecord old;
  old.setHash(hashOf(0x10));
  old.setOrAddSpecialString(SPECIAL_NAME, "same.mp3");
  old.setOrAddSpecialInt(SPECIAL_SIZE, 5);
  old.setModified(7);
  EXPECT_TRUE(known.addNew(old));
  EXPECT_EQ(known.findBy(5, 7, "same.mp3")->hash(), hashOf(0x10));
}

TEST_F(KnownFilesTest, DamagedOrMissingFilesGiveAnEmptyList) {
  struct Row {
    const char* name;
    bool present;
    Bytes content;
    ListLoad expected;
  };
  Bytes truncated(file.begin(), file.end() - 3);
  Bytes wrong_marker = file;
  wrong_marker[0] = 0x0F;
  const std::vector<Row> rows = {
      {"absent", false, {}, ListLoad::absent},
      {"first byte not 0x0E", true, wrong_marker, ListLoad::damaged},
      {"truncated last record", true, truncated, ListLoad::damaged},
      {"empty file", true, {}, ListLoad::damaged},
      {"empty list", true, bytes({0x0E, 0, 0, 0, 0}), ListLoad::loaded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(path);
    if (row.present) writeFile(path, row.content);
    RecordingSink sink;
    KnownFileList known;
    EXPECT_EQ(loadListFile(known, path), row.expected);
    EXPECT_EQ(countOf(known), 0u);
    if (row.expected == ListLoad::damaged) {
      EXPECT_EQ(sink.alerts(), std::vector<std::string>{"Error loading: " + path});
      // The save that follows writes the emptied list; the damaged bytes survive beside it.
      ASSERT_TRUE(known.save(path.c_str()));
      EXPECT_EQ(readFile(path + ".damaged"), row.content);
    } else {
      EXPECT_TRUE(sink.alerts().empty());
    }
  }
}

TEST_F(KnownFilesTest, OnePartFileStoresAPartCountOfZero) {
  KnownFileList known;
  FileRecord one;
  one.setHash(hashOf(0x00));
  one.setModified(0x01020304);
  one.setOrAddSpecialString(SPECIAL_NAME, "a.mp3");
  one.setOrAddSpecialInt(SPECIAL_SIZE, 5);
  known.addNew(one);
  ASSERT_TRUE(known.save(path.c_str()));
  EXPECT_EQ(readFile(path), knownMet({record(0x01020304, 0x00, {}, "a.mp3", 5)}));
}


// Something other than a regular file in place of "known.met" or "friend.met" (both load
// through loadListFile) is refused at once and left where it is.
TEST_F(KnownFilesTest, ListFilesThatAreNotFilesNeverBlockTheLoad) {
  for (const support::NotAFile& kind : support::notAFileKinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(path);
    ASSERT_TRUE(kind.make(path));
    RecordingSink sink;
    KnownFileList known;
    EXPECT_EQ(loadListFile(known, path), ListLoad::damaged);
    EXPECT_EQ(countOf(known), 0u);
    EXPECT_EQ(sink.alerts(), std::vector<std::string>{"Error loading: " + path});
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
  }
}
}  // namespace
