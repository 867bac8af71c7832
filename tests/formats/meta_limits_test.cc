// Tag lists and lists of tag lists under hostile input: the ceilings on the tags a record
// may hold (count and bytes) and on the items a list read keeps, and list reading in time
// linear in the input.
#include <gtest/gtest.h>

#include <string>

#include "formats/meta.h"
#include "formats_test_util.h"
#include "locked_list.h"
#include "u9min/threads/error.h"

namespace {

// A tag list of `count` nameless integer tags (8 bytes each).
Bytes intTags(uint32_t count) {
  Bytes out = bytesOf({int(count & 0xFF), int(count >> 8 & 0xFF), int(count >> 16 & 0xFF), int(count >> 24)});
  const Bytes tag = bytesOf({0x03, 0x01, 0x00, 0x6E, 7, 0, 0, 0});
  out.reserve(out.size() + size_t(count) * tag.size());
  for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

// A tag list of `count` nameless string tags of `length` bytes each.
Bytes stringTags(uint32_t count, uint16_t length) {
  Bytes out = bytesOf({int(count & 0xFF), int(count >> 8 & 0xFF), 0, 0});
  const Bytes tag = bytesOf({0x02, 0x01, 0x00, 0x6E, length & 0xFF, length >> 8}) + Bytes(length, 'x');
  for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TEST(MetaCeilings, TagListsPastTheirCeilingsAreRefused) {
  struct Row {
    const char* name;
    bool disk;
    size_t held_before;  // tags the record holds before a network read (which appends)
    Bytes bytes;
    bool accepted;
  };
  const Row rows[] = {
      {"network: tags at the ceiling", false, 0, intTags(Meta::kMaxNetworkTags), true},
      {"network: one tag past it", false, 0, intTags(Meta::kMaxNetworkTags + 1), false},
      {"network: a count of 2^32 - 1", false, 0, bytesOf({0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"network: appended past the ceiling", false, 100, intTags(Meta::kMaxNetworkTags - 99), false},
      {"network: strings past the byte ceiling", false, 0, stringTags(3, 60000), false},
      {"network: strings under the byte ceiling", false, 0, stringTags(2, 60000), true},
      {"disk: tags at the ceiling", true, 0, intTags(Meta::kMaxDiskTags), true},
      {"disk: one tag past it", true, 0, intTags(Meta::kMaxDiskTags + 1), false},
      {"disk: strings past the byte ceiling", true, 0, stringTags(130, 65000), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meta meta;
    for (size_t i = 0; i < row.held_before; ++i) meta.appendTag(MetaTag::makeTag(TAG_INT, nullptr, nullptr));
    ByteReader reader(row.bytes);
    LogCapture log;
    const bool read = row.disk ? meta.fromDisk(reader.stream()) : meta.fromNetwork(reader.stream());
    EXPECT_EQ(read, row.accepted);
    if (!row.accepted) {
      const char* line = row.disk ? "ERROR: Meta::fromDisk()\n" : "ERROR: Meta::fromNetwork()\n";
      EXPECT_EQ(log.text(), std::string("tag list past its ceiling\n") + line);
    }
    // Never more held than the ceiling and one tag beyond it (the one that crossed it).
    const size_t most = row.disk ? Meta::kMaxDiskTags : Meta::kMaxNetworkTags;
    EXPECT_LE(meta.tagCount(), std::max(most, row.held_before + 3));
  }
}

TEST(MetaCeilings, ABlobAnnouncingMoreThanItsCeilingAllocatesNothing) {
  // The stream knows no size (like a socket), so only the ceiling stops the read.
  const uint32_t count = MetaTagBlob::kMaxReadBytes + 1;
  Bytes tag = bytesOf({0x07, 0x01, 0x00, 0x6E, int(count & 0xFF), int(count >> 8 & 0xFF),
                       int(count >> 16 & 0xFF), int(count >> 24)}) +
              Bytes(16, 0xAB);
  ByteReader reader(tag);
  struct Sizeless : u9_stream {
    explicit Sizeless(u9_stream& in) : in(in) {}
    uint32_t read(void* b, uint32_t n) override { return in.read(b, n); }
    uint32_t write(const void*, uint32_t) override { return 0; }
    u9_stream& in;
  } sizeless(reader.stream());
  std::string error;
  try {
    MetaTag::tagFromBytes(sizeless);
  } catch (const u9_err& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "blob too long");
  EXPECT_EQ(reader.position(), 1u + 3 + 4) << "nothing of the announced bytes was read";
}

// An item of the smallest form: an empty tag list.
Bytes emptyItems(uint32_t count) {
  Bytes out = bytesOf({int(count & 0xFF), int(count >> 8 & 0xFF), int(count >> 16 & 0xFF), int(count >> 24)});
  out.resize(4 + size_t(count) * 4, 0);
  return out;
}

TEST(MetaListCeilings, ReadsKeepAtMostTheCeilingAndCountTheRest) {
  struct Row {
    const char* name;
    size_t ceiling;  // 0: none
    Bytes bytes;
    bool read;
    size_t kept;
    size_t dropped;
  };
  const Row rows[] = {
      {"no ceiling", 0, emptyItems(1000), true, 1000, 0},
      {"under the ceiling", 5000, emptyItems(10), true, 10, 0},
      {"640,000 empty records", 5000, emptyItems(640000), true, 5000, 635000},
      {"a damaged item past the ceiling still fails the read", 2,
       bytesOf({4, 0, 0, 0}) + Bytes(12, 0) + bytesOf({1, 0, 0, 0, 0x09, 0x01, 0x00, 0x6E}), false, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MetaList list;
    list.setReadCeiling(row.ceiling);
    ByteReader reader(row.bytes);
    LogCapture log;
    EXPECT_EQ(list.fromNetwork(reader.stream()), row.read);
    EXPECT_EQ(countOf(list), row.kept);
    EXPECT_EQ(list.droppedOnRead(), row.dropped);
    const std::string line = "MetaList: items past the ceiling of " + std::to_string(row.ceiling) + " dropped\n";
    EXPECT_EQ(log.text().find(line) != std::string::npos, row.dropped != 0);
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "one line per read";
  }
}

TEST(MetaListCeilings, TakeAllHandsOverEveryItemInOrder) {
  MetaList list;
  ByteReader reader(emptyItems(3));
  ASSERT_TRUE(list.fromNetwork(reader.stream()));
  const Meta* second = itemAt(list, 1);
  std::vector<std::unique_ptr<Meta>> taken = takeAllOf(list);
  EXPECT_EQ(countOf(list), 0u);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[1].get(), second);
}

}  // namespace
