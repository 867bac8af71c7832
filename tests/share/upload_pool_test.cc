// The upload pool: the slot rule, the waiting queue (order, the limit, the request time and
// its expiry), slot calls, uploads sending their ranges one data message after another, the
// requeue when an upload moves to another part while others wait, an upload that has sent
// all it was asked for waiting for the next request (and not as long while others wait), the
// ends of an upload (cancel, end of download, refused or unreadable ranges, a drained upload's
// ends) and the rates of the tick.
#include "share/upload_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/packet.h"
#include "settings/preferences.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "share/share_fixture.h"

namespace {

using share_test::Bytes;
using share_test::RecordingPeer;

constexpr uint32_t kOwnId = 0x0900007F;  // 127.0.0.9
constexpr uint32_t kServer = 0x0A00007F;
constexpr uint32_t kPart = 9728000;
constexpr uint32_t kMinute = 60000;

// A high ID on loopback for peer n: 127.0.n/256.n%256.
uint32_t peerId(int n) { return 0x0000007Fu | uint32_t(n / 256 + 1) << 16 | uint32_t(n % 256) << 24; }

ClientRecord peerRecord(int n) {
  ClientRecord r;
  r.setClientId(peerId(n));
  r.setPort(4662);
  r.setServer(kServer, 4661);
  uint8_t hash[16] = {uint8_t(n), uint8_t(n >> 8), 0xAB};
  r.setUserHash(MD4Hash(hash));
  r.setOrAddSpecialString(SPECIAL_NAME, ("peer " + std::to_string(n)).c_str());
  return r;
}

MD4Hash fileHash(uint8_t b) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(b + i);
  return MD4Hash(bytes);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Files by hash, held in memory; a file can shrink under its upload.
class MemorySource : public UploadSource {
 public:
  struct File : UploadFile {
    std::string file_name;
    std::shared_ptr<Bytes> data;
    uint32_t size = 0;
    std::string name() const override { return file_name; }
    bool holds(uint32_t start, uint32_t end) override { return start < end && end <= size; }
    bool read(uint32_t start, uint32_t end, uint8_t* out) override {
      if (end > data->size()) return false;
      std::copy(data->begin() + start, data->begin() + end, out);
      return true;
    }
  };
  void add(const MD4Hash& hash, size_t size) {
    auto data = std::make_shared<Bytes>(size);
    for (size_t i = 0; i < size; ++i) (*data)[i] = uint8_t(i * 7 + i / 251);
    files[hash] = data;
  }
  std::unique_ptr<UploadFile> open(const MD4Hash& hash) override {
    auto it = files.find(hash);
    if (it == files.end()) return nullptr;
    auto file = std::make_unique<File>();
    file->file_name = "file.bin";
    file->data = it->second;
    file->size = uint32_t(it->second->size());
    return file;
  }
  struct Less {
    bool operator()(const MD4Hash& a, const MD4Hash& b) const {
      return std::lexicographical_compare(a.bytes, a.bytes + 16, b.bytes, b.bytes + 16);
    }
  };
  std::map<MD4Hash, std::shared_ptr<Bytes>, Less> files;
};

class UploadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs.load(dir.str());
    prefs.setClientId(kOwnId, kServer, 4661);
    prefs.peakUp.reset(5.0f);
    pool.setClock([this] { return now; });
    source.add(file, 3 * 10240 + 100);
  }

  // A peer with a connection in the peer connection list.
  std::shared_ptr<RecordingPeer> connected(int n) {
    auto connection = std::make_shared<RecordingPeer>(peers, peerRecord(n));
    peers.add(connection);
    return connection;
  }
  // A peer whose connection the list does not know (a call to it cannot be made here).
  std::shared_ptr<RecordingPeer> unlisted(int n) { return std::make_shared<RecordingPeer>(peers, peerRecord(n)); }

  // No slot opens beyond the minimum of two (B = 6 KB/s, all of it in use).
  void tightBandwidth() {
    prefs.uploadLimitKbps = 6;
    prefs.currentUpKbps = 6;
  }
  void request(const std::shared_ptr<RecordingPeer>& peer, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges,
               const MD4Hash& hash) {
    uint32_t starts[3] = {0, 0, 0};
    uint32_t ends[3] = {0, 0, 0};
    int i = 0;
    for (auto [s, e] : ranges) {
      starts[i] = s;
      ends[i++] = e;
    }
    pool.uploadRequest(hash, starts, ends, peer);
  }
  void request(const std::shared_ptr<RecordingPeer>& peer, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    request(peer, ranges, file);
  }
  // The peer holds a slot and has been told (0x55 taken off its connection).
  void granted(const std::shared_ptr<RecordingPeer>& peer) {
    pool.gotRequest(peer);
    ASSERT_EQ(peer->opcodes(), Bytes{0x55});
  }
  // The peers' names in the queue view: the waiting ones, or the slots.
  std::vector<std::string> names(bool waiting) {
    std::vector<UploadPool::PeerRow> rows[2];
    pool.queue(rows[0], rows[1]);
    std::vector<std::string> out;
    for (const auto& row : rows[waiting ? 1 : 0]) out.push_back(row.user_name);
    return out;
  }
  std::vector<std::string> waitingNames() { return names(true); }
  std::vector<std::string> slotNames() { return names(false); }
  // The [start, end) of a data message, checked against the file's bytes.
  std::pair<uint32_t, uint32_t> dataRange(const Bytes& body) {
    EXPECT_GE(body.size(), 25u);
    if (body.size() < 25) return {0, 0};
    EXPECT_EQ(body[0], 0x46);
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 17), Bytes(file.bytes, file.bytes + 16));
    const uint32_t start = body[17] | body[18] << 8 | body[19] << 16 | uint32_t(body[20]) << 24;
    const uint32_t end = body[21] | body[22] << 8 | body[23] << 16 | uint32_t(body[24]) << 24;
    const Bytes& data = *source.files.at(file);
    EXPECT_EQ(Bytes(body.begin() + 25, body.end()), Bytes(data.begin() + start, data.begin() + end));
    return {start, end};
  }

  share_test::ScratchDir dir{"tn-uploads"};
  Preferences prefs;
  PeerConnectionList peers{prefs};
  MemorySource source;
  uint32_t now = 1000;
  MD4Hash file = fileHash(0x40);
  UploadPool pool{prefs, peers, source};
};

TEST(UploadSlotRule, OpensBelowTheMinimumOrWithSpareBandwidth) {
  struct Row {
    const char* name;
    float limit, peak, current, requeued_kbps;
    size_t slots, uploads, requeued;
    bool open;
  } rows[] = {
      {"limit 30: the fifth whatever the spare", 30, 5, 100, 0, 1, 3, 0, true},
      {"limit 30: a sixth not without spare", 30, 5, 24, 0, 0, 5, 0, false},
      {"limit 30: a sixth with spare", 30, 5, 23, 0, 0, 5, 0, true},
      {"limit 30: spare counted per slot", 30, 5, 0, 0, 7, 0, 0, true},
      {"limit 30: spare counted per slot, one more", 30, 5, 0, 0, 8, 0, 0, false},
      {"no limit, peak 5: minimum 2", 0, 5, 5, 0, 0, 1, 0, true},
      {"no limit, peak 5: the third waits", 0, 5, 5, 0, 1, 1, 0, false},
      {"uploads giving way count neither as active nor their rate", 30, 5, 30, 10, 0, 6, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UploadPool::slotRule(row.limit, row.peak, row.current, row.requeued_kbps, row.slots, row.uploads,
                                   row.requeued),
              row.open);
  }
}

TEST_F(UploadPoolTest, QueueKeepsArrivalOrderAndGivesTheFrontTheNextSlot) {
  tightBandwidth();
  pool.gotRequest(unlisted(1));
  pool.gotRequest(unlisted(2));
  EXPECT_EQ(slotNames(), (std::vector<std::string>{"peer 1", "peer 2"}));
  for (int n : {3, 4, 5}) pool.gotRequest(unlisted(n));
  pool.gotRequest(unlisted(4));  // asking again keeps the place
  EXPECT_EQ(waitingNames(), (std::vector<std::string>{"peer 3", "peer 4", "peer 5"}));
  // Neither peer could be called: both slots expire at the tick, and the front is served.
  pool.tick(1);
  EXPECT_EQ(slotNames(), std::vector<std::string>{"peer 3"});
  EXPECT_EQ(waitingNames(), (std::vector<std::string>{"peer 4", "peer 5"}));
}

TEST_F(UploadPoolTest, FullQueueRefusesNewPeers) {
  tightBandwidth();
  pool.gotRequest(unlisted(1000));
  pool.gotRequest(unlisted(1001));
  for (int n = 1; n <= 50; ++n) pool.gotRequest(unlisted(n));
  EXPECT_EQ(pool.waitingCount(), 50u);
  pool.gotRequest(unlisted(51));
  EXPECT_EQ(pool.waitingCount(), 50u);
  EXPECT_EQ(waitingNames().back(), "peer 50");
}

// A waiting peer that asks again renews its request time only when the queue has room for
// a request: with 50 waiting the request is dropped and the old time stays, so the peer is
// dropped when its turn comes 46 minutes after it was queued.
TEST_F(UploadPoolTest, WaitingPeerAskingAgainRenewsItsTimeOnlyWhileTheQueueHasRoom) {
  struct Row {
    const char* name;
    int queued_first;  // peers 1..queued_first queued at the start
    const char* served;
  } rows[] = {
      {"49 waiting: renewed, served", 48, "peer 2"},
      {"50 waiting: dropped with the others that stopped asking", 49, "peer 50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UploadPool queue{prefs, peers, source};
    uint32_t clock = 1000;
    queue.setClock([&clock] { return clock; });
    tightBandwidth();
    queue.gotRequest(unlisted(1000));
    queue.gotRequest(unlisted(1001));
    for (int n = 1; n <= row.queued_first; ++n) queue.gotRequest(unlisted(n));
    clock += 10 * kMinute;
    queue.gotRequest(unlisted(50));
    clock += 34 * kMinute;
    queue.gotRequest(unlisted(2));  // 44 minutes after it was queued
    EXPECT_EQ(queue.waitingCount(), size_t(row.queued_first + 1));
    clock += 2 * kMinute;
    queue.tick(1);  // both slots expire (their peers cannot be called); the front is reached
    std::vector<UploadPool::PeerRow> slots, waiting;
    queue.queue(slots, waiting);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].user_name, row.served);
  }
}

TEST_F(UploadPoolTest, WaitingPeerThatStopsAskingIsDroppedWhenItsTurnComes) {
  tightBandwidth();
  pool.gotRequest(unlisted(1));
  pool.gotRequest(unlisted(2));
  pool.gotRequest(unlisted(3));
  now += 20 * kMinute;
  pool.gotRequest(unlisted(4));
  now += 45 * kMinute - 1;  // peer 4 asked 45 minutes less 1 ms ago, peer 3 longer ago
  pool.tick(1);
  EXPECT_EQ(slotNames(), std::vector<std::string>{"peer 4"});
  EXPECT_TRUE(waitingNames().empty());
}

TEST_F(UploadPoolTest, CallRetriedAfterAMinuteWhileTheConnectionTableIsFull) {
  prefs.maxConnections = 0;
  auto peer = std::make_shared<RecordingPeer>(peers, peerRecord(1));
  pool.gotRequest(peer);
  pool.tick(UploadPool::kCallRetryMs);  // the slot waits for its retry
  EXPECT_EQ(pool.slotCount(), 1u);
  peers.add(peer);                      // the peer has connected meanwhile
  pool.tick(1);
  EXPECT_EQ(peer->opcodes(), Bytes{0x55});
  EXPECT_EQ(pool.slotCount(), 1u);
  // Told, the peer has until the time-out to ask for data.
  pool.tick(UploadPool::kSlotTimeoutMs + 1);
  EXPECT_EQ(pool.slotCount(), 0u);
}

TEST_F(UploadPoolTest, SlotOfAPeerThatConnectsLaterIsToldThen) {
  auto peer = std::make_shared<RecordingPeer>(peers, peerRecord(1));
  pool.gotRequest(peer);
  EXPECT_TRUE(peer->take().empty());
  pool.gotCall(*peer);
  EXPECT_EQ(peer->opcodes(), Bytes{0x55});
  auto other = unlisted(2);
  pool.gotCall(*other);
  EXPECT_TRUE(other->take().empty());
  pool.callFailed(peerRecord(1));
  EXPECT_EQ(pool.slotCount(), 0u);
}

TEST_F(UploadPoolTest, SlotHolderThatAsksAgainIsToldAgain) {
  auto peer = connected(1);
  granted(peer);
  // Another download of the same peer asks on the connection whose grant the first left.
  pool.gotRequest(peer);
  EXPECT_EQ(peer->opcodes(), Bytes{0x55});
  EXPECT_EQ(slotNames(), std::vector<std::string>{"peer 1"});
  EXPECT_TRUE(waitingNames().empty());
}

TEST_F(UploadPoolTest, TwoRangesGoAsTwoDataMessagesOfTheirBytes) {
  auto peer = connected(1);
  granted(peer);
  request(peer, {{0, 10240}, {10240, 20480}});
  ASSERT_EQ(peer->queuedPackets(), 2u);  // both ranges' messages queued (up to four at a time)
  const Bytes first = peer->deliver();
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 25),
            cat({{0x46}, Bytes(file.bytes, file.bytes + 16), {0x00, 0x00, 0x00, 0x00}, {0x00, 0x28, 0x00, 0x00}}));
  EXPECT_EQ(first.size(), 25u + 10240u);
  EXPECT_EQ(dataRange(first), std::make_pair(0u, 10240u));
  ASSERT_EQ(pool.uploads().size(), 1u);
  EXPECT_EQ(pool.uploads()[0].file_name, "file.bin");
  EXPECT_EQ(pool.uploads()[0].peer_name, "peer 1");
  // The row names the file by its hash and the peer by its ID and port (the web shell's key).
  EXPECT_EQ(pool.uploads()[0].file_hash, fileHash(0x40));
  EXPECT_EQ(pool.uploads()[0].client_id, peerId(1));
  EXPECT_EQ(pool.uploads()[0].port, 4662);
  pool.tick(2001);  // one two-second sample of the 10240 bytes sent, averaged over eight
  const float speed = 10240.0f / 2001.0f / 8.0f;
  EXPECT_FLOAT_EQ(pool.uploads()[0].speed_kbps, speed);
  EXPECT_FLOAT_EQ(prefs.currentUpKbps.load(), speed);

  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(10240u, 20480u));
  // Nothing left to send: the upload waits for the peer's next request.
  EXPECT_TRUE(peer->take().empty());
  EXPECT_EQ(pool.uploads().size(), 1u);
}

TEST_F(UploadPoolTest, RangesSentAndStillListedAreNotSentAgain) {
  const uint32_t kA = 0, kB = 10240, kC = 20480, kD = 30720, kEnd = 30820;
  auto peer = connected(1);
  granted(peer);
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  request(peer, {{kA, kB}, {kB, kC}, {kC, kD}});
  sent.push_back(dataRange(peer->deliver()));  // A
  sent.push_back(dataRange(peer->deliver()));  // B; C is under way
  // The peer has A, and asks again for B and C, which it has not seen yet, and for D.
  request(peer, {{kB, kC}, {kC, kD}, {kD, kEnd}});
  sent.push_back(dataRange(peer->deliver()));  // C
  // A request that leaves B out, then one that lists B again: B failed its check.
  request(peer, {{kD, kEnd}});
  request(peer, {{kD, kEnd}, {kB, kC}});
  sent.push_back(dataRange(peer->deliver()));  // D
  sent.push_back(dataRange(peer->deliver()));  // B again
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, uint32_t>>{{kA, kB}, {kB, kC}, {kC, kD}, {kD, kEnd}, {kB, kC}}));
  EXPECT_TRUE(peer->take().empty());
}

// A peer that reads slower than the socket takes the data: every block it asked for has
// left before the first has reached it, and its next request lists the two still on the
// way. The upload goes on with the new block only, and the peer keeps its upload.
TEST_F(UploadPoolTest, DrainedUploadGoesOnWithThePeersNextRequest) {
  const uint32_t kA = 0, kB = 10240, kC = 20480, kD = 30720, kEnd = 30820;
  auto peer = connected(1);
  granted(peer);
  request(peer, {{kA, kB}, {kB, kC}, {kC, kD}});
  for (uint32_t start : {kA, kB, kC}) EXPECT_EQ(dataRange(peer->deliver()).first, start);
  EXPECT_TRUE(peer->take().empty());  // drained, not ended: no 0x57
  pool.tick(UploadPool::kDrainedUploadMs - 1);
  request(peer, {{kB, kC}, {kC, kD}, {kD, kEnd}});
  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(kD, kEnd));
  EXPECT_TRUE(peer->take().empty());
  ASSERT_EQ(pool.uploads().size(), 1u);
  EXPECT_TRUE(waitingNames().empty());
}

// What ends an upload that has sent all it was asked for; the peer then goes back to the
// queue (0x57 twice) and, nobody else waiting, gets the next slot at once (0x55).
TEST_F(UploadPoolTest, EndsOfADrainedUpload) {
  const MD4Hash other = fileHash(0x70);
  source.add(other, 5000);
  struct Row {
    const char* name;
    std::function<void(UploadPool&, const std::shared_ptr<RecordingPeer>&)> then;
    Bytes told;
    size_t uploads;  // left after `then`
  } rows[] = {
      {"nothing asked for the whole time-out: ended",
       [](UploadPool& p, const auto&) { p.tick(UploadPool::kDrainedUploadMs + 1); }, {0x57, 0x57, 0x55}, 0},
      {"a request for a new range restarts the time-out",
       [this](UploadPool& p, const auto& c) {
         p.tick(UploadPool::kDrainedUploadMs);
         request(c, {{10240, 20480}});
         EXPECT_EQ(dataRange(c->deliver()), std::make_pair(10240u, 20480u));
         p.tick(UploadPool::kDrainedUploadMs);
       },
       {}, 1},
      {"a request for what was sent does not: ended",
       [this](UploadPool& p, const auto& c) {
         p.tick(UploadPool::kDrainedUploadMs);
         request(c, {{0, 10240}});
         p.tick(1);
       },
       {0x57, 0x57, 0x55}, 0},
      {"the peer asks for an upload again (0x54): ended",
       [](UploadPool& p, const auto& c) { p.gotRequest(c); }, {0x57, 0x57, 0x55}, 0},
      {"the peer asks for another file: ended, and the new grant serves it",
       [this, other](UploadPool&, const auto& c) { request(c, {{0, 5000}}, other); }, {0x57, 0x57, 0x55, 0x46}, 1},
  };
  int n = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = connected(n++);
    granted(peer);
    request(peer, {{0, 10240}});
    EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(0u, 10240u));
    row.then(pool, peer);
    EXPECT_EQ(peer->opcodes(), row.told);
    EXPECT_EQ(pool.uploads().size(), row.uploads);
    pool.cancelled(*peer);  // the next row starts from an empty pool
  }
}

TEST_F(UploadPoolTest, AnUploadStillSendingIsNotEndedByTheTimeOutOrARequestForAnUpload) {
  auto peer = connected(1);
  granted(peer);
  request(peer, {{0, 10240}, {10240, 20480}});
  pool.tick(UploadPool::kDrainedUploadMs + 1);
  pool.gotRequest(peer);
  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(0u, 10240u));
  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(10240u, 20480u));
  EXPECT_TRUE(peer->take().empty());
  EXPECT_EQ(pool.uploads().size(), 1u);
}

// A drained upload of peer 1 beside a slot held by peer 3; no third may open. Peer 2 asks
// for an upload before the upload drained, or later, or never. Each row has a pool of its
// own, as the queue keeps what earlier rows left in it.
class DrainedUploadTest : public UploadPoolTest, public ::testing::WithParamInterface<size_t> {
 public:
  struct Row {
    const char* name;  // the test's name
    bool peer_waits;   // peer 2 asked before the upload drained
    std::function<void(DrainedUploadTest&)> then;
    Bytes uploader_told;  // what peer 1 hears after its first data message
    Bytes waiter_told;
    size_t uploads;
    std::vector<std::string> waiting;
  };
  static const std::vector<Row>& rows();

 protected:
  std::shared_ptr<RecordingPeer> uploader = connected(1);
  std::shared_ptr<RecordingPeer> waiter = connected(2);
};

const std::vector<DrainedUploadTest::Row>& DrainedUploadTest::rows() {
  constexpr int32_t kShort = UploadPool::kDrainedWhileWaitingMs;
  static const std::vector<Row> table = {
      {"PeerWaitsAndNothingAskedForTheShortTime_EndedAndTheWaitingPeerServed", true,
       [](DrainedUploadTest& t) { t.pool.tick(kShort + 1); }, {0x57, 0x57}, {0x55}, 0, {"peer 1"}},
      {"PeerWaitsForNoLongerThanTheShortTime_Kept", true, [](DrainedUploadTest& t) { t.pool.tick(kShort); }, {}, {}, 1,
       {"peer 2"}},
      {"PeerWaitsAndANewRangeIsAsked_TheShortTimeStartsAgain", true,
       [](DrainedUploadTest& t) {
         t.pool.tick(kShort);
         t.request(t.uploader, {{10240, 20480}});
         EXPECT_EQ(t.dataRange(t.uploader->deliver()), std::make_pair(10240u, 20480u));
         t.pool.tick(kShort);
       },
       {}, {}, 1, {"peer 2"}},
      {"PeerWaitsWhileDataIsStillQueued_Kept", true,
       [](DrainedUploadTest& t) {
         t.request(t.uploader, {{10240, 20480}});
         t.pool.tick(kShort + 1);
       },
       {0x46}, {}, 1, {"peer 2"}},
      {"NobodyWaits_KeptForTheWholeTimeOut", false,
       [](DrainedUploadTest& t) { t.pool.tick(UploadPool::kDrainedUploadMs); }, {}, {}, 1, {}},
      {"PeerStartsWaitingAfterTheShortTime_EndedAtTheNextTick", false,
       [](DrainedUploadTest& t) {
         t.pool.tick(2 * kShort);
         t.pool.gotRequest(t.waiter);
         EXPECT_EQ(t.waitingNames(), std::vector<std::string>{"peer 2"});
         t.pool.tick(1);
       },
       {0x57, 0x57}, {0x55}, 0, {"peer 1"}},
  };
  return table;
}

TEST_P(DrainedUploadTest, EndedSoonerWhilePeersWait) {
  const Row& row = rows()[GetParam()];
  tightBandwidth();
  granted(uploader);
  pool.gotRequest(connected(3));  // a slot that holds through the ticks of the rows
  if (row.peer_waits) pool.gotRequest(waiter);
  request(uploader, {{0, 10240}});
  EXPECT_EQ(dataRange(uploader->deliver()), std::make_pair(0u, 10240u));
  row.then(*this);
  EXPECT_EQ(uploader->opcodes(), row.uploader_told);
  EXPECT_EQ(waiter->opcodes(), row.waiter_told);
  EXPECT_EQ(pool.uploads().size(), row.uploads);
  EXPECT_EQ(waitingNames(), row.waiting);
}

INSTANTIATE_TEST_SUITE_P(UploadPool, DrainedUploadTest, ::testing::Range<size_t>(0, DrainedUploadTest::rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(DrainedUploadTest::rows()[info.param].name);
                         });

TEST_F(UploadPoolTest, UploadMovingToTheNextPartWhileOthersWaitIsRequeued) {
  source.add(file, kPart + 20480);
  tightBandwidth();
  auto first = connected(1);
  granted(first);
  auto second = connected(2);
  pool.gotRequest(unlisted(3));  // the second slot
  pool.gotRequest(second);       // waits
  EXPECT_EQ(waitingNames(), std::vector<std::string>{"peer 2"});
  request(first, {{kPart - 10240, kPart}, {kPart, kPart + 10240}});
  EXPECT_EQ(dataRange(first->deliver()), std::make_pair(kPart - 10240, kPart));
  // Ended after its range in the first part: 0x57 twice, and the peer at the back.
  EXPECT_EQ(first->opcodes(), (Bytes{0x57, 0x57}));
  EXPECT_TRUE(pool.uploads().empty());
  EXPECT_EQ(waitingNames(), std::vector<std::string>{"peer 1"});
  EXPECT_EQ(slotNames(), (std::vector<std::string>{"peer 3", "peer 2"}));
  EXPECT_EQ(second->opcodes(), Bytes{0x55});
}

TEST_F(UploadPoolTest, UploadMovesToTheNextPartWhenNobodyWaits) {
  source.add(file, kPart + 20480);
  auto peer = connected(1);
  granted(peer);
  request(peer, {{kPart - 10240, kPart}, {kPart, kPart + 10240}});
  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(kPart - 10240, kPart));
  EXPECT_EQ(dataRange(peer->deliver()), std::make_pair(kPart, kPart + 10240));
}

// The peer's queue turn after an upload ends: with a slot free and nobody else waiting it
// is served again at once (0x55), so the rows show the requeue by what the peer is told.
TEST_F(UploadPoolTest, EndsOfAnUpload) {
  struct Row {
    const char* name;
    std::function<void(UploadPool&, RecordingPeer&, const MD4Hash&)> end;
    Bytes told;  // after the data messages that were under way
    bool still_uploading;
  } rows[] = {
      {"cancel (0x56) or connection closed", [](UploadPool& p, RecordingPeer& c, const MD4Hash&) { p.cancelled(c); },
       {}, false},
      {"end of download (0x49): requeued",
       [](UploadPool& p, RecordingPeer& c, const MD4Hash& f) { p.stopUpload(f, c); }, {0x57, 0x57, 0x55}, false},
      {"end of download of another file",
       [](UploadPool& p, RecordingPeer& c, const MD4Hash&) { p.stopUpload(fileHash(0x70), c); }, {}, true},
  };
  int n = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = connected(n++);
    granted(peer);
    request(peer, {{0, 10240}, {10240, 20480}});
    row.end(pool, *peer, file);
    std::vector<Bytes> bodies = peer->take();
    // The data messages already queued (up to four at a time) go out first.
    size_t data = 0;
    while (data < bodies.size() && bodies[data][0] == 0x46) ++data;
    ASSERT_EQ(data, 2u);
    EXPECT_EQ(dataRange(bodies[0]), std::make_pair(0u, 10240u));
    EXPECT_EQ(dataRange(bodies[1]), std::make_pair(10240u, 20480u));
    Bytes told;
    for (size_t i = data; i < bodies.size(); ++i) told.push_back(bodies[i][0]);
    EXPECT_EQ(told, row.told);
    EXPECT_EQ(pool.uploads().size(), row.still_uploading ? 1u : 0u);
    pool.cancelled(*peer);  // the next row starts from an empty pool
    EXPECT_TRUE(pool.uploads().empty());
    EXPECT_EQ(pool.slotCount(), 0u);
  }
}

TEST_F(UploadPoolTest, RequestsThatCannotBeServed) {
  const MD4Hash small = fileHash(0x60);
  const MD4Hash unknown = fileHash(0x10);
  source.add(small, 5000);
  struct Row {
    const char* name;
    MD4Hash hash;
    std::pair<uint32_t, uint32_t> range;
    std::function<void(MemorySource&)> meanwhile;  // what happens to the file before the data is read
    std::vector<Bytes> told;
    size_t slots_after;
  } rows[] = {
      {"unshared file: 0x48, the slot stays", unknown, {0, 100}, nullptr,
       {cat({{0x48}, Bytes(unknown.bytes, unknown.bytes + 16)})}, 1},
      {"range beyond the end: the upload ends, the peer is requeued", small, {4000, 5001}, nullptr,
       {{0x57}, {0x57}, {0x55}}, 1},
      {"file shrank: the upload ends, the peer is requeued", small, {0, 5000},
       [&](MemorySource& s) { s.files.at(small)->resize(100); }, {{0x57}, {0x57}, {0x55}}, 1},
  };
  int n = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = connected(n++);
    granted(peer);
    if (row.meanwhile) row.meanwhile(source);
    request(peer, {row.range}, row.hash);
    EXPECT_EQ(peer->take(), row.told);
    EXPECT_TRUE(pool.uploads().empty());
    EXPECT_EQ(pool.slotCount(), row.slots_after);
    pool.cancelled(*peer);
  }
  // A block request from a peer without a slot or an upload is ignored.
  auto stranger = connected(50);
  request(stranger, {{0, 100}});
  EXPECT_TRUE(stranger->take().empty());
}

}  // namespace

namespace {

// A connection that a download of this client lets go stays open while the peer is served
// on it (or holds a slot whose grant it takes up there).
TEST_F(UploadPoolTest, ConnectionInUseWhileAnUploadOrASlotIsOnIt) {
  auto peer = connected(1);
  auto other = connected(2);
  EXPECT_FALSE(pool.usesConnection(*peer)) << "nothing yet";
  granted(peer);
  EXPECT_TRUE(pool.usesConnection(*peer)) << "a slot";
  request(peer, {{0, 10240}});
  EXPECT_TRUE(pool.usesConnection(*peer)) << "an upload";
  EXPECT_FALSE(pool.usesConnection(*other));
  pool.cancelled(*peer);
  EXPECT_FALSE(pool.usesConnection(*peer)) << "cancelled";
}

}  // namespace
