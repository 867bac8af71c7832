// The index server on loopback: an in-process server and clients on 127.0.0.x addresses.
#include "index_server.h"

#include <gtest/gtest.h>

#include "index_protocol.h"
#include "index_test_client.h"
#include "net/connection.h"
#include "support/wait.h"

namespace {

// Each test gets its own server started on loopback; SetUp fails the test if the server did not
// start.
class IndexServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.started()); }

  // A client that has connected and logged in.
  std::unique_ptr<TestClient> client(const char* ip, bool reachable, const char* name, uint32_t* id = nullptr) {
    // Connects from the given address and logs in, failing the test on an ID of 0; `id` receives
    // the ID when given.
    auto c = std::make_unique<TestClient>(ip, reachable);
    EXPECT_TRUE(c->connect(server_.port()));
    const uint32_t got = c->login(name);
    EXPECT_NE(got, 0u);
    if (id) *id = got;
    return c;
  }

  // Asks until the server reports `n` files: a disconnect is seen by the server on its own
  // time, with nothing the other clients could wait on.
  bool waitForFiles(TestClient& c, uint32_t n) {
    // status() returns the users and files counts; only the files count is polled here, for up to
    // 2 s.
    return support::eventually([&] { return c.status().second == n; }, std::chrono::seconds(2));
  }

  LoopbackServer server_;
};

TEST_F(IndexServerTest, LoginGivesHighIdsToReachableClientsAndLowIdsToOthers) {
  uint32_t a_id = 0, b_id = 0, c_id = 0;
  auto a = client("127.0.0.2", true, "a", &a_id);
  auto b = client("127.0.0.3", true, "b", &b_id);
  auto c = client("127.0.0.4", false, "c", &c_id);
  EXPECT_EQ(a_id, 0x0200007Fu);
  EXPECT_EQ(b_id, 0x0300007Fu);
  // The unreachable client gets a low ID, somewhere from 1 to 0xFFFFFF.
  EXPECT_GE(c_id, 1u);
  EXPECT_LE(c_id, 0xFFFFFFu);

  // Welcome message, ID, identity, status, in that order.
  ASSERT_EQ(c->loginAnswers.size(), 4u);
  EXPECT_EQ(c->loginAnswers[0].opcode, 0x38);
  EXPECT_EQ(c->loginAnswers[0].payload, join({le16(14), text("Hello loopback")}));
  EXPECT_EQ(c->loginAnswers[1].opcode, 0x40);
  EXPECT_EQ(c->loginAnswers[2].opcode, 0x41);
  const Bytes& identity = c->loginAnswers[2].payload;
  const MD4Hash h = hashOf(0x5E);
  EXPECT_EQ(identity, join({Bytes(h.bytes, h.bytes + 16), {127, 0, 0, 1}, le16(server_.port()), le32(2),
                              {0x02, 0x01, 0x00, 0x01}, le16(14), text("Loopback Index"), {0x02, 0x01, 0x00, 0x0B},
                              le16(11), text("test server")}));
  // Status counts 3 users (a, b and c) and 0 files.
  EXPECT_EQ(c->loginAnswers[3], (TestClient::Message{0x34, join({le32(3), le32(0)})}));
}

TEST_F(IndexServerTest, PublishSearchAndSourcesEndToEnd) {
  auto a = client("127.0.0.2", true, "a");
  uint32_t b_id = 0;
  auto b = client("127.0.0.3", false, "b", &b_id);
  auto song = fileTags("Loopback Song.mp3", 4000000, "Audio", "mp3");
  auto clip = fileTags("Loopback Clip.avi", 90000000, "Video", "avi");
  a->send(0x15, publishPayload({{hashOf(1), song.get()}, {hashOf(2), clip.get()}}));
  EXPECT_EQ(a->status(), std::make_pair(2u, 2u));
  b->send(0x15, publishPayload({{hashOf(1), song.get()}}));
  // b shares the hash a already published, so the server still counts 2 files.
  EXPECT_EQ(b->status(), std::make_pair(2u, 2u));

  struct Row {
    const char* name;
    std::unique_ptr<SearchNode> tree;
    std::vector<std::string> found;
  } rows[] = {
      {"word", word("loopback"), {"Loopback Song.mp3", "Loopback Clip.avi"}},
      {"type", both(SEARCH_AND, word("loopback"), tagText("video", SPECIAL_TYPE)), {"Loopback Clip.avi"}},
      {"size", both(SEARCH_AND, word("loopback"), sizeCompare(5000000, COMPARE_LESS)), {"Loopback Song.mp3"}},
      {"and not", both(SEARCH_AND_NOT, word("loopback"), word("song")), {"Loopback Clip.avi"}},
      {"nothing", word("absent"), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    b->send(0x16, treeBytes(*row.tree));
    bool more = true;
    // resultNames takes the names from the 0x33 answer; every result list here is small, so the
    // more flag must be false.
    EXPECT_EQ(resultNames(b->expect(0x33).payload, &more), row.found);
    EXPECT_FALSE(more);
  }

  // Sources of the song: b asks and gets a only; a asks and gets b only.
  const MD4Hash h1 = hashOf(1);
  const Bytes ask(h1.bytes, h1.bytes + 16);
  b->send(0x19, ask);
  // The answer holds the hash, a count of 1 and the other holder's ID and port: the asker is left
  // out of its own sources.
  EXPECT_EQ(b->expect(0x42).payload, join({ask, {1}, le32(0x0200007F), le16(a->port())}));
  a->send(0x19, ask);
  EXPECT_EQ(a->expect(0x42).payload, join({ask, {1}, le32(b_id), le16(b->port())}));

  // a leaves: its clip goes, the song stays with b alone.
  a.reset();
  ASSERT_TRUE(waitForFiles(*b, 1));
  b->send(0x16, treeBytes(*word("loopback")));
  EXPECT_EQ(resultNames(b->expect(0x33).payload), (std::vector<std::string>{"Loopback Song.mp3"}));
  b->send(0x19, ask);
  // Only b holds the song now, and the asker is left out, so the count is 0 and nothing follows
  // it.
  EXPECT_EQ(b->expect(0x42).payload, join({ask, {0}}));
}

TEST_F(IndexServerTest, ServerListStatusAndUsers) {
  auto a = client("127.0.0.2", true, "alice");
  auto b = client("127.0.0.3", true, "bob");
  a->send(0x14, {});
  // The default config has no peers, so the server list is only a count of 0.
  EXPECT_EQ(a->expect(0x32).payload, Bytes{0});
  a->send(0x21, {});
  EXPECT_EQ(a->expect(0x34).payload, join({le32(2), le32(0)}));
  a->send(0x1A, treeBytes(*word("bob")));
  const Bytes users = a->expect(0x43).payload;
  // The expected user record is b's login payload with its ID written over the four bytes at
  // offset 16.
  Bytes record = loginPayload(hashOf(0xAA), b->port(), "bob");
  const Bytes id = le32(0x0300007F);
  std::copy(id.begin(), id.end(), record.begin() + 16);
  EXPECT_EQ(users, join({le32(1), record}));
}

TEST_F(IndexServerTest, CallbacksBothWays) {
  auto asker = client("127.0.0.2", true, "asker");
  uint32_t low_id = 0;
  auto low = client("127.0.0.3", false, "low", &low_id);
  ASSERT_LE(low_id, 0xFFFFFFu);

  asker->send(0x1C, le32(low_id));
  // The low-ID client is told the asker's address and port, so that it can connect out to the
  // asker.
  EXPECT_EQ(low->expect(0x35).payload, join({{127, 0, 0, 2}, le16(asker->port())}));

  asker->send(0x1C, le32(0x0300007F));  // a high ID is no callback target
  EXPECT_EQ(asker->expect(0x36).payload, le32(0x0300007F));
}

TEST_F(IndexServerTest, DatagramsFromAnyAddress) {
  uint32_t low_id = 0;
  auto a = client("127.0.0.2", true, "a");
  auto low = client("127.0.0.3", false, "low", &low_id);
  auto tags = fileTags("datagram file", 77);
  a->send(0x15, publishPayload({{hashOf(3), tags.get()}}));
  EXPECT_EQ(a->status(), std::make_pair(2u, 1u));

  TestDatagrams udp("127.0.0.9");
  // Datagrams go to the TCP port plus 4; a status request echoes the 4242 sent, then gives 2 users
  // and 1 file.
  const uint16_t udp_port = uint16_t(server_.port() + 4);
  udp.send(udp_port, join({{0xE3, 0x96}, le32(4242)}));
  EXPECT_EQ(udp.receive(), join({{0xE3, 0x97}, le32(4242), le32(2), le32(1)}));

  udp.send(udp_port, join({{0xE3, 0x98}, treeBytes(*word("datagram"))}));
  std::optional<Bytes> result = udp.receive();
  ASSERT_TRUE(result);
  const MD4Hash h = hashOf(3);
  // A datagram result carries the hash, zero for ID and port, and the file's three tags.
  EXPECT_EQ(*result, join({{0xE3, 0x99}, Bytes(h.bytes, h.bytes + 16), le32(0), le16(0), le32(3),
                             {0x02, 0x01, 0x00, 0x01}, le16(13), text("datagram file"), {0x03, 0x01, 0x00, 0x02},
                             le32(77), {0x03, 0x01, 0x00, 0x15}, le32(1)}));

  udp.send(udp_port, join({{0xE3, 0x9A}, Bytes(h.bytes, h.bytes + 16)}));
  EXPECT_EQ(udp.receive(), join({{0xE3, 0x9B}, Bytes(h.bytes, h.bytes + 16), {1}, le32(0x0200007F),
                                   le16(a->port())}));

  udp.send(udp_port, join({{0xE3, 0x9C}, le32(0x0900007F), le16(4800), le32(low_id)}));
  EXPECT_EQ(low->expect(0x35).payload, join({{127, 0, 0, 9}, le16(4800)}));
  // No client holds ID low_id + 1, so the sender gets a 0x9E answer naming that ID.
  udp.send(udp_port, join({{0xE3, 0x9C}, le32(0x0900007F), le16(4800), le32(low_id + 1)}));
  EXPECT_EQ(udp.receive(), join({{0xE3, 0x9E}, le32(low_id + 1)}));

  // Malformed datagrams are dropped; the next good one is answered as usual.
  udp.send(udp_port, {0x00, 0x96, 1, 2, 3, 4});
  udp.send(udp_port, {0xE3, 0x98, 0x07});
  udp.send(udp_port, join({{0xE3, 0x96}, le32(1)}));
  EXPECT_EQ(udp.receive(), join({{0xE3, 0x97}, le32(1), le32(2), le32(1)}));
}

TEST_F(IndexServerTest, BadInputDropsOnlyThatClient) {
  auto good = client("127.0.0.2", true, "good");
  auto tags = fileTags("still here", 1);
  good->send(0x15, publishPayload({{hashOf(4), tags.get()}}));
  EXPECT_EQ(good->status(), std::make_pair(1u, 1u));

  struct Row {
    const char* name;
    bool log_in_first;
    Bytes bytes;
  } rows[] = {
      {"garbage", false, text("GET / HTTP/1.0\r\n\r\n")},
      {"frame over 16 MiB", false, join({{0xE3}, le32(16 * 1024 * 1024 + 1), {0x01}})},
      {"frame over 16 MiB after login", true, join({{0xE3}, le32(0x7FFFFFFF), {0x15}})},
      {"empty frame", true, join({{0xE3}, le32(0)})},
      {"truncated file record", true,
       join({{0xE3}, le32(1 + 4 + 22 + 4 + 4), {0x15}, le32(1), Bytes(22, 0x11), le32(1), {0x03, 0x01, 0x00, 0x02}})},
      {"publish count beyond the body", true, join({{0xE3}, le32(1 + 4), {0x15}, le32(0xFFFFFFFF)})},
      {"search before login", false, join({{0xE3}, le32(2), {0x16, 0x04}})},
  };
  int n = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string ip = "127.0.0." + std::to_string(n++);
    TestClient bad(ip.c_str(), true);
    ASSERT_TRUE(bad.connect(server_.port()));
    if (row.log_in_first) {
      ASSERT_NE(bad.login("bad"), 0u);
    }
    bad.sendRaw(row.bytes);
    // Each bad input closes only that connection; the good client's search must still find its
    // file right after.
    EXPECT_TRUE(bad.waitClosed());
    // The good client carries on.
    good->send(0x16, treeBytes(*word("still")));
    EXPECT_EQ(resultNames(good->expect(0x33).payload), (std::vector<std::string>{"still here"}));
  }
  // The bad clients that logged in are gone again, so the counts stay 1 user and 1 file.
  EXPECT_EQ(good->status(), std::make_pair(1u, 1u));
}

// The housekeeping sends the logged-in clients their changed status on its own; with no
// period to wait, the first client hears of the second's login without asking.
TEST(IndexServerStatusTest, ALoggedInClientIsSentTheCountsWhenTheyChange) {
  IndexConfig config = LoopbackServer::defaultConfig();
  config.status_push_ms = 0;
  LoopbackServer server(config);
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    clients.push_back(std::make_unique<TestClient>(ip, true));
    ASSERT_TRUE(clients.back()->connect(server.port()));
    ASSERT_NE(clients.back()->login(ip), 0u);
  }
  // The first client is sent status without asking and may wait up to 30 s for it; 2 users shows
  // it heard of the second login.
  EXPECT_EQ(clients[0]->expect(0x34, 30000).payload, join({le32(2), le32(0)}));
}

TEST(IndexServerTimeoutTest, AClientSilentAfterConnectingIsDropped) {
  IndexConfig config = LoopbackServer::defaultConfig();
  // A connection that has not logged in within 300 ms is closed.
  config.login_timeout_ms = 300;
  LoopbackServer server(config);
  ASSERT_TRUE(server.started());
  TestClient silent("127.0.0.2", true);
  ASSERT_TRUE(silent.connect(server.port()));
  TestClient active("127.0.0.3", true);
  ASSERT_TRUE(active.connect(server.port()));
  ASSERT_NE(active.login("active"), 0u);

  EXPECT_TRUE(silent.waitClosed(5000));
  active.send(0x21, {});
  // Only the active client is counted, so the silent connection never counted as a user.
  EXPECT_EQ(active.expect(0x34).payload, join({le32(1), le32(0)}));
}

TEST(IndexServerFloodTest, AClientThatDoesNotReadItsAnswersIsDropped) {
  // 255 peers make each server list answer 1531 bytes: 20000 of them are far more than the
  // socket buffers hold, so unread answers pile up on the server.
  IndexConfig config = LoopbackServer::defaultConfig();
  LoopbackServer::addPeers(config, 255);
  LoopbackServer server(config);
  ASSERT_TRUE(server.started());
  TestClient greedy("127.0.0.2", true);
  ASSERT_TRUE(greedy.connect(server.port()));
  ASSERT_NE(greedy.login("greedy"), 0u);
  Bytes asks;
  // Each request is a whole frame: marker, body length 1 and the server-list opcode.
  const Bytes ask = join({{0xE3}, le32(1), {0x14}});
  for (int i = 0; i < 20000; ++i) asks.insert(asks.end(), ask.begin(), ask.end());
  greedy.sendRaw(asks);
  EXPECT_TRUE(greedy.waitDroppedUnread(10000));

  TestClient other("127.0.0.3", true);
  ASSERT_TRUE(other.connect(server.port()));
  // The greedy client's drop leaves the server still able to admit others.
  EXPECT_NE(other.login("other"), 0u);
}

TEST(IndexServerFloodTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // A maximum of 2 admits up to 4 open connections; the fifth is closed on arrival, so a
  // flood of connections cannot use up the server's descriptors.
  LoopbackServer server(LoopbackServer::defaultConfig(), 2);
  ASSERT_TRUE(server.started());
  std::vector<std::unique_ptr<TestClient>> admitted;
  for (int i = 0; i < 4; ++i) {
    admitted.push_back(std::make_unique<TestClient>("127.0.0.2", true));
    ASSERT_TRUE(admitted.back()->connect(server.port()));
  }
  ASSERT_NE(admitted[0]->login("first"), 0u);
  // Waits until the server has counted all four connections, since accepting is on the server's
  // time.
  support::eventually([&] { return server.server().openConnections() >= 4; }, std::chrono::seconds(2));
  ASSERT_EQ(server.server().openConnections(), 4);

  TestClient turned_away("127.0.0.3", true);
  ASSERT_TRUE(turned_away.connect(server.port()));
  EXPECT_TRUE(turned_away.waitClosed(5000));
  // The refused connection was never counted, so the count stays at 4.
  EXPECT_EQ(server.server().openConnections(), 4);

  // The admitted clients carry on, and a place freed is taken again.
  admitted[0]->send(0x21, {});
  EXPECT_EQ(admitted[0]->expect(0x34).opcode, 0x34);
  // Destroying the last client closes it; once the server counts at most 3 open connections, a new
  // client is admitted and logs in.
  admitted.pop_back();
  support::eventually([&] { return server.server().openConnections() <= 3; }, std::chrono::seconds(2));
  TestClient next("127.0.0.4", true);
  ASSERT_TRUE(next.connect(server.port()));
  EXPECT_NE(next.login("next"), 0u);
}

}  // namespace
