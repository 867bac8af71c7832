/*
 * Tests UDPAnnex through RecordingAnnex, which counts doTask passes and records each handled
 * datagram with its pass number, read position, bytes and sender address. The fixture binds the
 * annex on loopback, steps the SteppedPool once, and sends from a separate datagram socket. The
 * tests check that all waiting datagrams are read in one pass from position 0, and that a handler
 * error loses only its own datagram. They also check that an outgoing packet carries one byte
 * ahead of its body, that a packet with port 0 is dropped while the next waits for a later pass,
 * and that a failed bind leaves the pool empty.
 */
#include "net/udp_annex.h"

#include <gtest/gtest.h>

#include "net/net_settings.h"
#include "net_test_util.h"

namespace {

// Records every datagram with the pass that handled it.
class RecordingAnnex : public UDPAnnex {
 public:
  using UDPAnnex::UDPAnnex;

  struct Seen {
    int pass;
    uint32_t position;
    Bytes bytes;
    uint32_t sender_ip;
  };
  std::vector<Seen> seen;
  int passes = 0;
  bool read_past_end = false;

  void doTask(socketpool& pool) override {
    // Counting before delegating gives every datagram handled in the same doTask call the same
    // pass value.
    ++passes;
    UDPAnnex::doTask(pool);
  }

 protected:
  void handleDatagram() override {
    // position() is captured before the read below moves it, and the byte vector is sized to
    // datagramLength() so the read fills it exactly.
    Seen s{passes, datagram().position(), Bytes(datagramLength()), sender()->ip()};
    datagram().read(s.bytes.data(), datagramLength());
    seen.push_back(s);
    // Reading one byte past the end raises the error the handler test expects UDPAnnex to catch
    // and log. The record is pushed first, so the datagram still counts as seen.
    if (read_past_end) read_8(datagram());
  }
};

class UdpAnnexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // open() binds to this address, so it is set before the annex exists. TearDown puts it back to
    // 0 for later tests.
    setLocalBindAddress(loopbackIp());
    annex_ = std::make_shared<RecordingAnnex>(pool_);
    ASSERT_TRUE(annex_->open());
    port_ = annex_->localAddress()->port();
    ASSERT_TRUE(peer_.create(U9_DATAGRAM));
    // Port 0 lets the system pick the peer's port; portOf(peer_) reads it back when a packet is
    // addressed to it.
    ASSERT_TRUE(peer_.bind(u9_address(loopbackIp(), 0)));
    pool_.step();
  }
  void TearDown() override { setLocalBindAddress(0); }

  void sendToAnnex(const Bytes& bytes) {
    // A short send would make the later size checks meaningless, so it fails the test at once.
    ASSERT_EQ(peer_.send_to(bytes.data(), int(bytes.size()), u9_address(loopbackIp(), port_)),
              int(bytes.size()));
  }

  LogCapture log_;
  SteppedPool pool_;
  std::shared_ptr<RecordingAnnex> annex_;
  uint16_t port_ = 0;
  u9_socket peer_;
};

TEST_F(UdpAnnexTest, AllWaitingDatagramsAreHandledInOnePassEachFromPositionZero) {
  sendToAnnex({0xE3, 0x97, 1});
  sendToAnnex({0xE3, 0x97, 2, 2});
  sendToAnnex({0xE3, 0x97, 3, 3, 3});
  // Steps the pool until all three are recorded; the pass values below then show whether they were
  // read in a single step.
  ASSERT_TRUE(pool_.stepUntil([&] { return annex_->seen.size() == 3; }));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(annex_->seen[i].pass, annex_->seen[0].pass);
    EXPECT_EQ(annex_->seen[i].position, 0u);
    // The sizes 3, 4 and 5 are checked by index, so this also checks arrival order.
    EXPECT_EQ(annex_->seen[i].bytes.size(), 3 + i);
    EXPECT_EQ(annex_->seen[i].sender_ip, loopbackIp());
  }
  EXPECT_EQ(annex_->seen[2].bytes, Bytes({0xE3, 0x97, 3, 3, 3}));
  // 3 + 4 + 5 = 12 bytes counted across the three datagrams.
  EXPECT_EQ(annex_->bytesReceived(), 12u);
}

TEST_F(UdpAnnexTest, AHandlerErrorCostsOnlyItsOwnDatagram) {
  annex_->read_past_end = true;
  sendToAnnex({0xE3, 0x01});
  sendToAnnex({0xE3, 0x02});
  ASSERT_TRUE(pool_.stepUntil([&] { return annex_->seen.size() == 2; }));
  // One log line per datagram while both are still recorded: the error ends only the handler call
  // that raised it, and the annex stays open.
  EXPECT_EQ(log_.text(), "*** Exception in UDPAnnex\n*** Exception in UDPAnnex\n");
  EXPECT_FALSE(annex_->closed());
}

TEST_F(UdpAnnexTest, AMessageOfLengthFourLeavesAsOneDatagramOfFiveBytes) {
  // Position 1 leaves room for the byte that the received datagram carries ahead of the four body
  // bytes.
  auto packet = std::make_unique<UDPPacket>(4, loopbackIp(), portOf(peer_));
  EXPECT_EQ(packet->body().position(), 1u);
  write_8(packet->body(), 0x96);
  write_8(packet->body(), 0xAA);
  // The low byte goes first: 0xCCBB arrives as 0xBB then 0xCC.
  write_16(packet->body(), 0xCCBB);
  annex_->send(std::move(packet));
  ASSERT_TRUE(pool_.stepUntil([&] { return annex_->queuedPackets() == 0; }));
  ASSERT_EQ(peer_.wait(U9_READABLE, 5000), U9_READABLE);
  uint8_t got[16];
  u9_address from;
  ASSERT_EQ(peer_.receive_from(got, sizeof got, from), 5);
  EXPECT_EQ(Bytes(got, got + 5), Bytes({0xE3, 0x96, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(from.port(), port_);
  // The whole datagram is counted, 1 + 4 = 5 bytes.
  EXPECT_EQ(annex_->bytesSent(), 5u);
}

TEST_F(UdpAnnexTest, ADatagramWithoutAUsableAddressIsDroppedAndTheNextGoesInTheNextPass) {
  // Port 0 is what makes this packet's address unusable.
  auto bad = std::make_unique<UDPPacket>(1, loopbackIp(), 0);
  write_8(bad->body(), 0x01);
  auto good = std::make_unique<UDPPacket>(1, loopbackIp(), portOf(peer_));
  write_8(good->body(), 0x02);
  annex_->send(std::move(bad));
  annex_->send(std::move(good));
  // One packet left in the queue means the bad one was removed while the good one was not sent in
  // the same pass.
  ASSERT_TRUE(pool_.stepUntil([&] { return annex_->queuedPackets() == 1; }));
  EXPECT_EQ(log_.text(), "Bad UDPAnnex out packet");
  // A zero-length wait shows the peer has nothing yet, confirming the good packet waited for a
  // later pass.
  EXPECT_EQ(peer_.wait(U9_READABLE, 0), 0);
  ASSERT_TRUE(pool_.stepUntil([&] { return annex_->queuedPackets() == 0; }));
  uint8_t got[4];
  u9_address from;
  ASSERT_EQ(peer_.wait(U9_READABLE, 5000), U9_READABLE);
  ASSERT_EQ(peer_.receive_from(got, sizeof got, from), 2);
  // got[0] is the byte ahead of the body; the body byte follows at index 1.
  EXPECT_EQ(got[1], 0x02);
}

TEST(UdpAnnex, AnAnnexThatCannotMakeItsSocketStaysOffThePool) {
  LogCapture log;
  SteppedPool pool;
  // An address of another host cannot be bound here.
  setLocalBindAddress(htonl(0xC0000201));  // 192.0.2.1, a documentation address
  auto annex = std::make_shared<RecordingAnnex>(pool);
  // open() fails because the address is not local. The log line and the zero connection count show
  // the annex never joined the pool.
  EXPECT_FALSE(annex->open());
  // This test has no fixture TearDown, so the bind address is reset here by hand.
  setLocalBindAddress(0);
  EXPECT_EQ(log.text(), "ERROR: UDPAnnex::UDPAnnex()\n");
  EXPECT_EQ(pool.connectionCount(), 0);
}

}  // namespace
