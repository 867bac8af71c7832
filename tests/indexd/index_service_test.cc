/*
 * Tests IndexService directly, with no sockets. Each session's output goes to a FakeSession,
 * payloads are fed through handleMessage, and the frames written are compared with bytes built by
 * hand. Login takes two steps: the login message returns an Outcome that asks for a connect-back
 * probe, then finishLogin reports the probe's result and triggers the welcome frames and the
 * client ID. The clock is the now_ value passed into each call, so timeouts and status pushes
 * happen exactly when a test says. Datagrams go through handleDatagram into a FakeDatagrams sink.
 */
#include "index_service.h"

#include <gtest/gtest.h>

#include <map>

#include "fake_outputs.h"
#include "index_protocol.h"
#include "index_test_client.h"
#include "index_test_util.h"
#include "net/connection.h"

namespace {

class IndexServiceTest : public ::testing::Test {
 protected:
  IndexServiceTest() : service_(makeConfig()) {}

  static IndexConfig makeConfig() {
    IndexConfig c;
    c.name = "Test Server";
    c.description = "for tests";
    c.message = "Welcome";
    c.port = 4661;
    // This single peer is what the 0x14 server-list answer returns in StatusAndServerList: a count
    // of 1, its address, then port 4665.
    c.peers = {{textToIp("127.0.0.9"), 4665}};
    c.server_hash = hashOf(0x5E);
    return c;
  }

  uint32_t connect(const char* ip) {
    auto out = std::make_unique<FakeSession>();
    // The service is given only a raw pointer to the FakeSession, so outputs_ owns it under the
    // returned key for the fixture's lifetime.
    const uint32_t key = service_.openSession(textToIp(ip), textToIp("127.0.0.1"), out.get(), now_);
    outputs_[key] = std::move(out);
    return key;
  }

  IndexService::Outcome send(uint32_t key, uint8_t opcode, const Bytes& payload) {
    // handleMessage reads from a stream over a buffer's data, so it gets a mutable copy and the
    // caller's payload stays as it was.
    Bytes copy = payload;
    u9_memory_stream body(copy.data(), uint32_t(copy.size()));
    makeReadable(body);
    return service_.handleMessage(key, opcode, body);
  }

  // Logs a client in; its connect-back probe succeeds when `reachable`.
  uint32_t loggedIn(const char* ip, uint16_t port, const char* name, bool reachable) {
    // Both the address and the port are checked against the probe request, because the probe must
    // target the address the client connected from and the port it announced.
    const uint32_t key = connect(ip);
    IndexService::Outcome o = send(key, 0x01, loginPayload(hashOf(0xAA), port, name));
    EXPECT_FALSE(o.drop) << o.reason;
    EXPECT_TRUE(o.probe);
    EXPECT_EQ(o.probe_ip, textToIp(ip));
    EXPECT_EQ(o.probe_port, port);
    EXPECT_TRUE(service_.finishLogin(key, reachable));
    // Drains the four welcome frames so each test sees only the output of its own steps.
    out(key).take();
    return key;
  }

  FakeSession& out(uint32_t key) { return *outputs_.at(key); }

  void publish(uint32_t key, const std::vector<std::pair<MD4Hash, Meta*>>& files) {
    // A fatal assertion here returns from this helper only, so the calling test keeps running and
    // reports the failure.
    IndexService::Outcome o = send(key, 0x15, publishPayload({files.begin(), files.end()}));
    ASSERT_FALSE(o.drop) << o.reason;
  }

  // The files of a search answer: their names in order, and the more flag.
  std::vector<std::string> results(uint32_t key, const Bytes& tree, bool* more = nullptr) {
    // Expects exactly one 0x33 frame. A frame is the marker, a 4-byte length, then the opcode at
    // byte 5, so the answer body starts at byte 6.
    IndexService::Outcome o = send(key, 0x16, tree);
    EXPECT_FALSE(o.drop) << o.reason;
    std::vector<Bytes> frames = out(key).take();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1) return {};
    Bytes& f = frames[0];
    EXPECT_EQ(f[5], 0x33);
    u9_memory_stream in(f.data() + 6, uint32_t(f.size() - 6));
    makeReadable(in);
    const uint32_t n = read_32(in);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) {
      Meta m;
      // Each result record begins with 22 bytes: a 16-byte hash, a 4-byte ID and a 2-byte port.
      // They are skipped to reach the tags, which carry the name.
      in.seek(in.position() + 22);
      EXPECT_TRUE(m.fromNetwork(in));
      char name[256];
      m.getString(MetaTag::wireName(SPECIAL_NAME), name, sizeof name);
      names.emplace_back(name);
    }
    const uint8_t flag = read_8(in);
    if (more) *more = flag != 0;
    // The more flag must be the last byte, with nothing after it.
    EXPECT_EQ(in.position(), in.length());
    return names;
  }

  // Starts above zero so that now_ - 1 is still a valid earlier clock value in the overdue test.
  uint32_t now_ = 1000;
  IndexService service_;
  std::map<uint32_t, std::unique_ptr<FakeSession>> outputs_;
};

TEST_F(IndexServiceTest, LoginOfAReachableClientGivesItsAddressAsId) {
  const uint32_t key = connect("127.0.0.2");
  IndexService::Outcome o = send(key, 0x01, loginPayload(hashOf(0xAA), 4662, "alice"));
  ASSERT_TRUE(o.probe);
  EXPECT_TRUE(out(key).frames.empty());  // nothing before the probe ends
  ASSERT_TRUE(service_.finishLogin(key, true));

  std::vector<Bytes> f = out(key).take();
  // The welcome comes in a fixed order: message 0x38, ID 0x40, server identity 0x41, status 0x34.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], frame(0x38, join({le16(7), text("Welcome")})));
  EXPECT_EQ(f[1], frame(0x40, {0x7F, 0x00, 0x00, 0x02}));
  const MD4Hash server = hashOf(0x5E);
  EXPECT_EQ(f[2], frame(0x41, join({Bytes(server.bytes, server.bytes + 16), {0x7F, 0, 0, 1}, le16(4661),
                                      le32(2), {0x02, 0x01, 0x00, 0x01}, le16(11), text("Test Server"),
                                      {0x02, 0x01, 0x00, 0x0B}, le16(9), text("for tests")})));
  // Status counts 1 user and 0 files.
  EXPECT_EQ(f[3], frame(0x34, join({le32(1), le32(0)})));
  EXPECT_EQ(service_.clientId(key), 0x0200007Fu);
}

TEST_F(IndexServiceTest, UnreachableClientsGetDistinctLowIds) {
  // Both clients share one address but differ in port. Neither passes the probe, so each gets a
  // low ID in 1..0xFFFFFF, and the two must differ.
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", false);
  const uint32_t b = loggedIn("127.0.0.2", 4663, "b", false);
  EXPECT_GE(service_.clientId(a), 1u);
  EXPECT_LE(service_.clientId(a), 0xFFFFFFu);
  EXPECT_NE(service_.clientId(a), service_.clientId(b));

  // Port 0: nothing to connect back to, answered at once with a low ID.
  const uint32_t c = connect("127.0.0.3");
  IndexService::Outcome o = send(c, 0x01, loginPayload(hashOf(0xAA), 0, "c"));
  EXPECT_FALSE(o.probe);
  EXPECT_FALSE(o.drop);
  EXPECT_LE(service_.clientId(c), 0xFFFFFFu);
  EXPECT_NE(service_.clientId(c), 0u);
  EXPECT_EQ(out(c).take().size(), 4u);
  // The two probe failures and the port-0 login are all counted as users.
  EXPECT_EQ(service_.userCount(), 3u);
}

TEST_F(IndexServiceTest, StatusAndServerList) {
  const uint32_t key = loggedIn("127.0.0.2", 4662, "a", true);
  // 0x14 is answered with the 0x32 server list, and 0x21 with a 0x34 status.
  EXPECT_FALSE(send(key, 0x14, {}).drop);
  EXPECT_FALSE(send(key, 0x21, {}).drop);
  std::vector<Bytes> f = out(key).take();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], frame(0x32, join({{1}, {127, 0, 0, 9}, le16(4665)})));
  EXPECT_EQ(f[1], frame(0x34, join({le32(1), le32(0)})));
}

TEST_F(IndexServiceTest, BadInputDropsTheClient) {
  struct Row {
    const char* name;
    uint8_t opcode;
    Bytes payload;
    bool log_in_first;
  } rows[] = {
      {"search before login", 0x16, {0x04}, false},
      {"login cut short", 0x01, Bytes(20, 0), false},
      {"login with a bad tag type", 0x01, join({Bytes(22, 0), le32(1), {0x09, 0x01, 0x00, 0x6E}}), false},
      {"login record too large", 0x01,
       join({Bytes(22, 0), le32(1), {0x07, 0x01, 0x00, 0x6E}, le32(5000), Bytes(5000, 0x42)}), false},
      {"publish count beyond the body", 0x15, join({le32(1000000), Bytes(100, 0)}), true},
      {"publish record cut short", 0x15, join({le32(1), Bytes(22, 0), le32(2), {0x03, 0x01, 0x00, 0x02}}),
       true},
      {"search tree of unknown node", 0x16, {0x05}, true},
      {"search tree cut short", 0x16, {0x01, 0x05, 0x00, 0x61}, true},
      {"sources without a hash", 0x19, Bytes(10, 0), true},
      {"callback without an ID", 0x1C, {0x01}, true},
  };
  // Each row runs on a fresh session from one address and is closed afterwards, so a session that
  // was dropped before login and one dropped after login both leave userCount at 0.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t key = row.log_in_first ? loggedIn("127.0.0.5", 4662, "x", true) : connect("127.0.0.5");
    IndexService::Outcome o = send(key, row.opcode, row.payload);
    EXPECT_TRUE(o.drop);
    // Every drop must carry a non-empty reason.
    EXPECT_FALSE(o.reason.empty());
    service_.closeSession(key);
  }
  EXPECT_EQ(service_.userCount(), 0u);
  // An unknown opcode is only logged.
  const uint32_t key = loggedIn("127.0.0.5", 4662, "x", true);
  EXPECT_FALSE(send(key, 0x77, {1, 2, 3}).drop);
}

TEST_F(IndexServiceTest, PublishedFilesAreFoundByWordsTypeSizeAndNot) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  auto song = fileTags("Some Band - Live.mp3", 5000000, "Audio", "mp3");
  auto film = fileTags("Band on the run (1999).avi", 700000000, "Video", "avi");
  auto demo = fileTags("demo_band.mp3", 1000, "Audio", "mp3");
  publish(a, {{hashOf(1), song.get()}, {hashOf(2), film.get()}, {hashOf(3), demo.get()}});

  const Bytes abc = {0x01, 0x03, 0x00, 0x61, 0x62, 0x63};  // the word abc
  // None of the three names contains abc, so the answer is an empty list, not a drop.
  EXPECT_TRUE(results(a, abc).empty());
  // Size > 1000: value, comparison 1, the one-byte tag name 0x02.
  const Bytes bigger = {0x03, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00, 0x02};
  // The demo file is exactly 1000 bytes, so the strict greater-than comparison leaves it out.
  EXPECT_EQ(results(a, bigger), (std::vector<std::string>{"Some Band - Live.mp3", "Band on the run (1999).avi"}));

  struct Row {
    const char* name;
    std::unique_ptr<SearchNode> tree;
    std::vector<std::string> found;
  } rows[] = {
      {"one word, any case in the file", word("band"),
       {"Some Band - Live.mp3", "Band on the run (1999).avi", "demo_band.mp3"}},
      {"part of a word", word("emo"), {"demo_band.mp3"}},
      {"two words", both(SEARCH_AND, word("band"), word("live")), {"Some Band - Live.mp3"}},
      {"phrase in the name", tagText("band on", SPECIAL_NAME), {"Band on the run (1999).avi"}},
      {"type", both(SEARCH_AND, tagText("band", SPECIAL_NAME), tagText("audio", SPECIAL_TYPE)),
       {"Some Band - Live.mp3", "demo_band.mp3"}},
      {"size at most", both(SEARCH_AND, word("band"), sizeCompare(5000000, COMPARE_LESS_EQUAL)),
       {"Some Band - Live.mp3", "demo_band.mp3"}},
      {"and not", both(SEARCH_AND_NOT, word("band"), word("mp3")), {"Band on the run (1999).avi"}},
      {"or", both(SEARCH_OR, word("run"), word("demo")), {"Band on the run (1999).avi", "demo_band.mp3"}},
      {"capitals in the query are folded on reading", word("BAND on"), {"Band on the run (1999).avi"}},
      {"everything", std::make_unique<SN_All>(),
       {"Some Band - Live.mp3", "Band on the run (1999).avi", "demo_band.mp3"}},
  };
  // Expected names follow publish order, so the tests also check the order of matches.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(results(a, treeBytes(*row.tree)), row.found);
  }
}

TEST_F(IndexServiceTest, ResultRecordsCarryTheTagsAndAvailability) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  const uint32_t b = loggedIn("127.0.0.3", 4662, "b", true);
  auto tags = fileTags("abc", 3);
  publish(a, {{hashOf(7), tags.get()}});
  // Both clients publish the same hash. The index keeps one record whose availability counts both
  // publishers.
  publish(b, {{hashOf(7), tags.get()}});
  send(a, 0x16, {0x01, 0x03, 0x00, 0x61, 0x62, 0x63});
  std::vector<Bytes> f = out(a).take();
  ASSERT_EQ(f.size(), 1u);
  const MD4Hash h = hashOf(7);
  // The 22-byte prefix has the hash, then the zero ID and port that publishPayload wrote. Three
  // tags follow, with availability 2, then a more flag of 0.
  EXPECT_EQ(f[0], frame(0x33, join({le32(1), Bytes(h.bytes, h.bytes + 16), le32(0), le16(0), le32(3),
                                      {0x02, 0x01, 0x00, 0x01}, le16(3), text("abc"),  // Name
                                      {0x03, 0x01, 0x00, 0x02}, le32(3),               // Size
                                      {0x03, 0x01, 0x00, 0x15}, le32(2),               // Availability
                                      {0x00}})));
}

TEST_F(IndexServiceTest, AtMostTheResultLimitThenTheMoreFlag) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  std::vector<std::unique_ptr<Meta>> tags;
  std::vector<std::pair<MD4Hash, Meta*>> files;
  for (int i = 0; i < 201; ++i) {
    tags.push_back(fileTags(("many " + std::to_string(i)).c_str(), 1));
    // The hashes are unique: the first byte is 1 for i < 200 and 2 for i = 200, and the second
    // byte is i % 200.
    files.emplace_back(hashOf(uint8_t(1 + i / 200), uint8_t(i % 200)), tags.back().get());
  }
  publish(a, files);
  bool more = false;
  // 201 files match, and the answer stops at 200 with the more flag set.
  EXPECT_EQ(results(a, treeBytes(*word("many")), &more).size(), 200u);
  EXPECT_TRUE(more);
  // Only "many 200" contains 200, so a single result comes back without the flag.
  EXPECT_EQ(results(a, treeBytes(*word("200")), &more).size(), 1u);
  EXPECT_FALSE(more);
}

TEST_F(IndexServiceTest, SourcesNeverNameTheAsker) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  const uint32_t b = loggedIn("127.0.0.3", 5000, "b", false);
  const uint32_t c = loggedIn("127.0.0.4", 4662, "c", true);
  const uint32_t pending = connect("127.0.0.6");
  send(pending, 0x01, loginPayload(hashOf(0xAA), 4662, "still probing"));  // no ID yet
  auto tags = fileTags("shared", 1);
  // The pending client may publish while its probe runs, but it must not appear as a source.
  for (uint32_t k : {a, b, pending}) publish(k, {{hashOf(9), tags.get()}});

  const MD4Hash h = hashOf(9);
  const Bytes ask(h.bytes, h.bytes + 16);
  send(a, 0x19, ask);
  // For a, the asker is left out and the pending client has no ID yet, so b is the only source:
  // its low ID and port 5000.
  EXPECT_EQ(out(a).take(), (std::vector<Bytes>{frame(0x42, join({ask, {1}, le32(service_.clientId(b)),
                                                                   le16(5000)}))}));
  send(c, 0x19, ask);
  EXPECT_EQ(out(c).take(), (std::vector<Bytes>{frame(0x42, join({ask, {2}, {127, 0, 0, 2}, le16(4662),
                                                                   le32(service_.clientId(b)), le16(5000)}))}));
  // A client that leaves is no source any more.
  service_.closeSession(b);
  send(c, 0x19, ask);
  EXPECT_EQ(out(c).take(), (std::vector<Bytes>{frame(0x42, join({ask, {1}, {127, 0, 0, 2}, le16(4662)}))}));
  const MD4Hash unknown = hashOf(10);
  send(c, 0x19, Bytes(unknown.bytes, unknown.bytes + 16));
  // An unknown hash gets a zero-count answer instead of a drop.
  EXPECT_EQ(out(c).take()[0], frame(0x42, join({Bytes(unknown.bytes, unknown.bytes + 16), {0}})));
}

TEST_F(IndexServiceTest, UsersSearchMatchesLoggedInClientsByName) {
  loggedIn("127.0.0.2", 4662, "alice", true);
  const uint32_t b = loggedIn("127.0.0.3", 4662, "bob", false);
  const uint32_t pending = connect("127.0.0.4");
  send(pending, 0x01, loginPayload(hashOf(0xAA), 4662, "alicia"));  // not logged in yet: not listed

  // "ali" matches alice only; alicia is still probing.
  send(b, 0x1A, treeBytes(*word("ali")));
  std::vector<Bytes> f = out(b).take();
  ASSERT_EQ(f.size(), 1u);
  const Bytes record = loginPayload(hashOf(0xAA), 4662, "alice");
  // The record as the client sent it, with the ID the server gave.
  Bytes expected = record;
  const Bytes id = {0x7F, 0, 0, 2};
  // Offset 16 is the 4-byte ID field after the 16-byte hash, where loginPayload wrote 0.
  std::copy(id.begin(), id.end(), expected.begin() + 16);
  EXPECT_EQ(f[0], frame(0x43, join({le32(1), expected})));
}

TEST_F(IndexServiceTest, CallbacksReachLowIdClientsOrFail) {
  const uint32_t asker = loggedIn("127.0.0.2", 4662, "asker", true);
  const uint32_t low = loggedIn("127.0.0.3", 4700, "low", false);
  const uint32_t high = loggedIn("127.0.0.4", 4662, "high", true);
  const uint32_t low_id = service_.clientId(low);

  // The low-ID target gets 0x35 with the asker's address and port. The asker is sent nothing on
  // success.
  send(asker, 0x1C, le32(low_id));
  EXPECT_EQ(out(low).take(), (std::vector<Bytes>{frame(0x35, join({{127, 0, 0, 2}, le16(4662)}))}));
  EXPECT_TRUE(out(asker).take().empty());

  // A high ID cannot be called back, and low_id + 1000 belongs to no client. Both are answered
  // with 0x36, which echoes the ID.
  for (uint32_t id : {service_.clientId(high), low_id + 1000}) {
    send(asker, 0x1C, le32(id));
    EXPECT_EQ(out(asker).take(), (std::vector<Bytes>{frame(0x36, le32(id))}));
  }
  // Once the low-ID client has left, its ID no longer reaches anyone.
  service_.closeSession(low);
  send(asker, 0x1C, le32(low_id));
  EXPECT_EQ(out(asker).take(), (std::vector<Bytes>{frame(0x36, le32(low_id))}));
}

TEST_F(IndexServiceTest, Datagrams) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  const uint32_t low = loggedIn("127.0.0.3", 4700, "low", false);
  auto small = fileTags("udp small", 10);
  // A name of over 3100 characters makes this file's record too large for one datagram.
  auto huge = fileTags(("udp " + std::string(3100, 'h')).c_str(), 20);
  publish(a, {{hashOf(1), small.get()}, {hashOf(2), huge.get()}});
  const uint32_t from = textToIp("127.0.0.7");
  FakeDatagrams out;

  auto datagram = [&](const Bytes& bytes) {
    return service_.handleDatagram(from, 5000, bytes.data(), uint32_t(bytes.size()), out);
  };

  // 0x96 carries a challenge. The 0x97 reply echoes it, then gives 2 users and 2 files.
  EXPECT_TRUE(datagram(join({{0xE3, 0x96}, le32(0x12345678)})));
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0], join({{0xE3, 0x97}, le32(0x12345678), le32(2), le32(2)}));
  EXPECT_EQ(out.to[0], std::make_pair(from, 5000u));

  // One datagram per result; the record too large for one is left out.
  out.sent.clear();
  // "udp" matches both files, yet only the small file's record is sent.
  EXPECT_TRUE(datagram(join({{0xE3, 0x98}, treeBytes(*word("udp"))})));
  ASSERT_EQ(out.sent.size(), 1u);
  const MD4Hash h1 = hashOf(1);
  EXPECT_EQ(out.sent[0], join({{0xE3, 0x99}, Bytes(h1.bytes, h1.bytes + 16), le32(0), le16(0), le32(3),
                                 {0x02, 0x01, 0x00, 0x01}, le16(9), text("udp small"), {0x03, 0x01, 0x00, 0x02},
                                 le32(10), {0x03, 0x01, 0x00, 0x15}, le32(1)}));

  out.sent.clear();
  EXPECT_TRUE(datagram(join({{0xE3, 0x9A}, Bytes(h1.bytes, h1.bytes + 16)})));
  EXPECT_EQ(out.sent, (std::vector<Bytes>{join({{0xE3, 0x9B}, Bytes(h1.bytes, h1.bytes + 16), {1},
                                                  {127, 0, 0, 2}, le16(4662)})}));

  out.sent.clear();
  EXPECT_TRUE(datagram(join({{0xE3, 0x9C}, le32(0x0700007F), le16(4800), le32(service_.clientId(low))})));
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(this->out(low).take(), (std::vector<Bytes>{frame(0x35, join({{127, 0, 0, 7}, le16(4800)}))}));
  // The target 0x0200007F is a's high ID, so the sender gets a 0x9E datagram echoing it.
  EXPECT_TRUE(datagram(join({{0xE3, 0x9C}, le32(0x0700007F), le16(4800), le32(0x0200007F)})));
  EXPECT_EQ(out.sent, (std::vector<Bytes>{join({{0xE3, 0x9E}, le32(0x0200007F)})}));

  out.sent.clear();
  struct Row {
    const char* name;
    Bytes bytes;
  } malformed[] = {
      {"empty", {}},
      {"wrong marker", {0xE4, 0x96, 0, 0, 0, 0}},
      {"status without challenge", {0xE3, 0x96, 0x01}},
      {"search tree cut short", {0xE3, 0x98, 0x01, 0x09, 0x00}},
      {"sources without hash", {0xE3, 0x9A, 0x01}},
      {"unknown opcode", {0xE3, 0x42}},
  };
  for (const Row& row : malformed) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(datagram(row.bytes));
  }
  EXPECT_TRUE(out.sent.empty());
}

// The status a client holds follows the counts, pushed by the housekeeping passes at most
// once per status_push_ms: a burst of logins is one push, not one per login.
TEST_F(IndexServiceTest, ChangedCountsArePushedAtMostOncePerPeriod) {
  // makeConfig leaves status_push_ms unset, so the service runs with the default period read here.
  const uint32_t period = IndexConfig{}.status_push_ms;
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", true);
  auto status = [](uint32_t users, uint32_t files) { return frame(0x34, join({le32(users), le32(files)})); };
  // The login's own status counts from the first pass after it.
  EXPECT_EQ(service_.pushStatus(now_), 0u);
  // No counts changed since the previous pass, so nothing is sent.
  EXPECT_EQ(service_.pushStatus(now_ + 5 * period), 0u) << "nothing changed: nothing is sent";
  EXPECT_TRUE(out(a).take().empty());

  now_ += 5 * period;
  const uint32_t b = loggedIn("127.0.0.3", 4662, "b", true);
  const uint32_t c = loggedIn("127.0.0.4", 4662, "c", true);
  auto tags = fileTags("fresh file", 1);
  publish(c, {{hashOf(1), tags.get()}});
  out(c).take();
  // a got its last status long ago: the three changes go out in one push.
  EXPECT_EQ(service_.pushStatus(now_), 1u);
  EXPECT_EQ(out(a).take(), std::vector<Bytes>{status(3, 1)});
  // b and c: their login status is the latest until c's file; they wait a period from the
  // pass that first saw them.
  EXPECT_EQ(service_.pushStatus(now_ + period - 1), 0u);
  // b and c were first seen at now_, so they become due exactly one period later.
  EXPECT_EQ(service_.pushStatus(now_ + period), 2u);
  EXPECT_EQ(out(b).take(), std::vector<Bytes>{status(3, 1)});
  EXPECT_EQ(out(c).take(), std::vector<Bytes>{status(3, 1)});

  // A client leaves: each of the others hears of it a period after its own last push.
  service_.closeSession(c);
  // a was last pushed at now_ and is due. b was pushed at now_ + period and must wait until now_ +
  // 2 * period.
  EXPECT_EQ(service_.pushStatus(now_ + period + 1), 1u);
  EXPECT_EQ(out(a).take(), std::vector<Bytes>{status(2, 0)});
  EXPECT_TRUE(out(b).take().empty());
  EXPECT_EQ(service_.pushStatus(now_ + 2 * period - 1), 0u);
  EXPECT_EQ(service_.pushStatus(now_ + 2 * period), 1u);
  EXPECT_EQ(out(b).take(), std::vector<Bytes>{status(2, 0)});

  // A client that asked (0x21) holds the counts already: nothing is pushed to it.
  const uint32_t d = loggedIn("127.0.0.5", 4662, "d", true);
  // d's login raised the count to 3. a's own request for status makes its counts current.
  EXPECT_FALSE(send(a, 0x21, {}).drop);
  EXPECT_EQ(out(a).take(), std::vector<Bytes>{status(3, 0)});
  // At this pass only b is behind. d got the latest counts in its welcome, and a through its
  // request.
  EXPECT_EQ(service_.pushStatus(now_ + 3 * period), 1u);
  EXPECT_EQ(out(b).take(), std::vector<Bytes>{status(3, 0)});
  EXPECT_TRUE(out(a).take().empty());
  EXPECT_TRUE(out(d).take().empty());
}

TEST_F(IndexServiceTest, LeavingFreesFilesAndLowId) {
  const uint32_t a = loggedIn("127.0.0.2", 4662, "a", false);
  auto tags = fileTags("gone soon", 1);
  publish(a, {{hashOf(1), tags.get()}});
  EXPECT_EQ(service_.fileCount(), 1u);
  // Closing the session removes the user and its published file, even though it was a low-ID
  // client.
  service_.closeSession(a);
  EXPECT_EQ(service_.fileCount(), 0u);
  EXPECT_EQ(service_.userCount(), 0u);
  const uint32_t b = loggedIn("127.0.0.3", 4662, "b", true);
  // The file is gone from search as well as from the count.
  EXPECT_TRUE(results(b, treeBytes(*word("gone"))).empty());
}

TEST_F(IndexServiceTest, SilentConnectionsAreOverdueAfterTheLoginTimeout) {
  const uint32_t silent = connect("127.0.0.2");
  const uint32_t waiting = connect("127.0.0.3");
  send(waiting, 0x01, loginPayload(hashOf(0xAA), 4662, "w"));  // a valid message: probing now
  loggedIn("127.0.0.4", 4662, "in", true);
  // 59999 ms after opening, no session is overdue.
  EXPECT_TRUE(service_.overdueSessions(now_ + 59999).empty());
  // A clock read just before the sessions opened: none is overdue.
  EXPECT_TRUE(service_.overdueSessions(now_ - 1).empty());
  // At exactly 60000 ms, only the session that never sent a message is overdue. The probing
  // session and the logged-in one are not listed.
  EXPECT_EQ(service_.overdueSessions(now_ + 60000), (std::vector<uint32_t>{silent}));
}

}  // namespace
