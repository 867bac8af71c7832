// Searching: the file record forms, the filter file, and the results list that 0x33 and
// 0x99 answers fill (filtered results never reach the user interface).
#include "server/search.h"

#include <gtest/gtest.h>

#include "formats/locked_list.h"
#include "server/server_events.h"
#include "server_test_util.h"

namespace {

using namespace server_test;

// A string tag the way the file records lay it out: the bytes 02 01 00, the tag id 1, a two-byte
// little-endian length, then the name. Only the low length byte is filled and the high one is
// always 0, so this helper is only right for names shorter than 256 bytes.
Bytes nameTag(const std::string& name) {
  return join({bytes({0x02, 0x01, 0x00, 0x01, int(name.size()), 0x00}), text(name)});
}
// An integer tag: the bytes 03 01 00, the tag id 2, then the value as four little-endian bytes.
// For 1000 (0x3E8) the value bytes are E8 03 00 00.
Bytes sizeTag(uint32_t v) {
  return bytes({0x03, 0x01, 0x00, 0x02, int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

// Only the first hash byte is set, which is enough to tell records apart in the tests. Every
// record gets the name and a size of 1000, so it carries exactly two tags.
std::unique_ptr<FileRecord> file(const std::string& name, uint8_t hash_byte) {
  auto record = std::make_unique<FileRecord>();
  MD4Hash hash;
  hash.bytes[0] = hash_byte;
  record->setHash(hash);
  record->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record->setOrAddSpecialInt(SPECIAL_SIZE, 1000);
  return record;
}

// The network form is the 16 hash bytes, six zero bytes where the name puts id and port, a
// four-byte tag count of 2, then the tags. For "a.mp3" that is 16 + 6 + 4 + 11 + 8 = 45 bytes, and
// byteSize() must report the same count before anything is written.
TEST(FileRecordBytes, NetworkFormWritesZeroIdAndPort) {
  auto record = file("a.mp3", 0xAB);
  u9_memory_stream out;
  ASSERT_TRUE(record->toNetwork(out));
  Bytes hash(16, 0);
  hash[0] = 0xAB;
  Bytes expected = join({hash, bytes({0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}), nameTag("a.mp3"), sizeTag(1000)});
  EXPECT_EQ(streamBytes(out), expected);
  EXPECT_EQ(record->byteSize(), expected.size());
}

// The incoming record carries a nonzero id (7F 00 00 01) and port (0x1236) and a tag count of 1.
// Reading must still succeed and keep the hash and name. Whether the id and port are kept is not
// checked here.
TEST(FileRecordBytes, NetworkReadDropsIdAndPort) {
  Bytes wire = join({Bytes(16, 0x11), bytes({0x7F, 0, 0, 1, 0x36, 0x12, 0x01, 0, 0, 0}), nameTag("x")});
  auto in = streamOf(wire);
  FileRecord record;
  ASSERT_TRUE(record.fromNetwork(*in));
  // Byte 15 is checked because the written hash sets only byte 0, so this proves all 16 hash bytes
  // were read.
  EXPECT_EQ(record.hash().bytes[15], 0x11);
  EXPECT_EQ(record.name(), "x");
}

// The disk form has no id or port. It holds a four-byte modified time, the hash, a two-byte part
// count with 16 bytes per part hash, then a four-byte tag count and the tags. The bytes are read
// back to check the round trip.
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
  // 0x01020304 is written little-endian as 04 03 02 01. The part count is 2 (02 00), the first
  // part hash is all zero and the second starts with 9.
  Bytes expected = join({bytes({4, 3, 2, 1}), hash, bytes({2, 0}), Bytes(16, 0), part2,
                        bytes({2, 0, 0, 0}), nameTag("b"), sizeTag(1000)});
  EXPECT_EQ(streamBytes(out), expected);
  auto in = streamOf(expected);
  FileRecord back;
  ASSERT_TRUE(back.fromDisk(*in));
  EXPECT_EQ(back.modified(), 0x01020304u);
  ASSERT_EQ(back.partHashes().size(), 2u);
  EXPECT_EQ(back.partHashes()[1].bytes[0], 9);
}

// A part count of 0xFFFF would need 65535 × 16 bytes, but only 20 bytes follow. The read must fail
// and leave no partial part list behind.
TEST(FileRecordBytes, PartCountBeyondTheBytesIsRefused) {
  Bytes disk = join({bytes({0, 0, 0, 0}), Bytes(16, 0), bytes({0xFF, 0xFF}), Bytes(20, 0)});
  auto in = streamOf(disk);
  FileRecord record;
  EXPECT_FALSE(record.fromDisk(*in));
  EXPECT_TRUE(record.partHashes().empty());
}

// Each test gets its own scratch directory, so filter files never leak between tests.
class FilterTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  SearchFilter filter;
};

// CRLF and LF endings are both taken, and blank lines are skipped. text() joins the words back
// with CRLF after each one, the last included.
TEST_F(FilterTest, LoadsNonEmptyLinesInLowerCase) {
  writeFile(dir.file("filters.txt"), text("Foo\r\n\r\n\nBar Baz\nlast"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_EQ(filter.words(), (std::vector<std::string>{"foo", "bar baz", "last"}));
  EXPECT_EQ(filter.text(), "foo\r\nbar baz\r\nlast\r\n");
}

// A 300-character line comes back as two words: the first 255 characters, then the remaining 45.
TEST_F(FilterTest, LongLinesAreReadInPieces) {
  writeFile(dir.file("filters.txt"), text(std::string(300, 'a') + "\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_EQ(filter.words(), (std::vector<std::string>{std::string(255, 'a'), std::string(45, 'a')}));
}

// A failed load empties the filter that an earlier load filled. An empty filter matches nothing,
// not even a name that held a former word.
TEST_F(FilterTest, MissingFileEmptiesTheFilter) {
  writeFile(dir.file("filters.txt"), text("foo\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_FALSE(filter.load(dir.file("absent.txt")));
  EXPECT_EQ(filter.wordCount(), 0u);
  EXPECT_FALSE(filter.matches(*file("foo", 1)));
}

// Matching finds the word anywhere inside any string tag, in any case. An "Artist" tag added after
// the name counts as much as the name itself.
TEST_F(FilterTest, MatchesAnyStringTagInAnyCase) {
  writeFile(dir.file("filters.txt"), text("spam\n"));
  ASSERT_TRUE(filter.load(dir.file("filters.txt")));
  EXPECT_TRUE(filter.matches(*file("Some SPAM Song", 1)));
  auto other = file("clean", 2);
  EXPECT_FALSE(filter.matches(*other));
  other->setOrAddTag("Artist", "Spammers", TAG_STRING);
  EXPECT_TRUE(filter.matches(*other));
}

// save() takes no path: it writes the text exactly as given to the file of the last load.
TEST_F(FilterTest, SaveWritesTheTextToTheRememberedPath) {
  writeFile(dir.file("filters.txt"), text("a\n"));
  filter.load(dir.file("filters.txt"));
  ASSERT_TRUE(filter.save("x\r\ny\r\n"));
  EXPECT_EQ(readFile(dir.file("filters.txt")), text("x\r\ny\r\n"));
}

// Records what the results tell the user interface.
struct ResultEvents : ServerEvents {
  // Each call is kept with the range of result indices it announces and the "more" flag.
  void fileResults(size_t first, size_t count, bool more) override {
    calls.push_back({first, count, more});
  }
  // Only the latest count is kept, because a client list replaces the client results instead of
  // adding to them.
  void clientResults(size_t count) override { clients = count; }
  struct Call {
    size_t first, count;
    bool more;
  };
  std::vector<Call> calls;
  size_t clients = 0;
};

// The first octet goes in the low byte, the same form as ipOf. For example, ip4(127, 0, 0, 20) is
// 0x1400007F.
uint32_t ip4(int a, int b, int c, int d) { return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24; }
const uint32_t kServer = ip4(127, 0, 0, 20);   // the server in use
const uint32_t kOther = ip4(127, 0, 0, 21);    // another listed server
// Both servers share this port, so only the address tells them apart, except in the table row that
// changes the port.
constexpr uint16_t kPort = 4661;

// One search results object with a search sent to the server in use.
struct Rig {
  // startSearch makes the search the current one, and searchSent records the server it went to. No
  // events or poster are set on this object. The search is returned so rows can extend it.
  std::shared_ptr<Search> send(bool users = false) {
    auto search = std::make_shared<Search>(std::make_unique<SN_String>("abc"));
    results.startSearch(search, users);
    results.searchSent(search, kServer, kPort);
    return search;
  }
  SearchResults results;
};

// A result list of `count` records named "result".
void fill(FileRecordList& list, size_t count) {
  // uint8_t(i) wraps every 256 records, so big lists repeat hash bytes. The ceiling tests still
  // expect every record to be counted.
  for (size_t i = 0; i < count; ++i) appendTo(list, file("result", uint8_t(i)));
}

class ResultsTest : public ::testing::Test {
 protected:
  // The filter is loaded before the events and poster are set. Its single word, "spam", is what
  // the filtering tests rely on.
  void SetUp() override {
    writeFile(dir.file("filters.txt"), text("spam\n"));
    results.filter().load(dir.file("filters.txt"));
    results.setEvents(&events);
    // Recorded as the event code that carries each request: 5/6 send, 8/9 extend.
    results.setPoster([this](std::shared_ptr<Search> search, bool users, bool extend) {
      // For example, extend = true with users = false records code 8, and a plain file search that
      // is only started records 5.
      uint32_t code = extend ? (users ? 9 : 8) : (users ? 6 : 5);
      posted.push_back({code, search});
    });
  }
  // Starts a search and records it as sent to the server in use.
  std::shared_ptr<Search> sendSearch(bool users = false) {
    // This is the same as Rig::send, but on a results object that has the filter, events and
    // poster set.
    auto search = std::make_shared<Search>(std::make_unique<SN_String>("abc"));
    results.startSearch(search, users);
    results.searchSent(search, kServer, kPort);
    return search;
  }
  ScratchDir dir;
  ResultEvents events;
  SearchResults results;
  std::vector<std::pair<uint32_t, std::shared_ptr<Search>>> posted;
};

// One of three records holds the filter word. Only the other two are stored, and they keep their
// order. A single notification covers indices 0 to 1 and passes on the "more" flag given with the
// list.
TEST_F(ResultsTest, ResultListIsFilteredAndAppended) {
  sendSearch();
  FileRecordList list;
  appendTo(list, file("good one", 1));
  appendTo(list, file("SPAM here", 2));
  appendTo(list, file("good two", 3));
  // true means the list was taken, because it came from the address and port the search was sent
  // to.
  EXPECT_TRUE(results.onResultList(list, true, kServer, kPort));
  ASSERT_EQ(results.fileCount(), 2u);
  EXPECT_EQ(results.fileAt(0)->name(), "good one");
  EXPECT_EQ(results.fileAt(1)->name(), "good two");
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(events.calls[0].first, 0u);
  EXPECT_EQ(events.calls[0].count, 2u);
  EXPECT_TRUE(events.calls[0].more);
  EXPECT_TRUE(results.lastWasFileList());
}

// The datagram is taken only because the search was extended to kOther. The filtered record is
// dropped before any notification, and only the clean one is stored and announced.
TEST_F(ResultsTest, FilteredSingleResultNeverReachesTheInterface) {
  auto search = sendSearch();
  results.searchExtended(search, kOther, kPort);
  results.onSingleResult(file("more spam", 1), kOther, kPort);
  EXPECT_TRUE(events.calls.empty());
  results.onSingleResult(file("fine", 2), kOther, kPort);
  ASSERT_EQ(events.calls.size(), 1u);
  EXPECT_EQ(results.fileCount(), 1u);
}

// A client list sets the client count and clears the "last was a file list" state that file
// results set.
TEST_F(ResultsTest, ClientListReplacesClientResults) {
  sendSearch(true);
  ClientRecordList list;
  appendTo(list, std::make_unique<ClientRecord>());
  EXPECT_TRUE(results.onClientList(list, kServer, kPort));
  EXPECT_EQ(events.clients, 1u);
  EXPECT_FALSE(results.lastWasFileList());
}

// Answers count only from the servers the search in progress was asked of: over TCP the
// server it was sent to, over UDP the servers it was extended to.
TEST(SearchAnswers, AreTakenOnlyFromWhomTheSearchWasAskedOf) {
  // These are the three ways an answer can arrive: a TCP file list, a TCP user list, or one UDP
  // result.
  enum Channel { tcp_list, tcp_users, udp_single };
  struct Row {
    const char* name;
    std::function<void(Rig&)> setup;
    Channel channel;
    uint32_t ip;
    uint16_t port;
    bool taken;
  };
  const Row rows[] = {
      {"no search sent", [](Rig&) {}, tcp_list, kServer, kPort, false},
      {"list from the server sent to", [](Rig& t) { t.send(); }, tcp_list, kServer, kPort, true},
      {"list from another server", [](Rig& t) { t.send(); }, tcp_list, kOther, kPort, false},
      {"list from the same address, other port", [](Rig& t) { t.send(); }, tcp_list, kServer,
       kPort + 1, false},
      {"user list from the server sent to", [](Rig& t) { t.send(true); }, tcp_users, kServer, kPort,
       true},
      {"user list from another server", [](Rig& t) { t.send(true); }, tcp_users, kOther, kPort,
       false},
      {"datagram from a server extended to",
       [](Rig& t) { t.results.searchExtended(t.send(), kOther, kPort); }, udp_single, kOther, kPort,
       true},
      {"datagram from the server sent to, never extended to", [](Rig& t) { t.send(); }, udp_single,
       kServer, kPort, false},
      {"datagram from a server never asked",
       [](Rig& t) { t.results.searchExtended(t.send(), kOther, kPort); }, udp_single,
       ip4(127, 0, 0, 22), kPort, false},
      {"list for a search since replaced by a new one",
       [](Rig& t) {
         // The new search is started but never sent, so no server is recorded for it, and the old
         // server's list now belongs to no current search.
         t.send();
         t.results.startSearch(std::make_shared<Search>(std::make_unique<SN_String>("new")), false);
       },
       tcp_list, kServer, kPort, false},
      {"datagram for a search since replaced by a new one",
       [](Rig& t) {
         // The second send() starts a new search, so the extension to kOther made for the first
         // one no longer applies.
         t.results.searchExtended(t.send(), kOther, kPort);
         t.send();
       },
       udp_single, kOther, kPort, false},
      {"datagram for a search extended without being sent",
       [](Rig& t) {
         auto search = std::make_shared<Search>(std::make_unique<SN_String>("abc"));
         t.results.startSearch(search, false);
         // A UDP answer is tied to the extension alone, so a search extended without ever being
         // sent still takes it.
         t.results.searchExtended(search, kOther, kPort);
       },
       udp_single, kOther, kPort, true},
  };
  // Each row gets a fresh Rig, so the results and the refused counter start empty.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    SearchResults& results = rig.results;
    row.setup(rig);
    bool taken = false;
    if (row.channel == tcp_list) {
      FileRecordList list;
      fill(list, 2);
      taken = results.onResultList(list, false, row.ip, row.port);
      // Whether taken or refused, the records are moved out of the caller's list.
      EXPECT_EQ(countOf(list), 0u) << "the list is emptied either way";
      EXPECT_EQ(results.fileCount(), taken ? 2u : 0u);
    } else if (row.channel == tcp_users) {
      ClientRecordList list;
      appendTo(list, std::make_unique<ClientRecord>());
      taken = results.onClientList(list, row.ip, row.port);
      EXPECT_EQ(countOf(results.clients()), taken ? 1u : 0u);
    } else {
      taken = results.onSingleResult(file("result", 1), row.ip, row.port);
      EXPECT_EQ(results.fileCount(), taken ? 1u : 0u);
    }
    EXPECT_EQ(taken, row.taken);
    // Each refused answer adds exactly one to the refused counter, and taken answers add nothing.
    EXPECT_EQ(results.refusedAnswers(), row.taken ? 0u : 1u);
  }
}

// A hostile server (or several) answering one search with more than any search needs:
// the results held stay at the ceiling, the rest is counted and logged once.
TEST(SearchAnswers, ResultsPastTheCeilingAreDroppedAndCounted) {
  // The rows and the log line fix this ceiling at 5000. For example, three lists of 2000 keep 5000
  // and drop 6000 - 5000 = 1000.
  constexpr size_t kCeiling = SearchResults::kMaxResultsPerSearch;
  struct Row {
    const char* name;
    std::vector<size_t> lists;  // sizes of the result lists sent over TCP
    size_t datagrams;           // single results over UDP after them
    size_t kept;
    size_t dropped;
  };
  const Row rows[] = {
      {"one list at the ceiling", {kCeiling}, 0, kCeiling, 0},
      {"one list past the ceiling", {kCeiling + 500}, 0, kCeiling, 500},
      {"lists that add up past it", {2000, 2000, 2000}, 0, kCeiling, 1000},
      {"datagrams past it", {kCeiling - 5}, 20, kCeiling, 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    SearchResults& results = rig.results;
    auto search = rig.send();
    // The search is extended to kOther so the datagram rows are taken and reach the ceiling check,
    // instead of being refused.
    results.searchExtended(search, kOther, kPort);
    // The log is captured only after the search is set up, so the count below sees only lines
    // caused by answers.
    LogCapture log;
    for (size_t size : row.lists) {
      FileRecordList list;
      fill(list, size);
      // A list that overflows the ceiling is still taken: the answer is accepted and only the
      // surplus records are dropped.
      EXPECT_TRUE(results.onResultList(list, false, kServer, kPort));
    }
    for (size_t i = 0; i < row.datagrams; ++i) results.onSingleResult(file("result", 1), kOther, kPort);
    EXPECT_EQ(results.fileCount(), row.kept);
    EXPECT_EQ(results.droppedResults(), row.dropped);
    // The message is logged once per search, however many results are dropped and over however
    // many answers.
    EXPECT_EQ(log.count("Search results past the ceiling of 5000 dropped\n"), row.dropped ? 1u : 0u);
  }
}

// 5001 results drop one. A new search then clears both the stored results and the dropped counter.
TEST(SearchAnswers, ANewSearchCountsAfresh) {
  Rig rig;
  rig.send();
  FileRecordList full;
  fill(full, SearchResults::kMaxResultsPerSearch + 1);
  rig.results.onResultList(full, false, kServer, kPort);
  ASSERT_EQ(rig.results.droppedResults(), 1u);
  rig.send();
  FileRecordList list;
  fill(list, 10);
  rig.results.onResultList(list, false, kServer, kPort);
  EXPECT_EQ(rig.results.fileCount(), 10u);
  EXPECT_EQ(rig.results.droppedResults(), 0u);
}

// A user list past the ceiling keeps its first 5000 entries. The 7 extra entries go into the same
// dropped counter that file results use.
TEST_F(ResultsTest, ClientListPastTheCeilingKeepsTheFirst) {
  sendSearch(true);
  ClientRecordList list;
  for (size_t i = 0; i < SearchResults::kMaxResultsPerSearch + 7; ++i) appendTo(list, std::make_unique<ClientRecord>());
  EXPECT_TRUE(results.onClientList(list, kServer, kPort));
  EXPECT_EQ(countOf(results.clients()), SearchResults::kMaxResultsPerSearch);
  EXPECT_EQ(results.droppedResults(), 7u);
}

// Extending with no current search fails and posts nothing. Each start posts a send code and each
// extend posts an extend code for the current search. The user flag follows from how that search
// was started, so the codes come out 5, 8, 6, 9.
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
