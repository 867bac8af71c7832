// Searching: the file record forms, the filter file, and the results list that 0x33 and
// 0x99 answers fill (filtered results never reach the user interface).
#include "server/search.h"

#include <gtest/gtest.h>

#include "server/server_events.h"
#include "server_test_util.h"

namespace {

using namespace server_test;

Bytes nameTag(const std::string& name) {
  return cat({bytesOf({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name)});
}
Bytes sizeTag(uint32_t v) {
  return bytesOf({0x03, 0x01, 0x00, 0x02, int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

std::unique_ptr<FileRecord> file(const std::string& name, uint8_t hash_byte) {
  auto record = std::make_unique<FileRecord>();
  MD4Hash hash;
  hash.bytes[0] = hash_byte;
  record->setHash(hash);
  record->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record->setOrAddSpecialInt(SPECIAL_SIZE, 1000);
  return record;
}

TEST(FileRecordBytes, NetworkFormWritesZeroIdAndPort) {
  auto record = file("a.mp3", 0xAB);
  u9_memory_stream out;
  ASSERT_TRUE(record->toNetwork(out));
  Bytes hash(16, 0);
  hash[0] = 0xAB;
  Bytes expected = cat({hash, bytesOf({0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}), nameTag("a.mp3"), sizeTag(1000)});
  EXPECT_EQ(streamBytes(out), expected);
  EXPECT_EQ(record->byteSize(), expected.size());
}

TEST(FileRecordBytes, NetworkReadDropsIdAndPort) {
  Bytes wire = cat({Bytes(16, 0x11), bytesOf({0x7F, 0, 0, 1, 0x36, 0x12, 0x01, 0, 0, 0}), nameTag("x")});
  auto in = streamOf(wire);
  FileRecord record;
  ASSERT_TRUE(record.fromNetwork(*in));
  EXPECT_EQ(record.hash().bytes[15], 0x11);
  EXPECT_EQ(record.name(), "x");
}

TEST(FileRecordBytes, DiskFormRoundTripsPartHashes) {
  auto record = file("b", 1);
  record->setModified(0x01020304);
  record->partHashes().assign(2, MD4Hash());
  record->partHashes()[1].bytes[0] = 9;
  u9_memory_stream out;
  ASSERT_TRUE(record->toDisk(out));
  Bytes hash(16, 0);
  hash[0] = 1;
  Bytes part2(16, 0);
  part2[0] = 9;
  Bytes expected = cat({bytesOf({4, 3, 2, 1}), hash, bytesOf({2, 0}), Bytes(16, 0), part2,
                        bytesOf({2, 0, 0, 0}), nameTag("b"), sizeTag(1000)});
  EXPECT_EQ(streamBytes(out), expected);
  auto in = streamOf(expected);
  FileRecord back;
  ASSERT_TRUE(back.fromDisk(*in));
  EXPECT_EQ(back.modified(), 0x01020304u);
  ASSERT_EQ(back.partHashes().size(), 2u);
  EXPECT_EQ(back.partHashes()[1].bytes[0], 9);
}

TEST(FileRecordBytes, PartCountBeyondTheBytesIsRefused) {
  Bytes disk = cat({bytesOf({0, 0, 0, 0}), Bytes(16, 0), bytesOf({0xFF, 0xFF}), Bytes(20, 0)});
  auto in = streamOf(disk);
  FileRecord record;
  EXPECT_FALSE(record.fromDisk(*in));
  EXPECT_TRUE(record.partHashes().empty());
}

class FilterTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  SearchFilter filter;
};

TEST_F(FilterTest, LoadsNonEmptyLinesInLowerCase) {
  writeFile(dir.file("filters.txt"), text("Foo\r\n\r\n\nBar Baz\nlast"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_EQ(filter.words(), (std::vector<std::string>{"foo", "bar baz", "last"}));
  EXPECT_EQ(filter.text(), "foo\r\nbar baz\r\nlast\r\n");
}

TEST_F(FilterTest, LongLinesAreReadInPieces) {
  writeFile(dir.file("filters.txt"), text(std::string(300, 'a') + "\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_EQ(filter.words(), (std::vector<std::string>{std::string(255, 'a'), std::string(45, 'a')}));
}

TEST_F(FilterTest, MissingFileEmptiesTheFilter) {
  writeFile(dir.file("filters.txt"), text("foo\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_FALSE(filter.load(dir.file("absent.txt")));
  EXPECT_EQ(filter.wordCount(), 0u);
  EXPECT_FALSE(filter.matches(*file("foo", 1)));
}

TEST_F(FilterTest, MatchesAnyStringTagInAnyCase) {
  writeFile(dir.file("filters.txt"), text("spam\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_TRUE(filter.matches(*file("Some SPAM Song", 1)));
  auto other = file("clean", 2);
  EXPECT_FALSE(filter.matches(*other));
  other->setOrAddTag("Artist", "Spammers", TAG_STRING);
  EXPECT_TRUE(filter.matches(*other));
}

TEST_F(FilterTest, SaveWritesTheTextToTheRememberedPath) {
  writeFile(dir.file("filters.txt"), text("a\n"));
  filter.load(dir.file("filters.txt"));
  ASSERT_TRUE(filter.save("x\r\ny\r\n"));
  EXPECT_EQ(readFile(dir.file("filters.txt")), text("x\r\ny\r\n"));
}

// Records what the results tell the user interface.
struct ResultEvents : ServerEvents {
  void fileResults(size_t first, size_t count, bool more) override {
    calls.push_back({first, count, more});
  }
  void clientResults(size_t count) override { clients = count; }
  struct Call {
    size_t first, count;
    bool more;
  };
  std::vector<Call> calls;
  size_t clients = 0;
};

class ResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.file("filters.txt"), text("spam\n"));
    results.filter().load(dir.file("filters.txt"));
    results.setEvents(&events);
    // Recorded as the event code that carries each request: 5/6 send, 8/9 extend.
    results.setPoster([this](std::shared_ptr<Search> search, bool users, bool extend) {
      uint32_t code = extend ? (users ? 9 : 8) : (users ? 6 : 5);
      posted.push_back({code, search});
    });
  }
  ScratchDir dir;
  ResultEvents events;
  SearchResults results;
  std::vector<std::pair<uint32_t, std::shared_ptr<Search>>> posted;
};

TEST_F(ResultsTest, ResultListIsFilteredAndAppended) {
  FileRecordList list;
  list.append(file("good one", 1));
  list.append(file("SPAM here", 2));
  list.append(file("good two", 3));
  results.onResultList(list, true);
  ASSERT_EQ(results.fileCount(), 2u);
  EXPECT_EQ(results.fileAt(0)->name(), "good one");
  EXPECT_EQ(results.fileAt(1)->name(), "good two");
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(events.calls[0].first, 0u);
  EXPECT_EQ(events.calls[0].count, 2u);
  EXPECT_TRUE(events.calls[0].more);
  EXPECT_TRUE(results.lastWasFileList());
}

TEST_F(ResultsTest, FilteredSingleResultNeverReachesTheInterface) {
  results.onSingleResult(file("more spam", 1));
  EXPECT_TRUE(events.calls.empty());
  results.onSingleResult(file("fine", 2));
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(results.fileCount(), 1u);
}

TEST_F(ResultsTest, ClientListReplacesClientResults) {
  ClientRecordList list;
  list.append(std::make_unique<ClientRecord>());
  results.onClientList(list);
  EXPECT_EQ(events.clients, 1u);
  EXPECT_FALSE(results.lastWasFileList());
}

TEST_F(ResultsTest, StartAndExtendPostTheirEvents) {
  EXPECT_FALSE(results.extendSearch());
  auto search = std::make_shared<Search>(std::make_unique<SN_String>("abc"));
  results.startSearch(search, false);
  EXPECT_TRUE(results.extendSearch());
  auto users = std::make_shared<Search>(std::make_unique<SN_String>("bob"));
  results.startSearch(users, true);
  EXPECT_TRUE(results.extendSearch());
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].first, 5u);
  EXPECT_EQ(posted[1].first, 8u);
  EXPECT_EQ(posted[1].second, search);
  EXPECT_EQ(posted[2].first, 6u);
  EXPECT_EQ(posted[3].first, 9u);
  EXPECT_EQ(results.current(), users);
}

}  // namespace
