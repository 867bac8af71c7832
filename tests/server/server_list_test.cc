// ServerRecord and ServerList: the "server.met" bytes, the network form, scores, the probe
// pass with dead-server removal, imports and the list operations.
#include "server/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <sys/stat.h>

#include "server_test_util.h"
#include "support/not_a_file.h"

namespace {

using namespace server_test;

// Packs the first octet into the low byte, so writing the value little-endian gives the dotted
// order: ip4(127, 0, 0, 2) becomes bytes 7F 00 00 02 in the expected streams below.
constexpr uint32_t ip4(int a, int b, int c, int d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// Tag bytes: a well-known string tag and a well-known or named integer tag.
Bytes specialString(int id, const std::string& value) {
  // Type byte 0x02, a 16-bit name length of 1, the one-byte id as the name, then a 16-bit value
  // length and the text. Only the low byte of the length is filled, so values must stay under 256
  // bytes.
  return join({bytes({0x02, 0x01, 0x00, id, int(value.size()), 0x00}), text(value)});
}
// Type byte 0x03, a one-byte id name and a 32-bit little-endian value: specialInt(13, 2) is 03 01
// 00 0D 02 00 00 00.
Bytes specialInt(int id, uint32_t v) {
  return bytes({0x03, 0x01, 0x00, id, int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF),
                  int(v >> 24)});
}
// Like specialInt, but with a full text name whose length (under 256) goes in the 16-bit
// name-length field.
Bytes namedInt(const std::string& name, uint32_t v) {
  return join({bytes({0x03, int(name.size()), 0x00}), text(name),
              bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)})});
}

// Port 4661 is 0x1235, so it is written low byte first as 35 12, and the tag count is a 32-bit
// little-endian 2. Only the name was set, so the second tag (id 13, holding failures 2) comes from
// toDisk itself.
TEST(ServerRecordBytes, DiskFormAddsHistoryBeforeWriting) {
  ServerRecord record(ip4(127, 0, 0, 2), 4661);
  record.setOrAddSpecialString(SPECIAL_NAME, "abc");
  record.setFailures(2);
  u9_memory_stream out;
  ASSERT_TRUE(record.toDisk(out));
  EXPECT_EQ(streamBytes(out),
            join({bytes({0x7F, 0x00, 0x00, 0x02, 0x35, 0x12, 0x02, 0x00, 0x00, 0x00}),
                 specialString(1, "abc"), specialInt(13, 2)}));
}

TEST(ServerRecordBytes, DiskReadRefreshesFieldsFromTags) {
  // Port bytes 36 12 give 4662, and four tags are declared. Tag 14 is read back as the preference,
  // 13 as the failures and 12 as the stored ping.
  Bytes disk = join({bytes({0x7F, 0x00, 0x00, 0x03, 0x36, 0x12, 0x04, 0x00, 0x00, 0x00}),
                    specialString(1, "srv"), specialInt(14, 1), specialInt(13, 4),
                    specialInt(12, 77)});
  auto in = streamOf(disk);
  ServerRecord record;
  ASSERT_TRUE(record.fromDisk(*in));
  EXPECT_EQ(record.ip(), ip4(127, 0, 0, 3));
  EXPECT_EQ(record.port(), 4662);
  EXPECT_EQ(record.preference(), 1u);
  EXPECT_EQ(record.failures(), 4u);
  EXPECT_EQ(record.ping(), 0u);
  EXPECT_EQ(record.score(), 0u);
  EXPECT_EQ(record.getInt(MetaTag::wireName(SPECIAL_PING)), 0u);  // stored 77, reset
  EXPECT_EQ(record.displayName(), "srv");
  // "users" and "files" are appended as 0 after the stored tags.
  u9_memory_stream out;
  // The network form starts with 16 hash bytes, which are zero here since none was set. The tag
  // count rises from 4 to 6.
  ASSERT_TRUE(record.toNetwork(out));
  EXPECT_EQ(streamBytes(out),
            join({Bytes(16, 0), bytes({0x7F, 0x00, 0x00, 0x03, 0x36, 0x12, 0x06, 0x00, 0x00, 0x00}),
                 specialString(1, "srv"), specialInt(14, 1), specialInt(13, 4), specialInt(12, 0),
                 namedInt("users", 0), namedInt("files", 0)}));
  // byteSize must predict exactly the number of bytes toNetwork writes, including the two appended
  // count tags.
  EXPECT_EQ(record.byteSize(), out.length());
}

// The network form is the 16-byte hash followed by the same address, port, count and tags layout
// as the disk form.
TEST(ServerRecordBytes, NetworkFormReadsHashAddressAndTags) {
  Bytes hash = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  Bytes wire = join({hash, bytes({0x7F, 0x00, 0x00, 0x09, 0x35, 0x12, 0x01, 0x00, 0x00, 0x00}),
                    specialString(11, "a test server")});
  auto in = streamOf(wire);
  ServerRecord record;
  ASSERT_TRUE(record.fromNetwork(*in));
  EXPECT_EQ(Bytes(record.hash().bytes, record.hash().bytes + 16), hash);
  EXPECT_EQ(record.ip(), ip4(127, 0, 0, 9));
  EXPECT_EQ(record.port(), 4661);
  EXPECT_EQ(record.description(), "a test server");
  EXPECT_EQ(record.displayName(), "127.0.0.9");  // no name tag
}

// Five bytes hold the address and only half the port, so the read fails instead of yielding a
// partial record.
TEST(ServerRecordBytes, TruncatedRecordIsRefused) {
  Bytes disk = bytes({0x7F, 0x00, 0x00, 0x03, 0x36});
  auto in = streamOf(disk);
  ServerRecord record;
  EXPECT_FALSE(record.fromDisk(*in));
}

// Reading the rows: 2,099,950 = 2,000,000 + 100,000 − 50. Preferences 0, 1 and 2 put the millions
// at 2, 3 and 1, and the ping is subtracted. Pings 0 and 1 score 0. A ping that would push the
// score below the low tier gives 1, not 0 or a wrapped value.
TEST(ServerRecordScore, Table) {
  struct Row {
    const char* name;
    uint32_t preference;
    uint32_t ping;
    uint32_t score;
  } rows[] = {
      {"normal", 0, 50, 2099950},
      {"high", 1, 50, 3099950},
      {"low", 2, 50, 1099950},
      {"shortest measurable ping", 0, 2, 2099998},
      {"ping 1 is unmeasured", 1, 1, 0},
      {"ping 0 is unmeasured", 1, 0, 0},
      {"ping beyond the base keeps the lowest measured score", 2, 5000000, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerRecord record(ip4(127, 0, 0, 1), 4661);
    record.setPreference(row.preference);
    record.setPing(row.ping);
    EXPECT_EQ(record.score(), row.score);
  }
}

// A zero ping is not an answer, so it leaves the failures alone. A ping of 1 clears them and the
// stored history tag, even though its score is still 0.
TEST(ServerRecordScore, PingClearsFailuresOnlyWhenNonZero) {
  ServerRecord record(ip4(127, 0, 0, 1), 4661);
  record.setFailures(3);
  record.setPing(0);
  EXPECT_EQ(record.failures(), 3u);
  record.setPing(1);
  EXPECT_EQ(record.failures(), 0u);
  EXPECT_EQ(record.score(), 0u);
  EXPECT_EQ(record.getInt(MetaTag::wireName(SPECIAL_HISTORY)), 0u);
}

class ServerListTest : public ::testing::Test {
 protected:
  // Runs one probe pass and returns the servers probed, as "ip:port" of their TCP port.
  std::vector<uint32_t> probe(uint32_t elapsed_ms, bool remove_dead) {
    // Collects the address of every record that tick hands to the probe callback during one pass.
    // elapsed_ms advances the probe timers, and remove_dead lets the pass drop dead servers.
    std::vector<uint32_t> probed;
    list.tick(elapsed_ms, remove_dead, [&](const ServerRecord& r) { probed.push_back(r.ip()); });
    return probed;
  }

  // gtest builds a fresh fixture per test, so each test starts with an empty list and its own
  // scratch directory.
  ServerList list;
  ScratchDir dir;
};

// A zero address or zero port is refused outright. Adding a known server returns true without
// adding it again, but the same address on another port is a distinct server, hence a size of 2.
TEST_F(ServerListTest, AddIfNewRefusesZeroAndKeepsOneRecordPerServer) {
  EXPECT_FALSE(list.addIfNew(0, 4661));
  EXPECT_FALSE(list.addIfNew(ip4(127, 0, 0, 2), 0));
  EXPECT_TRUE(list.addIfNew(ip4(127, 0, 0, 2), 4661));
  EXPECT_TRUE(list.addIfNew(ip4(127, 0, 0, 2), 4661));
  EXPECT_TRUE(list.addIfNew(ip4(127, 0, 0, 2), 4662));
  EXPECT_EQ(list.size(), 2u);
  // A new server is probed at the very next pass.
  EXPECT_EQ(probe(1, false).size(), 2u);
}

// 0x0E is the file marker, followed by a 32-bit count of 2. Each record carries one tag, failures
// 0, added on write. Port 4665 is 0x1239.
TEST_F(ServerListTest, SaveWritesExactBytesAndLoadProbesEveryServerAtOnce) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.addIfNew(ip4(127, 0, 0, 3), 4665);
  std::string path = dir.file("server.met");
  ASSERT_TRUE(list.saveFile(path));
  EXPECT_EQ(readFile(path),
            join({bytes({0x0E, 0x02, 0x00, 0x00, 0x00}),
                 bytes({0x7F, 0x00, 0x00, 0x02, 0x35, 0x12, 0x01, 0x00, 0x00, 0x00}), specialInt(13, 0),
                 bytes({0x7F, 0x00, 0x00, 0x03, 0x39, 0x12, 0x01, 0x00, 0x00, 0x00}), specialInt(13, 0)}));
  // After a successful save, no temporary file is left next to the target.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  ServerList loaded;
  ASSERT_TRUE(loaded.loadFile(path));
  ASSERT_EQ(loaded.size(), 2u);
  // Loaded records start unmeasured (score 0), and the first pass probes them in file order.
  EXPECT_EQ(loaded.copyAt(0)->score(), 0u);
  std::vector<uint32_t> probed;
  loaded.tick(1, false, [&](const ServerRecord& r) { probed.push_back(r.ip()); });
  EXPECT_EQ(probed, (std::vector<uint32_t>{ip4(127, 0, 0, 2), ip4(127, 0, 0, 3)}));
}

TEST_F(ServerListTest, DamagedFileGivesAlertAndEmptyList) {
  RecordingSink sink;
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  // The second row declares 0x7FFFFFFF records but supplies three bytes. The third row holds one
  // record whose single tag has type byte 0x09.
  struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"wrong marker", bytes({0x0F, 0x01, 0x00, 0x00, 0x00})},
      {"count beyond the records", bytes({0x0E, 0xFF, 0xFF, 0xFF, 0x7F, 0x7F, 0x00, 0x00})},
      {"tag of unknown type",
       bytes({0x0E, 0x01, 0x00, 0x00, 0x00, 0x7F, 0, 0, 1, 0x35, 0x12, 0x01, 0, 0, 0, 0x09, 0x01, 0x00, 0x01})},
      {"empty file", Bytes()},
  };
  std::string path = dir.file("server.met");
  // The list holds one server before the first row, so each failed load also shows that the list
  // is emptied rather than left as it was. Each failure raises exactly one alert naming the path.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink.clear();
    writeFile(path, row.bytes);
    EXPECT_FALSE(list.loadFile(path));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"Error loading: " + path});
    // The save at shut-down must not destroy the only copy of the damaged list.
    ASSERT_TRUE(list.saveFile(path));
    // The save that follows a failed load keeps the unreadable bytes intact under ".damaged". This
    // also holds for an empty file.
    EXPECT_EQ(readFile(path + ".damaged"), row.bytes);
  }
}

// Unlike a damaged file, an absent one fails the load without any alert.
TEST_F(ServerListTest, MissingFileIsASilentEmptyList) {
  RecordingSink sink;
  EXPECT_FALSE(list.loadFile(dir.file("server.met")));
  EXPECT_EQ(list.size(), 0u);
  EXPECT_TRUE(sink.lines().empty());
}

// Each pass past the probe period probes the one server, and each unanswered probe adds a failure.
// After six probes it has 6 failures, and the seventh pass removes it instead of probing.
TEST_F(ServerListTest, DeadNormalServerGoesAtTheProbeThatFindsSixFailures) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(probe(ServerRecord::kProbePeriodMs + 1, true).size(), 1u) << "probe " << i;
  }
  EXPECT_EQ(list.copyAt(0)->failures(), 6u);
  EXPECT_TRUE(probe(ServerRecord::kProbePeriodMs + 1, true).empty());
  EXPECT_EQ(list.size(), 0u);
}

// Ten passes without removal leave both servers with more than six failures and both still listed.
// The single pass with removal drops only the normal-preference server; preference 1 survives.
TEST_F(ServerListTest, HighPreferenceAndServRemoveOffKeepDeadServers) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.addIfNew(ip4(127, 0, 0, 3), 4661);
  list.setPreference(ip4(127, 0, 0, 2), 4661, 1);
  for (int i = 0; i < 10; ++i) probe(ServerRecord::kProbePeriodMs + 1, false);
  EXPECT_EQ(list.size(), 2u);
  probe(ServerRecord::kProbePeriodMs + 1, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.copyAt(0)->ip(), ip4(127, 0, 0, 2));
}

// All three servers reach six failures together. Each removing pass drops one server and probes
// nothing, so passes 7 and 8 take the size from 3 to 2 to 1.
TEST_F(ServerListTest, OneRemovalEndsThePass) {
  for (int d = 2; d <= 4; ++d) list.addIfNew(ip4(127, 0, 0, d), 4661);
  for (int i = 0; i < 6; ++i) probe(ServerRecord::kProbePeriodMs + 1, true);
  // The first dead server goes and ends the pass; the others wait for the next passes.
  EXPECT_TRUE(probe(ServerRecord::kProbePeriodMs + 1, true).empty());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(probe(ServerRecord::kProbePeriodMs + 1, true).empty());
  EXPECT_EQ(list.size(), 1u);
}

// One pass marks every server as probed. An answer for an address not in the list is ignored and
// returns false.
TEST_F(ServerListTest, AnswerResetsFailuresAndOrdersByScore) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.addIfNew(ip4(127, 0, 0, 3), 4661);
  list.addIfNew(ip4(127, 0, 0, 4), 4661);
  probe(1, false);
  EXPECT_FALSE(list.updateStatus(ip4(127, 0, 0, 9), 4661, 30, 1, 1));  // unknown: nothing
  EXPECT_TRUE(list.updateStatus(ip4(127, 0, 0, 3), 4661, 40, 10, 20));
  EXPECT_TRUE(list.updateStatus(ip4(127, 0, 0, 4), 4661, 20, 11, 21));
  // A lower ping scores higher, so the server with ping 20 comes before the one with ping 40. The
  // answer also resets the failure count and stores the reported users and files.
  auto best = list.sortedCopies(2);
  ASSERT_EQ(best.size(), 2u);
  EXPECT_EQ(best[0]->ip(), ip4(127, 0, 0, 4));
  EXPECT_EQ(best[1]->ip(), ip4(127, 0, 0, 3));
  EXPECT_EQ(best[1]->failures(), 0u);
  EXPECT_EQ(best[1]->users(), 10u);
  EXPECT_EQ(best[1]->files(), 20u);
  // The list itself is now in score order; unmeasured servers keep their order at the end.
  EXPECT_EQ(list.copyAt(2)->ip(), ip4(127, 0, 0, 2));
}

// An identity update replaces the name but keeps the ping, users and files measured by the earlier
// status answer.
TEST_F(ServerListTest, UpdateIdentityKeepsMeasuredFigures) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.updateStatus(ip4(127, 0, 0, 2), 4661, 25, 5, 6);
  ServerRecord received(ip4(127, 0, 0, 2), 4661);
  received.setOrAddSpecialString(SPECIAL_NAME, "named");
  list.updateIdentity(received);
  auto record = list.find(ip4(127, 0, 0, 2), 4661);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->displayName(), "named");
  EXPECT_EQ(record->ping(), 25u);
  EXPECT_EQ(record->users(), 5u);
  EXPECT_EQ(record->files(), 6u);

  // An identity for a server not yet listed adds it.
  ServerRecord unknown(ip4(127, 0, 0, 7), 4661);
  list.updateIdentity(unknown);
  EXPECT_TRUE(list.contains(ip4(127, 0, 0, 7), 4661));
}

TEST_F(ServerListTest, IdentityBeforeTheFirstProbeLeavesTheProbeDue) {
  // A server the user just added (or loaded) and connects to at once: its identity
  // arrives before the next idle pass, which must still probe it.
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.addIfNew(ip4(127, 0, 0, 3), 4661);
  list.setPreference(ip4(127, 0, 0, 3), 4661, 2);
  ServerRecord received(ip4(127, 0, 0, 2), 4661);
  received.setOrAddSpecialString(SPECIAL_NAME, "named");
  list.updateIdentity(received);
  // Both servers are probed at the first pass, including the one whose identity already arrived.
  // That identity did not mark it as answered or reset its timer.
  EXPECT_EQ(probe(1, false), (std::vector<uint32_t>{ip4(127, 0, 0, 2), ip4(127, 0, 0, 3)}));

  // Later identities keep the unanswered probes, the schedule and the user's preference.
  probe(ServerRecord::kProbePeriodMs + 1, false);
  ServerRecord again(ip4(127, 0, 0, 3), 4661);
  list.updateIdentity(again);
  list.updateIdentity(received);
  auto second = list.find(ip4(127, 0, 0, 3), 4661);
  EXPECT_EQ(second->failures(), 2u);
  EXPECT_EQ(second->preference(), 2u);
  EXPECT_EQ(second->probeTimer(), 0);
  EXPECT_EQ(list.find(ip4(127, 0, 0, 2), 4661)->failures(), 2u);
  // Identities do not restart or shorten the schedule. One millisecond short of the period probes
  // nothing, and the next 2 ms make period + 1 in total, so both are due.
  EXPECT_TRUE(probe(ServerRecord::kProbePeriodMs - 1, false).empty());
  EXPECT_EQ(probe(2, false).size(), 2u);
}

// Counts reach only the exact address and port. They change users and files but not the measured
// ping, and an unknown port is neither updated nor added.
TEST_F(ServerListTest, ReportedCountsReachTheListedServerOnly) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.updateStatus(ip4(127, 0, 0, 2), 4661, 25, 5, 6);
  EXPECT_TRUE(list.updateCounts(ip4(127, 0, 0, 2), 4661, 7, 8));
  EXPECT_FALSE(list.updateCounts(ip4(127, 0, 0, 2), 4662, 1, 1));
  auto record = list.find(ip4(127, 0, 0, 2), 4661);
  EXPECT_EQ(record->users(), 7u);
  EXPECT_EQ(record->files(), 8u);
  EXPECT_EQ(record->ping(), 25u);
  EXPECT_EQ(list.size(), 1u);
}

// The import file lists one known server and one new one. Only the new server is due at the next
// pass, since the known one was probed just before.
TEST_F(ServerListTest, ImportAddsOnlyNewServersProbedAtNextPass) {
  ServerList other;
  other.addIfNew(ip4(127, 0, 0, 2), 4661);
  other.addIfNew(ip4(127, 0, 0, 5), 4661);
  std::string path = dir.file("import.met");
  ASSERT_TRUE(other.saveFile(path));

  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  probe(1, false);  // the known server was just probed
  ASSERT_TRUE(list.importFile(path));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(probe(1, false), std::vector<uint32_t>{ip4(127, 0, 0, 5)});
  // A missing import file fails and leaves the list as it was.
  EXPECT_FALSE(list.importFile(dir.file("absent.met")));
  EXPECT_EQ(list.size(), 2u);
}

// Position 2 is past the end of a two-entry list and is refused. Removing position 0 shifts the
// second server down.
TEST_F(ServerListTest, RemoveAtUsesListPositions) {
  list.addIfNew(ip4(127, 0, 0, 2), 4661);
  list.addIfNew(ip4(127, 0, 0, 3), 4661);
  EXPECT_FALSE(list.removeAt(2));
  EXPECT_TRUE(list.removeAt(0));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.copyAt(0)->ip(), ip4(127, 0, 0, 3));
}

// A "server.met" of `count` servers without tags: 10.0.x.y, port 4661 (`first` shifts the
// addresses, so that two files can overlap or not).
Bytes serverMet(uint32_t count, uint32_t first = 0) {
  // Marker, 32-bit little-endian count, then 10 bytes per record: address, port 4661 (35 12) and a
  // zero tag count. Index i maps to 10.(i>>16).(i>>8).(i&255), so i = 258 is 10.0.1.2.
  Bytes out = bytes({0x0E, int(count & 0xFF), int(count >> 8 & 0xFF), int(count >> 16 & 0xFF), int(count >> 24)});
  // Reserving space up front avoids repeated growth for the 300,000-record file: 5 header bytes
  // plus 10 per record.
  out.reserve(5 + size_t(count) * 10);
  for (uint32_t i = first; i < first + count; ++i) {
    const uint32_t ip = ip4(10, int(i >> 16 & 0xFF), int(i >> 8 & 0xFF), int(i & 0xFF));
    const Bytes record = bytes({int(ip & 0xFF), int(ip >> 8 & 0xFF), int(ip >> 16 & 0xFF), int(ip >> 24),
                                  0x35, 0x12, 0, 0, 0, 0});
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// Server-list messages of `messages` × 255 servers never seen before.
void floodWithServerLists(ServerList& list, int messages) {
  // Addresses start at index 1 and only increase across messages, so every entry is new to the
  // list.
  uint32_t next = 1;
  for (int m = 0; m < messages; ++m) {
    std::vector<ServerList::Entry> entries(255);
    for (ServerList::Entry& entry : entries) {
      entry.ip = ip4(10, int(next >> 16 & 0xFF), int(next >> 8 & 0xFF), int(next & 0xFF));
      entry.port = 4661;
      ++next;
    }
    // The result is the number added from one message, and it never exceeds the per-message share.
    EXPECT_LE(list.addFromServer(entries), ServerList::kMaxNewPerServerList);
  }
}

// However servers arrive, the list (and so "server.met") stops at its ceiling, and the
// work stays linear: a 300,000-entry file loads, answers and saves.
TEST_F(ServerListTest, GrowthStopsAtTheCeilingWhateverTheSource) {
  constexpr size_t kMax = ServerList::kMaxServers;
  struct Row {
    const char* name;
    std::function<void(ServerList&, ScratchDir&)> grow;
    size_t refused;
    bool save = false;  // also save the full list and load it back
  };
  const Row rows[] = {
      {"server-list messages of a hostile server",
       [](ServerList& l, ScratchDir&) { floodWithServerLists(l, int(kMax / 100) + 10); },
       (kMax / 100 + 10) * 255 - kMax},
      {"identities of servers never listed",
       [](ServerList& l, ScratchDir&) {
         // kMax + 7 unknown identities, so exactly the last 7 are refused.
         for (uint32_t i = 1; i <= kMax + 7; ++i) {
           l.updateIdentity(ServerRecord(ip4(10, int(i >> 16 & 0xFF), int(i >> 8 & 0xFF), int(i & 0xFF)), 4661));
         }
       },
       7},
      {"a \"server.met\" of 300,000 entries",
       [](ServerList& l, ScratchDir& d) {
         writeFile(d.file("server.met"), serverMet(300000));
         EXPECT_TRUE(l.loadFile(d.file("server.met")));
       },
       300000 - kMax, true},
      {"imports that add up past the ceiling",
       [](ServerList& l, ScratchDir& d) {
         writeFile(d.file("a.met"), serverMet(uint32_t(kMax - 10)));
         // File a covers indices 0 to kMax − 11, and b covers kMax − 20 to kMax + 19. The first 10
         // of b are known, 10 of the 30 new ones fit, and 20 are refused.
         writeFile(d.file("b.met"), serverMet(40, uint32_t(kMax - 20)));  // 10 known, 30 new
         EXPECT_TRUE(l.importFile(d.file("a.met")));
         EXPECT_TRUE(l.importFile(d.file("b.met")));
       },
       20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir scratch;
    ServerList grown;
    LogCapture log;
    row.grow(grown, scratch);
    EXPECT_EQ(grown.size(), kMax);
    EXPECT_EQ(grown.refusedServers(), row.refused);
    // A full list refuses new servers, but adding a server it already holds still returns true.
    EXPECT_FALSE(grown.addIfNew(ip4(127, 0, 0, 99), 4661)) << "a full list takes no new server";
    // Queries by address, sorting and saving over the full list.
    auto first = grown.copyAt(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(grown.contains(first->ip(), first->port()));
    EXPECT_TRUE(grown.addIfNew(first->ip(), first->port())) << "a known server is still known";
    EXPECT_EQ(grown.sortedCopies(ServerList::kConnectCandidates).size(), ServerList::kConnectCandidates);
    if (!row.save) continue;
    const std::string saved = scratch.file("saved.met");
    ASSERT_TRUE(grown.saveFile(saved));
    ServerList again;
    ASSERT_TRUE(again.loadFile(saved));
    EXPECT_EQ(again.size(), kMax);
    // The refused count belongs to the list that refused; a list loaded from exactly kMax records
    // starts at 0.
    EXPECT_EQ(again.refusedServers(), 0u);
  }
}

// The entries are one known server, one zero address and 250 new servers. Only the new ones count
// toward the share and the refused total.
TEST_F(ServerListTest, OneServerListMessageAddsAtMostItsShare) {
  list.addIfNew(ip4(10, 0, 0, 1), 4661);
  std::vector<ServerList::Entry> entries;
  entries.push_back({ip4(10, 0, 0, 1), 4661});  // known: changes nothing
  entries.push_back({0, 4661});                  // no address: never added
  for (int i = 0; i < 250; ++i) entries.push_back({ip4(10, 0, 1, i), 4661});
  LogCapture log;
  EXPECT_EQ(list.addFromServer(entries), ServerList::kMaxNewPerServerList);
  EXPECT_EQ(list.size(), 1 + ServerList::kMaxNewPerServerList);
  EXPECT_EQ(list.refusedServers(), 250 - ServerList::kMaxNewPerServerList);
  // One message yields one summary line, not a line per refused server.
  EXPECT_EQ(log.count("Server list message: 150 new servers past the ceiling of 100 refused\n"), 1u);
  // The first entries are the ones taken.
  EXPECT_TRUE(list.contains(ip4(10, 0, 1, 0), 4661));
  EXPECT_FALSE(list.contains(ip4(10, 0, 1, 249), 4661));
}

// Each pass probes at most kMaxProbesPerPass servers, so 250 new servers need ceil(250 /
// kMaxProbesPerPass) passes. That is the (n + k − 1) / k expression below.
TEST_F(ServerListTest, ProbesArePacedOverPasses) {
  constexpr size_t kServers = 250;
  for (size_t i = 0; i < kServers; ++i) list.addIfNew(ip4(10, 0, int(i >> 8), int(i & 0xFF)), 4661);
  std::vector<uint32_t> all;
  size_t passes = 0;
  while (all.size() < kServers && passes < 100) {
    std::vector<uint32_t> probed = probe(1, false);
    EXPECT_LE(probed.size(), ServerList::kMaxProbesPerPass);
    all.insert(all.end(), probed.begin(), probed.end());
    ++passes;
  }
  EXPECT_EQ(passes, (kServers + ServerList::kMaxProbesPerPass - 1) / ServerList::kMaxProbesPerPass);
  std::sort(all.begin(), all.end());
  // After sorting, no duplicates means no server was probed twice before every server had been
  // probed once.
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "every server probed once before any twice";
  EXPECT_EQ(all.size(), kServers);
  // With all servers probed and only 1 ms elapsed since, no server is due.
  EXPECT_TRUE(probe(1, false).empty());
}

TEST_F(ServerListTest, AServerListedTwiceInTheFileIsKeptOnce) {
  Bytes twice = serverMet(2);
  Bytes third = serverMet(1);  // the first server again
  twice[1] = 3;
  twice.insert(twice.end(), third.begin() + 5, third.end());
  writeFile(dir.file("server.met"), twice);
  ASSERT_TRUE(list.loadFile(dir.file("server.met")));
  EXPECT_EQ(list.size(), 2u);
  // The index follows removals.
  list.remove(ip4(10, 0, 0, 0), 4661);
  EXPECT_FALSE(list.contains(ip4(10, 0, 0, 0), 4661));
  EXPECT_TRUE(list.contains(ip4(10, 0, 0, 1), 4661));
  EXPECT_TRUE(list.removeAt(0));
  EXPECT_FALSE(list.contains(ip4(10, 0, 0, 1), 4661));
  EXPECT_TRUE(list.addIfNew(ip4(10, 0, 0, 1), 4661));
  EXPECT_EQ(list.size(), 1u);
}

// Each kind of non-file object fails the load with the usual alert but is not copied aside as
// damaged.
TEST_F(ServerListTest, SomethingOtherThanAFileIsNeverWaitedOn) {
  RecordingSink sink;
  const std::string path = dir.file("server.met");
  for (const support::NotAFile& kind : support::notAFileKinds()) {
    SCOPED_TRACE(kind.name);
    sink.clear();
    // Clears whatever the previous kind left at the path, so each kind is made fresh.
    std::filesystem::remove_all(path);
    ASSERT_TRUE(kind.make(path));
    EXPECT_FALSE(list.loadFile(path));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"Error loading: " + path});
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged")) << "not a data file: left as it is";
  }
}

}  // namespace
