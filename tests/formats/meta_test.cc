/*
 * Checks how a Meta, an ordered list of typed tags, and a MetaList of Meta items turn into bytes
 * and back, how tags are set, found, replaced and removed, and how read and write failures are
 * logged. A Meta has one byte form, a tag count followed by its tags. A MetaList writes a leading
 * 0x0E byte before its count on disk and only the count on the network. Lists make their items
 * through newItem, copy and append deep copies, search under a compare node, and save to a file
 * through a temporary that never outlives the call. Failure tests compare the exact log text, so
 * the inner error lines come before the outer ones.
 */
#include "formats/meta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/search_expr.h"
#include "formats_test_util.h"
#include "locked_list.h"
#include "pattern_file.h"
#include "u9min/memory/bool_array.h"

namespace {

// Wire names of well-known tags, so that getInt and getString can find those tags by name just as
// they find named tags.
const char* kSize = MetaTag::wireName(SPECIAL_SIZE);
const char* kName = MetaTag::wireName(SPECIAL_NAME);

// An item of one byte-exact shape: tag count 1, the nameless integer tag `value`.
Bytes intItem(uint8_t value) { return bytesOf({1, 0, 0, 0, 0x03, 0x01, 0x00, 0x6E, value, 0, 0, 0}); }
// A tag of unknown type 9: the reader stops there.
const Bytes kBadTag = bytesOf({0x09, 0x01, 0x00, 0x6E});

// A null name gives the nameless integer tag, whose bytes are the same as intItem's; the list
// tests depend on this.
std::unique_ptr<Meta> metaWithInt(const char* name, uint32_t value) {
  auto meta = std::make_unique<Meta>();
  meta->setOrAddTag(name, &value, TAG_INT);
  return meta;
}

// An empty Meta is only its four-byte zero count. A MetaList adds 0x0E in front on disk but not on
// the network, and byteSize gives the network size, 4, not the 5 disk bytes.
TEST(MetaBytes, EmptyForms) {
  Meta meta;
  u9_memory_stream out;
  EXPECT_TRUE(meta.toDisk(out));
  EXPECT_EQ(written(out), bytesOf({0, 0, 0, 0}));
  EXPECT_EQ(meta.byteSize(), 4u);

  MetaList list;
  u9_memory_stream disk;
  EXPECT_TRUE(list.toDisk(disk));
  EXPECT_EQ(written(disk), bytesOf({0x0E, 0, 0, 0, 0}));
  u9_memory_stream net;
  EXPECT_TRUE(list.toNetwork(net));
  EXPECT_EQ(written(net), bytesOf({0, 0, 0, 0}));
  EXPECT_EQ(list.byteSize(), 4u);
}

// Expected bytes: count 2, then the size tag with 1000 as 0xE8 0x03 0 0 in little-endian order,
// then a name of length 6 "Artist" and a value of length 3 "abc". byteSize must match the written
// length exactly.
TEST(MetaBytes, TagsInInsertionOrder) {
  Meta meta;
  // The cast turns the literal into a temporary whose address is valid until the end of the full
  // expression, which is long enough for the call.
  meta.setOrAddSpecial(SPECIAL_SIZE, &(const uint32_t&)1000u);
  meta.setOrAddTag("Artist", "abc", TAG_STRING);
  const Bytes expected = bytesOf({2, 0, 0, 0}) + bytesOf({0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00}) +
                         bytesOf({0x02, 0x06, 0x00}) + textBytes("Artist") + bytesOf({0x03, 0x00}) + textBytes("abc");
  u9_memory_stream out;
  EXPECT_TRUE(meta.toNetwork(out));
  EXPECT_EQ(written(out), expected);
  EXPECT_EQ(meta.byteSize(), expected.size());

  Meta back;
  ByteReader reader(expected);
  // Bytes written by toNetwork are read with fromDisk, because a single Meta has one form in both
  // directions.
  ASSERT_TRUE(back.fromDisk(reader.stream()));
  ASSERT_EQ(back.tagCount(), 2u);
  EXPECT_EQ(back.getInt(kSize), 1000u);
  EXPECT_EQ(back.tags()[1]->name().str(), "Artist");
}

TEST(MetaOps, BuildQueryAndChange) {
  Meta meta;
  meta.setOrAddSpecial(SPECIAL_NAME, "name");
  const uint32_t thousand = 1000;
  meta.setOrAddSpecial(SPECIAL_SIZE, &thousand);
  meta.setOrAddTag("New Tag", "tagValue", TAG_STRING);
  const uint32_t two_thousand = 2000;
  meta.setOrAddTag("New Tag2", &two_thousand, TAG_INT);
  EXPECT_EQ(meta.tagCount(), 4u);
  EXPECT_EQ(meta.getInt("New Tag2"), 2000u);
  EXPECT_EQ(meta.getInt(kSize), 1000u);

  // Setting a well-known tag that already exists changes its value and adds no tag, so the count
  // stays at 4.
  meta.setOrAddSpecial(SPECIAL_NAME, "newName");
  const uint32_t three_thousand = 3000;
  // setTag only changes a tag that exists and reports whether it found one; for the removed "Blue"
  // below it returns false.
  EXPECT_TRUE(meta.setTag("New Tag2", &three_thousand));
  EXPECT_EQ(meta.tagCount(), 4u);
  EXPECT_EQ(meta.getInt("New Tag2"), 3000u);
  char text[64];
  meta.getString(kName, text, sizeof text);
  EXPECT_STREQ(text, "newName");

  meta.setOrAddTag("Blue", "BlueVal", TAG_STRING);
  EXPECT_EQ(meta.tagCount(), 5u);

  // addTag refuses a name that is already present, even when the requested type is different.
  EXPECT_FALSE(meta.addTag("Blue", TAG_INT));
  EXPECT_EQ(meta.tagCount(), 5u);
  meta.removeTag("missing");
  EXPECT_EQ(meta.tagCount(), 5u);
  meta.removeTag("Blue");
  EXPECT_EQ(meta.tagCount(), 4u);
  EXPECT_FALSE(meta.setTag("Blue", "x"));

  // Lookups of an absent name give defaults (an empty string, 0, 0.0f, null) and not errors.
  meta.getString("absent", text, sizeof text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(meta.getInt("absent"), 0u);
  EXPECT_EQ(meta.getFloat("absent"), 0.0f);
  EXPECT_EQ(meta.valueOf("absent"), nullptr);
  EXPECT_STREQ(static_cast<const char*>(meta.valueOf("New Tag")), "tagValue");
  EXPECT_EQ(meta.findTag("new tag"), nullptr) << "names compare case-sensitively";
}

// A file or a peer may hold a well-known or named tag under another type than the one the
// client sets it with (a "Name" that is a number, a "ping" that is a blob). Setting it must
// not hand the tag a value of the wrong kind (a string read as a blob's count and pointer,
// a 4-byte integer read as a 16-byte hash): the tag is replaced in place by one of the type
// set, and the list keeps its length and order.
TEST(MetaOps, SettingATagHeldUnderAnotherTypeReplacesIt) {
  // Chooses the setter under test: the string setter for the name, the integer setter for ping, or
  // the general setTag path for a named tag.
  enum class Set { name, ping, users };
  struct Row {
    const char* name;
    Bytes held;  // one tag as read from a file, before a string tag "Artist" = "abc"
    Set set;
  };
  const Row rows[] = {
      {"name held as a float (known.met found by fuzzing)", bytesOf({0x04, 0x01, 0x00, 0x01, 0xDB, 0, 0, 0x0E}),
       Set::name},
      {"name held as a blob", bytesOf({0x07, 0x01, 0x00, 0x01, 2, 0, 0, 0, 0xAA, 0xBB}), Set::name},
      {"name held as a hash", bytesOf({0x01, 0x01, 0x00, 0x01}) + Bytes(16, 0x11), Set::name},
      {"name held as a bit array", bytesOf({0x06, 0x01, 0x00, 0x01, 9, 0, 0xFF, 0x01}), Set::name},
      {"ping held as a blob", bytesOf({0x07, 0x01, 0x00, 0x0C, 1, 0, 0, 0, 0x5A}), Set::ping},
      {"ping held as a string", bytesOf({0x02, 0x01, 0x00, 0x0C, 2, 0, 'h', 'i'}), Set::ping},
      {"named tag held as a hash", bytesOf({0x01, 0x05, 0x00}) + textBytes("users") + Bytes(16, 0x22), Set::users},
  };
  const Bytes artist = bytesOf({0x02, 0x06, 0x00}) + textBytes("Artist") + bytesOf({0x03, 0x00}) + textBytes("abc");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meta meta;
    // Count 2: the held tag first, then "Artist", so the test can see whether the held tag kept
    // its position.
    ByteReader reader(bytesOf({2, 0, 0, 0}) + row.held + artist);
    ASSERT_TRUE(meta.fromDisk(reader.stream()));
    const uint32_t number = 0x00C0FFEE;
    switch (row.set) {
      case Set::name:
        meta.setOrAddSpecialString(SPECIAL_NAME, "x");
        break;
      case Set::ping:
        meta.setOrAddSpecialInt(SPECIAL_PING, number);
        break;
      case Set::users:
        meta.setOrAddTag("users", &number, TAG_INT);
        break;
    }
    // The count stays at 2 and "Artist" stays second, so the tag was replaced in its place and not
    // appended.
    ASSERT_EQ(meta.tagCount(), 2u);
    EXPECT_EQ(meta.tags()[1]->name().str(), "Artist");
    const MetaTag& set = *meta.tags()[0];
    if (row.set == Set::name) {
      ASSERT_EQ(set.type(), TAG_STRING);
      EXPECT_EQ(set.specialId(), SPECIAL_NAME);
      char text[8];
      meta.getString(kName, text, sizeof text);
      EXPECT_STREQ(text, "x");
    } else {
      ASSERT_EQ(set.type(), TAG_INT);
      EXPECT_EQ(meta.getInt(row.set == Set::ping ? MetaTag::wireName(SPECIAL_PING) : "users"), number);
    }
    // Set again: the tag now has the type, and only its value changes.
    meta.setOrAddSpecialString(SPECIAL_NAME, "y");
    meta.setOrAddSpecialInt(SPECIAL_PING, 7);
    // Trace: in the name rows, "y" replaces the name in place and ping is added, giving 3. In the
    // ping rows, the name is added and 7 replaces ping, giving 3. In the users row, both are
    // added, giving 4.
    EXPECT_EQ(meta.tagCount(), row.set == Set::users ? 4u : 3u);
  }
}

// copyFrom drops the target's "old" tag, which is why the bytes match the source exactly. It also
// makes new tags (the pointers differ) that keep their well-known id.
TEST(MetaOps, CopyFromClonesInOrder) {
  Meta source;
  source.setOrAddTag("a", "1", TAG_STRING);
  source.setOrAddSpecial(SPECIAL_PING, &(const uint32_t&)7u);
  Meta copy;
  copy.setOrAddTag("old", "x", TAG_STRING);
  copy.copyFrom(source);
  u9_memory_stream a, b;
  source.toDisk(a);
  copy.toDisk(b);
  EXPECT_EQ(written(a), written(b));
  EXPECT_NE(copy.findTag("a"), source.findTag("a"));
  EXPECT_EQ(copy.findSpecial(SPECIAL_PING)->specialId(), SPECIAL_PING);
}

// fromNetwork adds to the tags already held (1 + 1 = 2); fromDisk clears them first, leaving only
// the 1 tag it read.
TEST(MetaRead, DiskReplacesNetworkAppends) {
  const Bytes one = intItem(5);
  Meta meta;
  meta.setOrAddTag("kept?", "x", TAG_STRING);
  ByteReader net(one);
  ASSERT_TRUE(meta.fromNetwork(net.stream()));
  EXPECT_EQ(meta.tagCount(), 2u);
  ByteReader disk(one);
  ASSERT_TRUE(meta.fromDisk(disk.stream()));
  EXPECT_EQ(meta.tagCount(), 1u);
}

// On each failure the call returns false and keeps the tags read before the bad one. A short read
// or a cut count logs nothing. An unknown type logs three lines, innermost first.
TEST(MetaRead, FailuresAreLoggedAndKeepEarlierTags) {
  struct Row {
    const char* name;
    bool disk;
    Bytes bytes;
    size_t tags_kept;
    const char* log;
  };
  const Bytes good_tag = bytesOf({0x03, 0x01, 0x00, 0x6E, 5, 0, 0, 0});
  const Row rows[] = {
      {"bad type on disk", true, bytesOf({2, 0, 0, 0}) + good_tag + kBadTag, 1,
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromDisk()\n"},
      {"bad type on network", false, bytesOf({2, 0, 0, 0}) + good_tag + kBadTag, 1,
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromNetwork()\n"},
      {"short read", true, bytesOf({2, 0, 0, 0}) + good_tag + bytesOf({0x03, 0x01}), 1, ""},
      {"huge count, no bytes", true, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}), 0,
       "tag list past its ceiling\nERROR: Meta::fromDisk()\n"},
      {"count cut", true, bytesOf({0x01, 0x00}), 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meta meta;
    ByteReader reader(row.bytes);
    LogCapture log;
    // The same bytes are fed in both directions; only the last log line, which names the entry
    // point, differs.
    EXPECT_FALSE(row.disk ? meta.fromDisk(reader.stream()) : meta.fromNetwork(reader.stream()));
    EXPECT_EQ(meta.tagCount(), row.tags_kept);
    EXPECT_EQ(log.text(), row.log);
  }
}

// Output is one "name: value" line per tag in insertion order, with the size tag shown as "Size".
TEST(MetaPrint, OneLinePerTag) {
  Meta meta;
  meta.setOrAddSpecial(SPECIAL_SIZE, &(const uint32_t&)42u);
  meta.setOrAddTag("Artist", "Some Band", TAG_STRING);
  LogCapture log;
  meta.print();
  EXPECT_EQ(log.text(), "Size: 42\nArtist: Some Band\n");
}

TEST(MetaListBytes, DiskAndNetworkForms) {
  MetaList list;
  appendTo(list, metaWithInt(nullptr, 5));
  appendTo(list, metaWithInt(nullptr, 6));
  u9_memory_stream disk;
  ASSERT_TRUE(list.toDisk(disk));
  // Disk form: 0x0E, count 2, then each item. Network form: the same without the 0x0E. byteSize is
  // the network size, 4 + 2 × 12 = 28, since each intItem is 12 bytes.
  EXPECT_EQ(written(disk), bytesOf({0x0E, 2, 0, 0, 0}) + intItem(5) + intItem(6));
  u9_memory_stream net;
  ASSERT_TRUE(list.toNetwork(net));
  EXPECT_EQ(written(net), bytesOf({2, 0, 0, 0}) + intItem(5) + intItem(6));
  EXPECT_EQ(list.byteSize(), 4u + 2 * 12);

  MetaList back;
  ByteReader reader(written(disk));
  ASSERT_TRUE(back.fromDisk(reader.stream()));
  ASSERT_EQ(countOf(back), 2u);
  EXPECT_EQ(itemAt(back, 1)->getInt(nullptr), 6u) << "a nameless tag is found by a null name";
}

// The list logs "meta #:" with the announced count and "n=" with the items kept, after the inner
// Meta's own lines. A count of 0xFFFFFFFF prints as -1. A wrong leading byte or an empty stream
// fails without any log.
TEST(MetaListRead, FailuresAreLoggedAndKeepEarlierItems) {
  const Bytes bad_item = bytesOf({1, 0, 0, 0}) + kBadTag;
  struct Row {
    const char* name;
    bool disk;
    Bytes bytes;
    size_t items_kept;
    const char* log;
  };
  const Row rows[] = {
      {"bad second item on disk", true, bytesOf({0x0E, 3, 0, 0, 0}) + intItem(1) + bad_item, 1,
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromDisk()\n"
       "meta #:3, n=1\nERROR: MetaList::fromDisk()\n"},
      {"bad second item on network", false, bytesOf({3, 0, 0, 0}) + intItem(1) + bad_item, 1,
       "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\nERROR: Meta::fromNetwork()\n"
       "meta #:3, n=1\nERROR: MetaList::fromNetwork()\n"},
      {"item cut short", false, bytesOf({2, 0, 0, 0}) + intItem(1) + bytesOf({1, 0, 0, 0, 0x03}), 1,
       "meta #:2, n=1\nERROR: MetaList::fromNetwork()\n"},
      {"wrong leading byte", true, bytesOf({0x0F, 1, 0, 0, 0}) + intItem(1), 0, ""},
      {"empty stream", true, Bytes{}, 0, ""},
      {"huge count", true, bytesOf({0x0E, 0xFF, 0xFF, 0xFF, 0xFF}), 0,
       "meta #:-1, n=0\nERROR: MetaList::fromDisk()\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MetaList list;
    ByteReader reader(row.bytes);
    LogCapture log;
    EXPECT_FALSE(row.disk ? list.fromDisk(reader.stream()) : list.fromNetwork(reader.stream()));
    EXPECT_EQ(countOf(list), row.items_kept);
    EXPECT_EQ(log.text(), row.log);
  }
}

// A list of a record type of its own, as the lists of other subsystems are.
class Record : public Meta {};
// newItem is the factory that fromDisk and copyFrom use for every item, so a subclass list holds
// items of its own record type.
class RecordList : public MetaList {
 public:
  std::unique_ptr<Meta> newItem() const override { return std::make_unique<Record>(); }
};

TEST(MetaListRead, ItemsComeFromNewItem) {
  RecordList list;
  ByteReader reader(bytesOf({0x0E, 1, 0, 0, 0}) + intItem(3));
  ASSERT_TRUE(list.fromDisk(reader.stream()));
  EXPECT_NE(dynamic_cast<Record*>(itemAt(list, 0)), nullptr);

  RecordList copy;
  copy.copyFrom(list);
  EXPECT_NE(dynamic_cast<Record*>(itemAt(copy, 0)), nullptr);
}

// Bit count: 70000 bits do not fit the 16-bit count. The bad item makes toNetwork return false and
// log its errors, but the list goes on, so the last item's 12 bytes still end the output.
TEST(SaveList, FailedItemIsReportedAndTheRestWritten) {
  MetaList list;
  appendTo(list, metaWithInt(nullptr, 1));
  auto broken = std::make_unique<Meta>();
  BoolArray too_many(70000);  // more bits than a 16-bit count can say
  broken->appendTag(MetaTag::makeTag(TAG_BOOL_ARRAY, "b", &too_many));
  appendTo(list, std::move(broken));
  appendTo(list, metaWithInt(nullptr, 3));

  u9_memory_stream out;
  LogCapture log;
  EXPECT_FALSE(list.toNetwork(out));
  EXPECT_EQ(log.text(),
            "**U9 error in MetaTag::toBytes()\nERROR: Serializable::saveList()\nERROR: Serializable::saveList()\n");
  const Bytes bytes = written(out);
  const Bytes tail = intItem(3);
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - tail.size())) << "the next item is still written";
}

// save writes the disk form: 0x0E, list count 1, item count 1, then an integer tag named "ping"
// (name length 4) with the value 12. The ".tmp" file it writes through must be gone afterwards.
TEST(MetaListFile, SaveAndLoad) {
  support::ScratchDir dir;
  const std::string path = dir.file("server.met");
  MetaList list;
  appendTo(list, metaWithInt("ping", 12));
  ASSERT_TRUE(list.save(path.c_str()));
  std::ifstream in(path, std::ios::binary);
  const Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, bytesOf({0x0E, 1, 0, 0, 0, 1, 0, 0, 0, 0x03, 0x04, 0x00, 'p', 'i', 'n', 'g', 12, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  MetaList back;
  ASSERT_TRUE(back.load(path.c_str()));
  EXPECT_EQ(itemAt(back, 0)->getInt("ping"), 12u);
  // load fails for a missing file; save fails when the directory does not exist.
  EXPECT_FALSE(back.load(dir.file("absent.met").c_str()));
  EXPECT_FALSE(list.save(dir.file("no/such/dir.met").c_str()));
}

// A save that fails leaves the earlier file with the same size and still loadable, and leaves no
// ".tmp" behind.
TEST(MetaListFile, FailedSaveKeepsTheOldFile) {
  support::ScratchDir dir;
  const std::string path = dir.file("known.met");
  MetaList good;
  appendTo(good, metaWithInt("a", 1));
  ASSERT_TRUE(good.save(path.c_str()));
  const auto before = std::filesystem::file_size(path);

  MetaList bad;
  auto broken = std::make_unique<Meta>();
  BoolArray too_many(70000);
  broken->appendTag(MetaTag::makeTag(TAG_BOOL_ARRAY, "b", &too_many));
  appendTo(bad, std::move(broken));
  LogCapture log;
  EXPECT_FALSE(bad.save(path.c_str()));
  EXPECT_EQ(std::filesystem::file_size(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  MetaList back;
  ASSERT_TRUE(back.load(path.c_str()));
  EXPECT_EQ(itemAt(back, 0)->getInt("a"), 1u);
}

TEST(MetaListOps, CopyAppendSearchPrint) {
  MetaList list;
  for (uint32_t size : {10u, 2000u, 3000u, 5u}) {
    auto item = std::make_unique<Meta>();
    item->setOrAddSpecial(SPECIAL_SIZE, &size);
    appendTo(list, std::move(item));
  }
  MetaList copy;
  appendTo(copy, metaWithInt("old", 1));
  // copyFrom replaces the target's "old" item, giving 4 and not 5. appendAll then adds copies,
  // giving 8, and the pointers differ from the source's items.
  copy.copyFrom(list);
  ASSERT_EQ(countOf(copy), 4u);
  EXPECT_EQ(itemAt(copy, 2)->getInt(kSize), 3000u);
  copy.appendAll(list);
  EXPECT_EQ(countOf(copy), 8u);
  EXPECT_NE(itemAt(copy, 4), itemAt(list, 0));

  // Matches items whose size is above 1000, which are 2000 and 3000 here, in list order. The third
  // argument of search caps the number of hits: 10 finds both, 1 finds one.
  Search big(std::make_unique<SN_IntTagCompare>(1000, kSize, COMPARE_GREATER));
  std::vector<Meta*> found;
  list.search(big, found, 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], itemAt(list, 1));
  EXPECT_EQ(found[1], itemAt(list, 2));
  found.clear();
  list.search(big, found, 1);
  EXPECT_EQ(found.size(), 1u);

  MetaList small;
  appendTo(small, metaWithInt("x", 4));
  LogCapture log;
  small.print();
  // print starts with a blank line and a "Meta (index)" header before the tag lines.
  EXPECT_EQ(log.text(), "\nMeta (0)x: 4\n");

  std::unique_ptr<Meta> removed;
  {
    // The lock is held because at, remove and count are called on the list directly. remove hands
    // the item back to the caller and returns null for a pointer the list no longer holds.
    u9_lock_guard hold(list.lock());
    removed = list.remove(list.at(0));
    EXPECT_NE(removed, nullptr);
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(list.remove(removed.get()), nullptr);
  }
}

// The list's lock is not re-entrant: appending a list to itself takes it once, and copies
// each item once (a hang here is a second hold of the lock).
TEST(MetaListOps, AppendToItselfCopiesOnce) {
  // appendAll on the list itself copies the two items that were there at the start, giving 4 and
  // not an endless loop; copyFrom onto itself keeps 4.
  MetaList list;
  appendTo(list, metaWithInt("a", 1));
  appendTo(list, metaWithInt("b", 2));
  list.appendAll(list);
  ASSERT_EQ(countOf(list), 4u);
  EXPECT_EQ(itemAt(list, 2)->getInt("a"), 1u);
  EXPECT_EQ(itemAt(list, 3)->getInt("b"), 2u);
  EXPECT_NE(itemAt(list, 2), itemAt(list, 0)) << "a copy, not the same item";
  list.copyFrom(list);
  EXPECT_EQ(countOf(list), 4u) << "copying a list onto itself changes nothing";
}

}  // namespace
