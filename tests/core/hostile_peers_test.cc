// The peer door of a running client under peers that announce large messages and send
// them slowly: the memory their unfinished messages hold stays within the door's ceiling,
// a first message larger than a hello is refused before its body, and an honest peer is
// answered all the while.
#include <gtest/gtest.h>

#include <optional>

#include "client_fixture.h"
#include "formats/packet.h"
#include "net/frame_watch.h"
#include "share/peer_connection.h"
#include "support/frame_peer.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

using namespace client_test;
using support::Bytes;
using support::bytes;
using support::frame;
using support::Frame;
using support::FramePeer;
using support::join;
using support::le16;
using support::le32;

namespace {

int opcodeOf(const std::optional<Frame>& frame) { return frame ? frame->opcode : -1; }

// A hello of a peer with low ID `id`: hash length 16, user hash, client ID, port, no
// tags, then the server's ip and port.
Bytes helloOf(uint8_t id) {
  return frame(0x01, join({bytes({0x10}), Bytes(16, id), le32(id), le16(4662), le32(0), le32(0), le16(0)}));
}

class HostilePeers : public ::testing::Test {
 protected:
  static constexpr uint32_t kCeilingMiB = 4;

  void SetUp() override {
    port_ = support::freeTcpPort("127.0.0.1");
    writePrefs(dir_.str(), port_, "tester", [](Preferences& prefs) { prefs.frameMemoryMiB = kCeilingMiB; });
    running_ = std::make_unique<RunningClient>(dir_.str());
    ASSERT_TRUE(running_->loaded());
    ASSERT_NE(running_->client().peerDoor(), nullptr);
  }
  std::unique_ptr<FramePeer> peer() {
    auto p = std::make_unique<FramePeer>(running_->bindIp(), port_);
    EXPECT_TRUE(p->connected());
    return p;
  }
  FrameLedger::Counts frames() { return running_->client().peerDoor()->frameWatch()->counts(); }

  support::ScratchDir dir_{"hostile-peers"};
  uint16_t port_ = 0;
  std::unique_ptr<RunningClient> running_;
};

TEST_F(HostilePeers, AFirstMessageLargerThanAHelloCanBeIsRefusedBeforeItsBody) {
  // The largest hello that reads: opcode, hash length, a record with 128 KiB of tags, the
  // server's address. One byte more is refused.
  EXPECT_EQ(PeerConnection::kMaxHelloBody, 131106u);
  struct Row {
    const char* name;
    Bytes header;
  };
  const Row rows[] = {
      {"16 MiB", bytes({0xE3, 0x00, 0x00, 0x00, 0x01})},
      {"one byte above the largest hello", join({bytes({0xE3}), le32(131107)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = peer();
    p->sendAll(join({row.header, bytes({0x01, 0x10}), Bytes(4000, 0)}));
    EXPECT_TRUE(p->closedByPeer());
  }
  EXPECT_EQ(frames().peak_held_bytes, 0u) << "no body of a refused first message was buffered";
  // Once the peer has said hello, the same announcement is taken in as its bytes come.
  auto p = peer();
  p->sendAll(helloOf(7));
  ASSERT_EQ(opcodeOf(p->next()), 0x4C);
  p->sendAll(join({bytes({0xE3, 0x00, 0x00, 0x00, 0x01, 0x4E}), Bytes(4000, 0)}));
  ASSERT_TRUE(support::eventually([&] { return frames().held_bytes >= 4005; }, std::chrono::seconds(10)));
  EXPECT_LT(frames().held_bytes, size_t(1) << 20);
}

TEST_F(HostilePeers, ManyPeersTricklingLargeMessagesHoldNoMoreThanTheCeilingAndAnHonestPeerIsAnswered) {
  constexpr size_t kCeiling = size_t(kCeilingMiB) << 20;
  constexpr int kHostile = 12;
  constexpr size_t kSent = 700 * 1024;  // of the 16 MiB each announces
  std::vector<std::unique_ptr<FramePeer>> hostile;
  for (int i = 0; i < kHostile; ++i) {
    hostile.push_back(peer());
    hostile.back()->sendAll(helloOf(uint8_t(10 + i)));
    ASSERT_EQ(opcodeOf(hostile.back()->next()), 0x4C);
  }
  for (auto& h : hostile) h->sendAll(join({bytes({0xE3, 0x00, 0x00, 0x00, 0x01, 0x4E}), Bytes(kSent - 1, 0x5A)}));
  // 8.4 MB sent against 4 MiB: connections are dropped until the rest fit.
  ASSERT_TRUE(support::eventually([&] { return frames().dropped_over_ceiling >= kHostile - 5; },
                                  std::chrono::seconds(20)));
  // An honest peer is answered while the others still hold their unfinished messages.
  auto honest = peer();
  honest->sendAll(helloOf(99));
  EXPECT_EQ(opcodeOf(honest->next()), 0x4C);
  const FrameLedger::Counts c = frames();
  EXPECT_LE(c.held_bytes, kCeiling);
  EXPECT_LE(c.peak_held_bytes, kCeiling + Packet::kMaxReceiveStep + 5);
  EXPECT_GE(c.unfinished_frames, 1u) << "the messages that fit are still held";
}

}  // namespace
