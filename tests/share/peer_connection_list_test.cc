// The peer connection list (this-client rule, connections and calls told apart by peer,
// connect results, idle close, broadcast) and the peer connection's identity messages
// (hello, hello answer, ID change). The same-peer rule's table is in
// tests/records/client_record_test.cc.
#include "share/peer_connection_list.h"

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "settings/message_sink.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "settings/preferences.h"
#include "formats/packet.h"
#include "net/st_socket_pool.h"
#include "share/peer_connection.h"
#include "share/peer_events.h"
#include "share/server_gateway.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHigh1 = 0x0300007F;  // 127.0.0.3
constexpr uint32_t kHigh2 = 0x0400007F;  // 127.0.0.4
constexpr uint32_t kServerA = 0x0A00007F;
constexpr uint32_t kServerB = 0x0B00007F;

ClientRecord record(uint32_t id, uint16_t port, uint32_t server_ip, uint8_t hash_byte = 0) {
  ClientRecord r;
  r.setClientId(id);
  r.setPort(port);
  r.setServer(server_ip, 4661);
  if (hash_byte) r.setUserHash(MD4Hash(Bytes(16, hash_byte).data()));
  return r;
}

// `r` as a record of a client behind the server at (ip, port).
ClientRecord behind(ClientRecord r, uint32_t ip, uint16_t port) {
  r.setServer(ip, port);
  return r;
}

Bytes frame(const Packet& packet) {
  Bytes out(packet.header(), packet.header() + kPacketHeaderSize);
  out.insert(out.end(), packet.body().data(), packet.body().data() + packet.bodyLength());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RecordedPeerEvents : PeerEvents {
  void peerIdentified(PeerConnection& connection, uint8_t opcode) override { opcodes.push_back(opcode); }
  std::vector<uint8_t> opcodes;
};

class PeerListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs.load(dir.str());
    prefs.setUserName("me");
    prefs.setPort(4662);
    list.setEvents(&events);
  }

  // A connection made by this client to `peer`, listed as if its connect had succeeded.
  std::shared_ptr<PeerConnection> listed(const ClientRecord& peer) {
    auto connection = std::make_shared<PeerConnection>(list, peer, peer.clientId(), peer.port());
    list.add(connection);
    return connection;
  }

  support::ScratchDir dir{"tn-peers"};
  Preferences prefs;
  RecordedPeerEvents events;
  PeerConnectionList list{prefs};
};

TEST_F(PeerListTest, ThisClientRules) {
  prefs.setClientId(kHigh1, kServerA, 4661);
  EXPECT_TRUE(list.isThisClient(record(kHigh1, 4662, 0)));
  EXPECT_FALSE(list.isThisClient(record(kHigh1, 4663, 0)));
  prefs.setClientId(42, kServerA, 4661);
  EXPECT_TRUE(list.isThisClient(record(42, 1, kServerA)));
  EXPECT_FALSE(list.isThisClient(record(42, 1, kServerB)));
  // The same number of another server on the same address is another client.
  EXPECT_FALSE(list.isThisClient(behind(record(42, 1, kServerA), kServerA, 4662)));
  EXPECT_EQ(list.connect(record(42, 1, kServerA)), PeerConnectionList::kRefused);
}

// One low-ID number behind two servers on one address is two peers: the call to the second
// is made although the first's is under way, the second is not handed the first's
// connection, and a call-back failure ends only the call behind the server that said so.
TEST_F(PeerListTest, OneLowIdBehindTwoServersOnOneAddressIsTwoPeers) {
  using Asked = std::tuple<uint32_t, uint16_t, uint32_t>;  // server address and port, low ID
  struct Servers : ServerGateway {
    std::optional<Server> currentServer() override { return Server{kServerA, 4661}; }
    bool requestCallback(uint32_t ip, uint16_t port, uint32_t client_id) override {
      asked.push_back({ip, port, client_id});
      return true;
    }
    std::vector<Asked> asked;
  } servers;
  stsocketpool pool;  // never started: no direct call leaves
  list.start(pool, &servers);
  prefs.setClientId(kHigh1, kServerA, 4661);
  const ClientRecord first = behind(record(7, 4662, 0), kServerA, 4661);
  const ClientRecord second = behind(record(7, 4662, 0), kServerA, 4662);

  EXPECT_EQ(list.connect(first), PeerConnectionList::kCalling);
  EXPECT_EQ(list.connect(second), PeerConnectionList::kCalling);
  EXPECT_EQ(servers.asked, (std::vector<Asked>{{kServerA, 4661, 7}, {kServerA, 4662, 7}}));
  list.callbackFailed(ClientRecord::lowIdOf(7, kServerA, 4662));
  EXPECT_TRUE(list.hasPendingCall(first));
  EXPECT_FALSE(list.hasPendingCall(second));

  auto to_first = listed(first);
  EXPECT_EQ(list.find(first), to_first);
  EXPECT_FALSE(list.find(second));
  std::shared_ptr<PeerConnection> found;
  EXPECT_EQ(list.connect(second, &found), PeerConnectionList::kCalling);
  EXPECT_FALSE(found);
  EXPECT_EQ(servers.asked.size(), 3u);
}

TEST_F(PeerListTest, ConnectResults) {
  support::CaptureSink sink({.alerts_in_lines = true});
  sink.setVerbose(1);
  prefs.setClientId(42, kServerA, 4661);
  // Both low: no way to meet.
  EXPECT_EQ(list.connect(record(7, 1, kServerA)), PeerConnectionList::kBothLowId);

  prefs.setClientId(kHigh2, kServerA, 4661);
  auto existing = listed(record(kHigh1, 4662, kServerA));
  prefs.maxConnections = 1;
  // The limit does not hide a connection that exists.
  std::shared_ptr<PeerConnection> found;
  EXPECT_EQ(list.connect(record(kHigh1, 4662, kServerB), &found), PeerConnectionList::kConnected);
  EXPECT_EQ(found, existing);
  EXPECT_EQ(list.connect(record(0x0500007F, 4662, kServerA)), PeerConnectionList::kLimitReached);
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Can't accept more connections.\n"});
  // A low-ID peer needs a call-back through a server; without one the call fails.
  prefs.maxConnections = 45;
  EXPECT_EQ(list.connect(record(7, 1, kServerA)), PeerConnectionList::kRefused);
}

TEST_F(PeerListTest, IdleConnectionsAreAskedToClose) {
  auto quiet = listed(record(kHigh1, 1, kServerA));
  auto busy = listed(record(kHigh2, 1, kServerA));
  list.tick(60000);
  busy->touch();
  list.tick(60000);
  EXPECT_FALSE(quiet->closeRequested());  // exactly the limit
  list.tick(1);
  EXPECT_TRUE(quiet->closeRequested());
  EXPECT_FALSE(busy->closeRequested());
  list.tick(60001);
  EXPECT_TRUE(busy->closeRequested());
}

// A caller that gives up on a silent peer frees its place: the connection that never read
// the peer's hello answer is closed, one that did is kept for whoever else uses it.
TEST_F(PeerListTest, AbandonedCallClosesOnlyTheConnectionThatHeardNoHello) {
  auto silent = listed(record(kHigh1, 1, kServerA));
  auto answered = listed(record(kHigh2, 1, kServerA));
  u9_memory_stream body;
  record(kHigh2, 1, 0, 5).toNetwork(body);
  write_32(body, kServerA);
  write_16(body, 4661);
  body.seek(0);
  ASSERT_TRUE(answered->handleMessage(PeerConnection::kHelloAnswer, body));

  list.abandonCall(record(kHigh1, 1, kServerB));
  list.abandonCall(record(kHigh2, 1, kServerB));
  EXPECT_TRUE(silent->closeRequested());
  EXPECT_FALSE(answered->closeRequested());
}

TEST_F(PeerListTest, BroadcastReachesEveryIdentifiedPeer) {
  auto a = listed(record(kHigh1, 1, kServerA));
  auto b = listed(record(kHigh2, 1, kServerA));
  // Identify a through a hello answer; b has not answered yet.
  ClientRecord peer = record(kHigh1, 1, 0, 5);
  u9_memory_stream body;
  peer.toNetwork(body);
  write_32(body, kServerA);
  write_16(body, 4661);
  body.seek(0);
  ASSERT_TRUE(a->handleMessage(PeerConnection::kHelloAnswer, body));
  EXPECT_TRUE(a->identified());
  EXPECT_EQ(a->peerServerIp(), kServerA);
  list.broadcast(PeerConnection::makeIdChange(kHigh2, kServerB));
  EXPECT_EQ(a->queuedPackets(), 1u);
  EXPECT_EQ(b->queuedPackets(), 0u);
  EXPECT_EQ(events.opcodes, std::vector<uint8_t>{0x4C});
  EXPECT_EQ(list.descriptions().size(), 2u);
}

TEST_F(PeerListTest, IdentityMessagesBytes) {
  prefs.setClientId(kHigh1, kServerA, 4661);
  ClientRecord own = prefs.identity();
  u9_memory_stream record_bytes;
  own.toNetwork(record_bytes);
  Bytes own_bytes(record_bytes.data(), record_bytes.data() + record_bytes.length());
  Bytes server = {0x7F, 0x00, 0x00, 0x0A, 0x35, 0x12};
  uint32_t hello_length = uint32_t(2 + own_bytes.size() + 6);
  EXPECT_EQ(frame(*PeerConnection::makeHello(prefs)),
            cat({Bytes{0xE3, uint8_t(hello_length), 0, 0, 0, 0x01, 0x10}, own_bytes, server}));
  EXPECT_EQ(frame(*PeerConnection::makeHelloAnswer(prefs)),
            cat({Bytes{0xE3, uint8_t(hello_length - 1), 0, 0, 0, 0x4C}, own_bytes, server}));
  EXPECT_EQ(frame(*PeerConnection::makeIdChange(0x00ABCDEF, kServerB)),
            (Bytes{0xE3, 0x09, 0, 0, 0, 0x4D, 0xEF, 0xCD, 0xAB, 0x00, 0x7F, 0x00, 0x00, 0x0B}));
}

TEST_F(PeerListTest, HelloIsAnsweredOnlyWhenItReads) {
  auto connection = listed(record(kHigh1, 1, kServerA));
  struct Row {
    const char* name;
    Bytes body;
    bool answered;
  };
  ClientRecord peer = record(kHigh1, 1, 0, 5);
  u9_memory_stream good;
  write_8(good, 16);
  peer.toNetwork(good);
  write_32(good, kServerA);
  write_16(good, 4661);
  Bytes good_bytes(good.data(), good.data() + good.length());
  Bytes wrong_length = good_bytes;
  wrong_length[0] = 15;
  Row rows[] = {
      {"hash length not 16", wrong_length, false},
      {"record cut short", Bytes(good_bytes.begin(), good_bytes.begin() + 12), false},
      {"server address missing", Bytes(good_bytes.begin(), good_bytes.end() - 6), false},
      {"whole hello", good_bytes, true},
  };
  size_t queued = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_memory_stream body;
    body.write(row.body.data(), uint32_t(row.body.size()));
    body.seek(0);
    EXPECT_TRUE(connection->handleMessage(PeerConnection::kHello, body));
    if (row.answered) ++queued;
    EXPECT_EQ(connection->queuedPackets(), queued);
    EXPECT_EQ(connection->identified(), row.answered);
  }
  EXPECT_EQ(events.opcodes, std::vector<uint8_t>{0x01});
  EXPECT_EQ(connection->peer().userHash(), MD4Hash(Bytes(16, 5).data()));

  // An ID change replaces the peer's ID and server.
  u9_memory_stream change;
  write_32(change, kHigh2);
  write_32(change, kServerB);
  change.seek(0);
  EXPECT_TRUE(connection->handleMessage(PeerConnection::kIdChanged, change));
  EXPECT_EQ(connection->peer().clientId(), kHigh2);
  EXPECT_EQ(connection->peer().serverIp(), kServerB);
}

// A peer that keeps asking and never reads: what is queued for it stops at the send-queue
// ceiling, and the connection is dropped there instead of holding more.
TEST_F(PeerListTest, AnswersForAPeerThatDoesNotReadAreBounded) {
  ClientRecord peer = record(kHigh1, 1, 0, 5);
  u9_memory_stream hello;
  write_8(hello, 16);
  peer.toNetwork(hello);
  write_32(hello, kServerA);
  write_16(hello, 4661);
  const Bytes hello_bytes(hello.data(), hello.data() + hello.length());
  struct Row {
    const char* name;
    std::function<void(PeerConnection&)> ask;  // one request that queues one answer
  };
  const Row rows[] = {
      {"hellos, each answered",
       [&](PeerConnection& c) {
         u9_memory_stream body;
         body.write(hello_bytes.data(), uint32_t(hello_bytes.size()));
         body.seek(0);
         c.handleMessage(PeerConnection::kHello, body);
       }},
      {"large answers", [](PeerConnection& c) { c.sendMessage(std::make_unique<Packet>(64 * 1024)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = listed(record(kHigh1, 1, kServerA));
    size_t asked = 0;
    while (!connection->closeRequested() && asked < 1000000) {
      row.ask(*connection);
      ++asked;
      ASSERT_LE(connection->queuedBytes(), PeerConnection::kMaxSendQueueBytes);
    }
    EXPECT_TRUE(connection->closeRequested());
    EXPECT_EQ(connection->refusedPackets(), 1u);
    EXPECT_EQ(connection->queuedPackets(), asked - 1);
    // Nothing more is queued once it is full.
    row.ask(*connection);
    EXPECT_EQ(connection->queuedPackets(), asked - 1);
    EXPECT_EQ(connection->refusedPackets(), 2u);
    list.remove(*connection);
  }
}

}  // namespace
