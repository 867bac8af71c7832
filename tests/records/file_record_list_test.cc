// Finding a record by digest in a list that is appended to, removed from, cleared, taken
// from, copied and read, against a plain walk of the items.
#include "records/file_record.h"

#include <gtest/gtest.h>

#include <random>

#include "u9min/memory/memory_stream.h"

namespace {

MD4Hash digest(uint8_t n) {
  uint8_t bytes[16] = {};
  bytes[0] = n;
  bytes[15] = uint8_t(n * 7);
  return MD4Hash(bytes);
}

std::unique_ptr<FileRecord> record(uint8_t n, const std::string& name) {
  auto r = std::make_unique<FileRecord>();
  r->setHash(digest(n));
  r->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  return r;
}

// The first record with the digest, by walking the items: what the index must agree with.
const FileRecord* walked(const FileRecordList& list, const MD4Hash& hash) REQUIRES(list.lock()) {
  for (const auto& item : list.items()) {
    const auto* r = static_cast<const FileRecord*>(item.get());
    if (r->hash() == hash) return r;
  }
  return nullptr;
}

std::string nameOf(const FileRecord* r) {
  if (!r) return "-";
  char name[64];
  r->getString(MetaTag::wireName(SPECIAL_NAME), name, sizeof name);
  return name;
}

TEST(FileRecordListFind, TheFirstOfEqualDigestsIsFoundThroughEveryChangeOfTheList) {
  FileRecordList list;
  u9_lock_guard hold(list.lock());
  list.append(record(1, "a"));
  list.append(record(2, "b"));
  list.append(record(1, "a-again"));
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(1))), "a");
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(3))), "-");
  // Removing the first moves every later item: the second of the pair is found.
  list.remove(list.at(0));
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(1))), "a-again");
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(2))), "b");
  list.append(record(3, "c"));
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(3))), "c");
  list.clear();
  EXPECT_EQ(list.findByHashLocked(digest(2)), nullptr);
  list.append(record(2, "b2"));
  EXPECT_EQ(nameOf(list.findByHashLocked(digest(2))), "b2");
  auto taken = list.takeAll();
  EXPECT_EQ(list.findByHashLocked(digest(2)), nullptr);
}

TEST(FileRecordListFind, CopiesAndReadsAreFound) {
  FileRecordList from;
  {
    u9_lock_guard hold(from.lock());
    from.append(record(5, "e"));
    from.append(record(6, "f"));
  }
  FileRecordList to;
  {
    u9_lock_guard hold(to.lock());
    to.append(record(9, "old"));
    EXPECT_EQ(nameOf(to.findByHashLocked(digest(9))), "old");
  }
  to.copyFrom(from);  // replaces
  {
    u9_lock_guard hold(to.lock());
    EXPECT_EQ(to.findByHashLocked(digest(9)), nullptr);
    EXPECT_EQ(nameOf(to.findByHashLocked(digest(6))), "f");
  }
  to.appendAll(from);
  u9_memory_stream disk;
  ASSERT_TRUE(from.toDisk(disk));
  disk.seek(0);
  FileRecordList read;
  {
    u9_lock_guard hold(read.lock());
    read.append(record(7, "before the read"));
    EXPECT_EQ(nameOf(read.findByHashLocked(digest(7))), "before the read");
  }
  ASSERT_TRUE(read.fromDisk(disk));  // appends to what is there
  u9_lock_guard hold(read.lock());
  EXPECT_EQ(nameOf(read.findByHashLocked(digest(5))), "e");
  EXPECT_EQ(nameOf(read.findByHashLocked(digest(7))), "before the read");
}

// Thousands of random changes, a few at a time (a removal and an append between two finds
// leave the count as it was), each few followed by finds of every digest in use, compared
// with the walk.
TEST(FileRecordListFind, AgreesWithAWalkOfTheItemsOverRandomChanges) {
  FileRecordList list;
  std::mt19937 random(20261214);
  u9_lock_guard hold(list.lock());
  for (int step = 0; step < 3000; ++step) {
    for (unsigned changes = 1 + random() % 4; changes > 0; --changes) {
      const unsigned what = random() % 100;
      if (what < 55) {
        list.append(record(uint8_t(random() % 40), "r" + std::to_string(step)));
      } else if (what < 95) {
        if (list.count() > 0) list.remove(list.at(random() % list.count()));
      } else if (what < 98) {
        list.clear();
      } else {
        auto all = list.takeAll();
      }
    }
    for (uint8_t n = 0; n < 40; ++n) {
      ASSERT_EQ(list.findByHashLocked(digest(n)), walked(list, digest(n))) << "step " << step << ", digest " << int(n);
    }
  }
}

TEST(MD4HashHasher, EqualDigestsHashEquallyAndNearOnesApart) {
  MD4HashHasher h;
  EXPECT_EQ(h(digest(1)), h(digest(1)));
  EXPECT_NE(h(digest(1)), h(digest(2)));
  uint8_t bytes[16] = {};
  const size_t zero = h(MD4Hash(bytes));
  bytes[15] = 1;  // a change past the first eight bytes counts too
  EXPECT_NE(h(MD4Hash(bytes)), zero);
}

}  // namespace
