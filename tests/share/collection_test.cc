/*
 * Tests Collection's disk form. save writes a two-byte length-prefixed header string, then a 0x0E
 * marker with a 32-bit little-endian entry count, then each entry as a file record, then the
 * collection's own tags. load reads that back and refuses damaged files. publish writes into a
 * directory under a name that stays inside it and never replaces another file. entryBytes and
 * ownTags build by hand the bytes save must produce, file() builds the matching in-memory record,
 * and names() lists entries through downloadAll.
 */
#include "share/collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/meta_tag.h"
#include "share_fixture.h"

using namespace share_test;

namespace {

// 16 bytes counting up from first, so 0x10 gives 0x10 to 0x1F; hashBytes must produce the same
// bytes for the expected files.
MD4Hash hashFrom(int first) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = uint8_t(first + i);
  return MD4Hash(b);
}

Bytes hashBytes(int first) {
  Bytes out;
  for (int i = 0; i < 16; ++i) out.push_back(uint8_t(first + i));
  return out;
}

// One entry in disk form: time 0, hash, no part hashes, then "Name" and "Size".
Bytes entryBytes(const std::string& name, uint32_t size, int hash_first) {
  // After the 16-bit part-hash count, which is always zero here, come the tags. Each has a type
  // byte (0x02 string, 0x03 integer), a one-byte name length and the well-known id (0x01 Name,
  // 0x02 Size). A string tag continues with a two-byte length and the text; an integer tag with
  // four little-endian bytes, so 0x01020304 is written as 04 03 02 01.
  return join({bytes({0, 0, 0, 0}), hashBytes(hash_first), bytes({0, 0}),
               bytes({0x02, 0x00, 0x00, 0x00}),  // two tags
               bytes({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name),
               bytes({0x03, 0x01, 0x00, 0x02, int(size & 0xFF), int((size >> 8) & 0xFF), int((size >> 16) & 0xFF),
                      int(size >> 24)})});
}

// The own tags "Name" = name and "Type" = "Col".
Bytes ownTags(const std::string& name) {
  // Same string form as the Name tag, with well-known id 0x03 for Type and length 3 for "Col".
  return join({bytes({0x02, 0x00, 0x00, 0x00}), bytes({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name),
               bytes({0x02, 0x01, 0x00, 0x03, 0x03, 0x00}), text("Col")});
}

FileRecord file(const std::string& name, uint32_t size, int hash_first) {
  FileRecord record;
  record.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record.setOrAddSpecialInt(SPECIAL_SIZE, size);
  record.setHash(hashFrom(hash_first));
  return record;
}

std::vector<std::string> names(const Collection& collection) {
  std::vector<std::string> out;
  collection.downloadAll([&out](std::unique_ptr<FileRecord> entry) { out.push_back(entry->name()); });
  return out;
}

}  // namespace

TEST(CollectionTest, EmptyCollectionWritesHeaderMarkerZeroCountAndOwnTags) {
  ScratchDir dir;
  Collection collection;
  collection.setName("mix");
  collection.setOrAddSpecialString(SPECIAL_TYPE, "Col");
  ASSERT_TRUE(collection.save(dir.file("mix")));
  EXPECT_EQ(readFile(dir.file("mix")),
            join({bytes({0x0A, 0x00}), text("collectio2"), bytes({0x0E, 0, 0, 0, 0}), ownTags("mix")}));
}

TEST(CollectionTest, EntriesAreWrittenAsFileRecordsInOrderAndReadBack) {
  ScratchDir dir;
  Collection collection;
  collection.setName("mix");
  collection.setOrAddSpecialString(SPECIAL_TYPE, "Col");
  FileRecord with_path = file("a.mp3", 5, 0x10);
  with_path.setPath("/secret/local/a.mp3");  // a local path is never written
  // This part hash is not written either: the expected entry has a part count of zero.
  with_path.partHashes().push_back(hashFrom(0x90));
  collection.addEntry(with_path);
  collection.addEntry(file("b.avi", 0x01020304, 0x40));
  ASSERT_TRUE(collection.save(dir.file("mix")));
  const Bytes expected = join({bytes({0x0A, 0x00}), text("collectio2"), bytes({0x0E, 2, 0, 0, 0}),
                               entryBytes("a.mp3", 5, 0x10), entryBytes("b.avi", 0x01020304, 0x40), ownTags("mix")});
  EXPECT_EQ(readFile(dir.file("mix")), expected);

  Collection loaded;
  ASSERT_TRUE(loaded.load(dir.file("mix")));
  EXPECT_EQ(loaded.name(), "mix");
  EXPECT_EQ(names(loaded), (std::vector<std::string>{"a.mp3", "b.avi"}));
  std::unique_ptr<FileRecord> second = loaded.entry(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), 0x01020304u);
  EXPECT_EQ(second->hash(), hashFrom(0x40));
  // Index 2 is past the last entry and gives an empty pointer.
  EXPECT_FALSE(loaded.entry(2));
}

// Only the length prefix decides how much header to skip; a three-byte "abc" loads as well as
// "collectio1".
TEST(CollectionTest, LoadsWhateverTheLeadingStringSays) {
  ScratchDir dir;
  writeFile(dir.file("old"), join({bytes({0x0A, 0x00}), text("collectio1"), bytes({0x0E, 1, 0, 0, 0}),
                                    entryBytes("x.zip", 7, 0x20), ownTags("old")}));
  writeFile(dir.file("long"), join({bytes({0x03, 0x00}), text("abc"), bytes({0x0E, 1, 0, 0, 0}),
                                     entryBytes("y.zip", 8, 0x30), ownTags("long")}));
  Collection a, b;
  ASSERT_TRUE(a.load(dir.file("old")));
  ASSERT_TRUE(b.load(dir.file("long")));
  EXPECT_EQ(names(a), std::vector<std::string>{"x.zip"});
  EXPECT_EQ(names(b), std::vector<std::string>{"y.zip"});
  EXPECT_EQ(b.name(), "long");
}

TEST(CollectionTest, DamagedFilesFailWithoutCrashing) {
  struct Case {
    const char* name;
    Bytes content;
  };
  const Bytes header = join({bytes({0x0A, 0x00}), text("collectio2")});
  // The count 0x7FFFFFFF sits ahead of a single entry, and 0xFFF0 claims a header string far
  // longer than the file; each of these must make load return false.
  const std::vector<Case> cases = {
      {"empty file", {}},
      {"header only", header},
      {"no list marker", join({header, bytes({0x0F, 0, 0, 0, 0}), ownTags("x")})},
      {"count far beyond the bytes", join({header, bytes({0x0E, 0xFF, 0xFF, 0xFF, 0x7F}), entryBytes("a", 1, 1)})},
      {"entry cut short", join({header, bytes({0x0E, 1, 0, 0, 0}), Bytes(10, 0)})},
      {"own tags missing", join({header, bytes({0x0E, 0, 0, 0, 0})})},
      {"string longer than the file", join({bytes({0xF0, 0xFF}), text("collectio2")})},
  };
  ScratchDir dir;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    writeFile(dir.file("c"), row.content);
    Collection collection;
    EXPECT_FALSE(collection.load(dir.file("c")));
  }
  Collection collection;
  EXPECT_FALSE(collection.load(dir.file("absent")));
  // A directory is refused like a missing file.
  EXPECT_FALSE(collection.load(dir.path().string()));  // a directory
}

TEST(CollectionTest, DownloadAllGivesEveryEntryInOrder) {
  Collection collection;
  collection.addEntry(file("one", 1, 1));
  collection.addEntry(file("two", 2, 2));
  collection.addEntry(file("three", 3, 3));
  std::vector<std::pair<std::string, uint32_t>> seen;
  collection.downloadAll([&seen](std::unique_ptr<FileRecord> entry) { seen.emplace_back(entry->name(), entry->size()); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{{"one", 1}, {"two", 2}, {"three", 3}}));
}

TEST(CollectionTest, PublishWritesIntoTheDirectoryUnderASafeName) {
  ScratchDir dir;
  struct Case {
    const char* name;
    const char* stored;
  };
  // '/' and tab become '_', and a bare ".." gains a leading '_', so no name can leave the
  // directory.
  const std::vector<Case> cases = {
      {"holiday", "holiday"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..", "_.."},
      {"tab\there", "tab_here"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Collection collection;
    collection.setName(row.name);
    collection.addEntry(file("a", 1, 1));
    const std::string path = collection.publish(dir.path().string());
    EXPECT_EQ(path, dir.path().string() + "/" + row.stored);
    Collection loaded;
    ASSERT_TRUE(loaded.load(path));
    char type[8];
    // publish stores the Type "Col" itself; this test never sets it.
    loaded.getString(MetaTag::wireName(SPECIAL_TYPE), type, sizeof type);
    EXPECT_STREQ(type, "Col");
  }
  Collection unnamed;
  // Without a name nothing is written and the path is empty.
  EXPECT_EQ(unnamed.publish(dir.path().string()), "");
}

// A file already in the directory under the collection's name (a downloaded collection of
// that name, say) stays; the new one takes the next free name, as finished downloads do.
TEST(CollectionTest, PublishNeverReplacesAFileOfTheSameName) {
  ScratchDir dir;
  const std::string there = dir.path().string() + "/summer";
  support::writeFile(there, support::Bytes{'o', 'l', 'd'});
  Collection collection;
  collection.setName("summer");
  collection.addEntry(file("a", 1, 1));
  // The existing "summer" stays; each later publish takes the next free numeric prefix, starting
  // at 2.
  EXPECT_EQ(collection.publish(dir.path().string()), dir.path().string() + "/2_summer");
  EXPECT_EQ(collection.publish(dir.path().string()), dir.path().string() + "/3_summer");
  EXPECT_EQ(support::readFile(there), (support::Bytes{'o', 'l', 'd'}));
  size_t names = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no hidden temporary left";
    ++names;
  }
  // The old file plus the two published ones, and no leftover name starting with '.'.
  EXPECT_EQ(names, 3u);
}
