// The index server on loopback against hostile clients: every bound is checked through the
// counts the server exposes (ServerStats), never through elapsed time. Messages are literal
// bytes: 0xE3, u32 body length, opcode, payload.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "index_server.h"
#include "index_test_client.h"
#include "index_test_util.h"
#include "net/connection.h"
#include "support/wait.h"

namespace {

// Polls the server's counts until `done` holds (at most about 10 s).
bool waitFor(IndexServer& server, const std::function<bool(const ServerStats&)>& done) {
  return support::eventually([&] { return done(server.stats()); });
}

// The start of a frame that announces the largest body (16 MiB) of a publish message.
Bytes largeFrameStart() { return join({{0xE3}, le32(16 * 1024 * 1024), {0x15}}); }

TEST(HostileClientsTest, UnfinishedFramesPastTheCeilingDropTheLargest) {
  ServerSettings settings;
  settings.config = LoopbackServer::defaultConfig();
  settings.frame_memory_bytes = 1024 * 1024;
  LoopbackServer server(settings);
  ASSERT_TRUE(server.started());
  IndexServer& s = server.server();

  struct Sender {
    const char* ip;
    size_t bytes;
  } senders[] = {{"127.0.0.2", 512 * 1024}, {"127.0.0.3", 256 * 1024}, {"127.0.0.4", 256 * 1024}};
  std::vector<std::unique_ptr<TestClient>> clients;
  size_t sent = 0;
  for (const Sender& sender : senders) {
    SCOPED_TRACE(sender.ip);
    clients.push_back(std::make_unique<TestClient>(sender.ip, true));
    ASSERT_TRUE(clients.back()->connect(server.port()));
    clients.back()->sendRaw(join({largeFrameStart(), Bytes(sender.bytes - 1, 0x11)}));
    sent += sender.bytes;
    // Each frame is in before the next starts, so the largest is known.
    ASSERT_TRUE(waitFor(s, [&](const ServerStats& st) {
      return st.frames.held_bytes >= sent || st.frames.dropped_over_ceiling > 0;
    }));
  }
  EXPECT_TRUE(clients[0]->waitClosed());
  // The drop can come while the last frame is still arriving: wait for the rest of its bytes.
  EXPECT_TRUE(waitFor(s, [](const ServerStats& st) { return st.frames.held_bytes >= 512u * 1024; }));
  const ServerStats st = s.stats();
  EXPECT_EQ(st.frames.dropped_over_ceiling, 1u);
  EXPECT_EQ(st.frames.unfinished_frames, 2u);
  EXPECT_LE(st.frames.held_bytes, settings.frame_memory_bytes);
  EXPECT_GE(st.frames.held_bytes, 512u * 1024);
  // The other two are still served: a frame that completes is handled (a publish of
  // nothing before login drops that client for the login, not for the frame).
  TestClient fine("127.0.0.5", true);
  ASSERT_TRUE(fine.connect(server.port()));
  EXPECT_NE(fine.login("fine"), 0u);
  EXPECT_EQ(s.openConnections(), 3);
}

TEST(HostileClientsTest, AFrameThatStopsComingIsDropped) {
  ServerSettings settings;
  settings.config = LoopbackServer::defaultConfig();
  settings.frame_stall_ms = 200;
  LoopbackServer server(settings);
  ASSERT_TRUE(server.started());
  struct Row {
    const char* ip;
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"127.0.0.2", "header cut short", {0xE3, 0x0A}},
      {"127.0.0.3", "body cut short", {0xE3, 0x0A, 0x00, 0x00, 0x00, 0x15, 0x01}},
      {"127.0.0.4", "large body cut short", join({largeFrameStart(), Bytes(100000, 0)})},
  };
  uint64_t dropped = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestClient stalled(row.ip, true);
    ASSERT_TRUE(stalled.connect(server.port()));
    stalled.sendRaw(row.bytes);
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_EQ(server.server().stats().frames.dropped_stalled, ++dropped);
  }
  EXPECT_EQ(server.server().stats().frames.held_bytes, 0u);
  TestClient fine("127.0.0.5", true);
  ASSERT_TRUE(fine.connect(server.port()));
  EXPECT_NE(fine.login("fine"), 0u);
}

TEST(HostileClientsTest, AClientThatDoesNotReadIsDroppedAtTheByteOrCountBound) {
  // 255 peers make each server-list answer 1537 bytes on the wire.
  struct Row {
    const char* name;
    size_t max_bytes;
    size_t max_answers;
  } rows[] = {
      {"bytes bound", 64 * 1024, 1024},
      {"count bound", size_t(64) << 20, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerSettings settings;
    settings.config = LoopbackServer::defaultConfig();
    LoopbackServer::addPeers(settings.config, 255);
    settings.max_queued_bytes = row.max_bytes;
    settings.max_queued_answers = row.max_answers;
    LoopbackServer server(settings);
    ASSERT_TRUE(server.started());
    TestClient greedy("127.0.0.2", true);
    ASSERT_TRUE(greedy.connect(server.port()));
    ASSERT_NE(greedy.login("greedy"), 0u);
    Bytes asks;
    const Bytes ask = {0xE3, 0x01, 0x00, 0x00, 0x00, 0x14};
    for (int i = 0; i < 20000; ++i) asks.insert(asks.end(), ask.begin(), ask.end());
    greedy.sendRaw(asks);
    EXPECT_TRUE(greedy.waitDroppedUnread(10000));
    EXPECT_TRUE(waitFor(server.server(), [](const ServerStats& st) { return st.dropped_unread == 1; }));

    TestClient other("127.0.0.3", true);
    ASSERT_TRUE(other.connect(server.port()));
    EXPECT_NE(other.login("other"), 0u);
    EXPECT_LE(server.server().stats().queued_answer_bytes, row.max_bytes);
  }
}

TEST(HostileClientsTest, DatagramAnswersToOneSourceStayWithinTenTimesWhatItSent) {
  LoopbackServer server;
  ASSERT_TRUE(server.started());
  TestClient owner("127.0.0.2", true);
  ASSERT_TRUE(owner.connect(server.port()));
  ASSERT_NE(owner.login("owner"), 0u);
  std::vector<std::unique_ptr<Meta>> tags;
  std::vector<std::pair<MD4Hash, const Meta*>> files;
  for (int i = 0; i < 30; ++i) {
    tags.push_back(fileTags(("flood file " + std::to_string(i)).c_str(), uint32_t(100 + i)));
    files.emplace_back(hashOf(0x20, uint8_t(i)), tags.back().get());
  }
  owner.send(0x15, publishPayload(files));
  ASSERT_EQ(owner.status().second, 30u);

  // A search for "flood" by datagram: E3 98, then the word node 01, length, bytes.
  const Bytes search = {0xE3, 0x98, 0x01, 0x05, 0x00, 'f', 'l', 'o', 'o', 'd'};
  TestDatagrams forged("127.0.0.7");
  const uint16_t udp_port = uint16_t(server.port() + 4);
  for (int i = 0; i < 50; ++i) forged.send(udp_port, search);
  IndexServer& s = server.server();
  ASSERT_TRUE(waitFor(s, [&](const ServerStats& st) { return st.datagrams.datagrams_received == 50; }));
  const ServerStats st = s.stats();
  EXPECT_EQ(st.datagrams.bytes_received, 50u * search.size());
  EXPECT_LE(st.datagrams.bytes_sent, 10 * st.datagrams.bytes_received);
  EXPECT_GT(st.datagrams.answers_refused, 0u);
  EXPECT_EQ(st.service.udp_results_cut, 50u);  // 30 files match, 20 go out per search at most
  EXPECT_EQ(st.service.udp_answers_refused, st.datagrams.answers_refused);

  // Another address has its own allowance.
  TestDatagrams other("127.0.0.8");
  other.send(udp_port, join({{0xE3, 0x96}, le32(7)}));
  EXPECT_EQ(other.receive(), join({{0xE3, 0x97}, le32(7), le32(1), le32(30)}));
}

TEST(HostileClientsTest, ConnectBackChecksThatHangHoldUpNoOtherLogin) {
  ServerSettings settings;
  settings.config = LoopbackServer::defaultConfig();
  settings.connect_back.timeout_ms = 4000;
  settings.connect_back.per_address = 4;
  LoopbackServer server(settings);
  ASSERT_TRUE(server.started());
  IndexServer& s = server.server();

  // Four logins from 127.0.0.2 name ports that never answer: their checks hang.
  std::vector<std::unique_ptr<UnansweredPort>> holes;
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    holes.push_back(std::make_unique<UnansweredPort>("127.0.0.2"));
    waiting.push_back(std::make_unique<TestClient>("127.0.0.2", false));
    ASSERT_TRUE(waiting.back()->connect(server.port()));
    waiting.back()->send(0x01, loginPayload(hashOf(0xA0), holes.back()->port(), "hanging"));
  }
  ASSERT_TRUE(waitFor(s, [](const ServerStats& st) { return st.connect_back.in_flight == 4; }));

  // 56 more from that address are past its bound: answered at once, with low IDs.
  for (int i = 0; i < 56; ++i) {
    SCOPED_TRACE(i);
    TestClient more("127.0.0.2", false);
    ASSERT_TRUE(more.connect(server.port()));
    const uint32_t id = more.login("more");
    EXPECT_NE(id, 0u);
    EXPECT_LE(id, 0xFFFFFFu);
  }
  // A reachable client elsewhere is checked at once, beside the hanging checks.
  TestClient legit("127.0.0.3", true);
  ASSERT_TRUE(legit.connect(server.port()));
  EXPECT_EQ(legit.login("legit"), 0x0300007Fu);

  const ServerStats st = s.stats();
  EXPECT_EQ(st.connect_back.refused, 56u);
  EXPECT_EQ(st.connect_back.started, 5u);
  EXPECT_EQ(st.connect_back.reached, 1u);
  EXPECT_EQ(st.connect_back.in_flight, 4u);
  // The hanging ones end at the limit, unreached: low IDs.
  ASSERT_TRUE(waitFor(s, [](const ServerStats& st) { return st.connect_back.timed_out == 4; }));
  for (auto& c : waiting) {
    const TestClient::Message id = c->expect(0x40);
    ASSERT_EQ(id.payload.size(), 4u);
    EXPECT_EQ(id.payload[3], 0);  // below 0x1000000: a low ID
  }
}

}  // namespace
