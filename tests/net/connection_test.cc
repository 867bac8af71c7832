/*
 * Tests Connection: address text, framing of received bytes into messages, how many messages and
 * packets one pass handles, how a connection is dropped and what is logged, close requests from
 * other threads, download rate limits, and send queue bounds that pause reading or close the
 * connection. Most tests drive a SteppedPool one pass at a time with step and stepUntil, and write
 * to or read from the far end of a LoopbackPair directly. A frame, as the raw bytes below show, is
 * the marker 0xE3, a 4-byte length with its low byte first that counts the opcode and body, then
 * the opcode and body; so frame(op) is 6 bytes and frame(op, {x}) is 7.
 */
#include "net/connection.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "net_test_util.h"

namespace {

// ---- address text ----

TEST(IpText, TextOfTheAddressBytesInMemoryOrder) {
  // ipToText and textToIp read the address in memory byte order, so the test builds it byte by
  // byte and is the same on any host's byte order.
  const uint8_t bytes[4] = {0x7F, 0x00, 0x00, 0x01};
  uint32_t ip;
  std::memcpy(&ip, bytes, 4);
  EXPECT_EQ(ipToText(ip), "127.0.0.1");
  EXPECT_EQ(textToIp("127.0.0.1"), ip);
}

TEST(IpText, TextToIpTakesFourNumbersModulo256OrGivesZero) {
  struct Row {
    const char* text;
    std::array<uint8_t, 4> bytes;
  };
  // Each part is taken modulo 256 (256 gives 0, -1 gives 255), spaces before a number are
  // accepted, and three parts, a trailing dot or letters give 0.
  const Row rows[] = {
      {"10.0.0.1", {10, 0, 0, 1}},
      {"256.1.2.-1", {0, 1, 2, 255}},
      {" 1. 2. 3. 4", {1, 2, 3, 4}},
      {"1.2.3", {0, 0, 0, 0}},
      {"1.2.3.", {0, 0, 0, 0}},
      {"a.b.c.d", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    uint32_t expected;
    std::memcpy(&expected, row.bytes.data(), 4);
    EXPECT_EQ(textToIp(row.text), expected);
  }
  EXPECT_EQ(textToIp(nullptr), 0u);
}

TEST(IpText, AnOutgoingConnectionKnowsItsAddressTextAtOnce) {
  Connection c(loopbackIp(9), 4661);
  EXPECT_EQ(c.addressText(), "127.0.0.9");
  EXPECT_EQ(c.port(), 4661u);
}

// ---- a connection on a pool driven pass by pass ----

class PooledConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackPair pair = pooledPair();
    far_ = std::move(pair.far_end);
    conn_ = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool_);
    pool_.add(conn_);
    pool_.step();
  }

  // Writes bytes from the far end and passes until the connection took them all in.
  void deliver(const Bytes& bytes) {
    // Stopping on closed() as well keeps a dropped connection from making the wait fail on bytes
    // that were never taken in.
    uint32_t before = conn_->bytesReceived();
    writeAll(*far_, bytes);
    ASSERT_TRUE(pool_.stepUntil([&] {
      return conn_->bytesReceived() >= before + bytes.size() || conn_->closed();
    }));
  }

  // Declared first, so it is built before the pool and destroyed after it, and it still captures
  // lines logged while the pool is torn down.
  LogCapture log_;
  SteppedPool pool_;
  std::unique_ptr<u9_socket> far_;
  std::shared_ptr<RecordingConnection> conn_;
};

TEST_F(PooledConnection, AnAcceptedConnectionTakesThePeerAddress) {
  EXPECT_EQ(conn_->ip(), loopbackIp());
  EXPECT_EQ(conn_->addressText(), "127.0.0.1");
}

TEST_F(PooledConnection, AFrameWithOnlyAnOpcodeIsOneMessage) {
  // The length 1 counts only the opcode 0x42, so the message body is empty.
  deliver({0xE3, 0x01, 0x00, 0x00, 0x00, 0x42});
  ASSERT_EQ(conn_->messageCount(), 1u);
  EXPECT_EQ(conn_->messages[0], (std::pair<uint8_t, Bytes>(0x42, {})));
}

TEST_F(PooledConnection, TheFirstMessageGoesThroughTheFirstMessageHandlerOnly) {
  deliver(join({frame(0x01, {0xAA}), frame(0x02, {0xBB, 0xCC})}));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() == 2; }));
  // Only one message went to the first-message handler, although messages records both frames.
  EXPECT_EQ(conn_->first_messages, 1);
  EXPECT_TRUE(conn_->greeted());
  EXPECT_EQ(conn_->messages[1], (std::pair<uint8_t, Bytes>(0x02, {0xBB, 0xCC})));
}

TEST_F(PooledConnection, FramesAlreadyThereAreHandledInOnePassUpToItsShare) {
  writeAll(*far_, join({frame(0x01), frame(0x02)}));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() >= 1; }));
  EXPECT_EQ(conn_->messageCount(), 2u);
  // Two 6-byte frames; nothing beyond them is read ahead.
  EXPECT_EQ(conn_->bytesReceived(), 12u);  // the receiver takes no more than the frames
  // Forty more: one pass takes its share of 32, the next one the rest.
  Bytes many;
  for (int i = 0; i < 40; ++i) many = join({many, frame(0x03)});
  writeAll(*far_, many);
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() > 2; }));
  // 40 frames were waiting, but a single pass handles 32 messages.
  EXPECT_EQ(conn_->messageCount(), 2u + 32u);
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() == 42; }));
}

TEST_F(PooledConnection, AnUnhandledOpcodeIsLoggedAndTheConnectionStays) {
  Connection* plain = nullptr;
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<Connection>(std::move(pair.near_end), pool_);
  plain = c.get();
  pool_.add(c);
  writeAll(*pair.far_end, {0xE3, 0x01, 0x00, 0x00, 0x00, 0x99});
  ASSERT_TRUE(pool_.stepUntil([&] { return log_.contains("Unknown msg"); }));
  // The unknown opcode 0x99 appears in decimal as 153.
  EXPECT_EQ(log_.text(), "Unknown msg from Connection: 153\n");
  pool_.step();
  // One more pass shows the connection is still kept after the log line.
  EXPECT_TRUE(pool_.isActive(plain));
  EXPECT_FALSE(plain->closed());
}

TEST_F(PooledConnection, AWrongMarkerDropsThePeerAfterItsFifthByteSilently) {
  // 0xE4 is not the marker; after four bytes the connection is still open.
  deliver({0xE4, 0x01, 0x00, 0x00});
  pool_.step();
  EXPECT_FALSE(conn_->closed());
  EXPECT_TRUE(pool_.isActive(conn_.get()));
  // The fifth byte completes a header, and the bad marker then drops the peer with no log line and
  // no message.
  deliver({0x00});
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->closed(); }));
  EXPECT_FALSE(pool_.isActive(conn_.get()));
  EXPECT_EQ(pool_.connectionCount(), 0);
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(conn_->messageCount(), 0u);
}

TEST_F(PooledConnection, AHandlerThatRefusesDropsTheConnectionWithoutALogLine) {
  // With keep false, RecordingConnection's handler refuses the message.
  conn_->keep = false;
  deliver(frame(0x05));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->closed(); }));
  EXPECT_EQ(log_.text(), "");
}

TEST_F(PooledConnection, AHandlerReadingPastTheBodyIsLoggedWithTheAddressAndDropped) {
  class Reader : public Connection {
   public:
    using Connection::Connection;
    bool handleMessage(uint8_t, u9_memory_stream& body) override {
      // The body holds one byte, so reading 32 bits runs past its end.
      read_32(body);
      return true;
    }
  };
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<Reader>(std::move(pair.near_end), pool_);
  pool_.add(c);
  writeAll(*pair.far_end, frame(0x07, {0x01}));
  ASSERT_TRUE(pool_.stepUntil([&] { return c->closed(); }));
  // 127.0.0.1 as a signed 32-bit number of its bytes in memory order.
  EXPECT_EQ(log_.text(), "Exception in Connection::doTask 16777343\n");
}

TEST_F(PooledConnection, QueuedPacketsGoOutTogetherUpToTheShareOfAPass) {
  conn_->send(packetOf({0x10, 0x01}));
  conn_->send(packetOf({0x11, 0x02, 0x03}));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->bytesSent() > 0; }));
  // Frames of 7 and 8 bytes leave together in one pass.
  EXPECT_EQ(conn_->bytesSent(), 15u);
  EXPECT_EQ(conn_->queuedPackets(), 0u);
  EXPECT_EQ(readExactly(*far_, 15), join({frame(0x10, {0x01}), frame(0x11, {0x02, 0x03})}));
  // Forty packets: one pass sends its share of 32, the next one the rest.
  for (int i = 0; i < 40; ++i) conn_->send(packetOf({0x12}));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->bytesSent() > 15; }));
  // One pass sends 32 of the 6-byte frames; the other 8 wait for the next pass.
  EXPECT_EQ(conn_->bytesSent(), 15u + 32u * 6u);
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->queuedPackets() == 0; }));
  EXPECT_EQ(conn_->bytesSent(), 15u + 40u * 6u);
}

// Answers every message with a frame of opcode 0x20 from inside the handler.
class ReplyingConnection : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override {
    // The reply is queued before the message is recorded, so it is already queued when the pass
    // goes on to send.
    send(packetOf({0x20, opcode}));
    return RecordingConnection::handleMessage(opcode, body);
  }
};

class ReplyInPass : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackPair pair = pooledPair();
    far_ = std::move(pair.far_end);
    conn_ = std::make_shared<ReplyingConnection>(std::move(pair.near_end), pool_);
    pool_.add(conn_);
    pool_.step();
  }

  SteppedPool pool_;
  std::unique_ptr<u9_socket> far_;
  std::shared_ptr<ReplyingConnection> conn_;
};

TEST_F(ReplyInPass, AReplyQueuedByTheHandlerLeavesInTheSamePass) {
  writeAll(*far_, frame(0x01));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() == 1; }));
  EXPECT_EQ(conn_->queuedPackets(), 0u);
  // 7 bytes is frame(0x20, {0x01}), sent in the same pass that read the request.
  EXPECT_EQ(conn_->bytesSent(), 7u);
  EXPECT_EQ(readExactly(*far_, 7), frame(0x20, {0x01}));
}

TEST_F(ReplyInPass, AfterAPacketWentOutTheReplyWaitsForTheNextPass) {
  conn_->send(packetOf({0x10}));
  writeAll(*far_, frame(0x01));
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->messageCount() == 1; }));
  EXPECT_EQ(conn_->bytesSent(), 6u);  // one packet per pass: only the one queued first
  EXPECT_EQ(conn_->queuedPackets(), 1u);
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->queuedPackets() == 0; }));
  // 13 bytes: the 6-byte frame queued first, then the 7-byte reply.
  EXPECT_EQ(readExactly(*far_, 13), join({frame(0x10), frame(0x20, {0x01})}));
}

TEST_F(PooledConnection, ACloseRequestFromAnotherThreadEndsTheConnection) {
  // The thread is joined before stepping, so the request is made before the pool's next pass.
  std::thread([&] { conn_->requestClose(); }).join();
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->closed(); }));
  EXPECT_TRUE(conn_->ended);
  EXPECT_EQ(pool_.connectionCount(), 0);
  EXPECT_EQ(far_->wait(U9_READABLE, 5000), U9_READABLE);
  char byte;
  // The far end sees end of stream: readable, yet the read gives -1.
  EXPECT_EQ(far_->read(&byte, 1), -1);
  // A packet sent to the closed connection is dropped.
  conn_->send(packetOf({0x01}));
  EXPECT_EQ(conn_->queuedPackets(), 0u);
}

TEST_F(PooledConnection, APeerThatClosesIsRemovedSilently) {
  far_->close();
  ASSERT_TRUE(pool_.stepUntil([&] { return conn_->closed(); }));
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(pool_.connectionCount(), 0);
}

TEST(LimitedConnection, ADownloadLimitSlowsTheBodyButNotTheHeader) {
  auto limits = std::make_shared<FixedRateLimits>(0, 5);
  SteppedPool pool;
  pool.setRateLimits(limits);
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  pool.add(c);
  pool.step();
  // The frame is 405 bytes: a 5-byte header and a body of 400 made of the opcode and 399 bytes.
  writeAll(*pair.far_end, frame(0x33, Bytes(399, 0x33)));  // a body of 400 bytes
  // 10 ms give 50 bytes of body; the header is taken whatever the budget.
  pool.advanceMs(10);
  ASSERT_TRUE(pool.stepUntil([&] { return c->bytesReceived() > 0; }));
  // 5 header bytes and 50 body bytes.
  EXPECT_EQ(c->bytesReceived(), 55u);
  // Each further 10 ms give 50 bytes; the header taken beyond the budget is owed, so
  // after n passes in all the connection has 50n bytes, and the frame is whole in the 9th.
  for (int n = 2; n <= 8; ++n) {
    pool.advanceMs(10);
    pool.step();
    // For example, the second pass adds 45 bytes, not 50, because the 5 header bytes were taken
    // beyond the first pass's budget.
    EXPECT_EQ(c->bytesReceived(), uint32_t(50 * n));
  }
  EXPECT_EQ(c->messageCount(), 0u);
  pool.advanceMs(10);
  pool.step();
  // Pass 9 brings the total to 405, so the frame is whole and handled.
  EXPECT_EQ(c->bytesReceived(), 405u);
  EXPECT_EQ(c->messageCount(), 1u);
}

}  // namespace

// ---- answers the peer does not read ----

// Answers every message with a large packet.
class LargeAnswers : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  // Far larger than the 16 KiB socket buffers, so most of each answer stays queued.
  static constexpr uint32_t kAnswerBytes = 256 * 1024;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override {
    auto answer = std::make_unique<Packet>(kAnswerBytes);
    write_8(answer->body(), opcode);
    send(std::move(answer));
    return RecordingConnection::handleMessage(opcode, body);
  }
};

TEST(UnreadAnswers, RequestsWaitWhileTheAnswersQueuedAreAtTheBoundAndAreReadOnceTheyAreTaken) {
  LogCapture log;
  SteppedPool pool;
  LoopbackPair pair = pooledPair();
  // Small socket buffers, so that unread answers stay in the send queue.
  const int small = 16 * 1024;
  ::setsockopt(pair.near_end->handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.far_end->handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto conn = std::make_shared<LargeAnswers>(std::move(pair.near_end), pool);
  // The second bound limits queued packets to 3.
  conn->setSendQueueBounds({0, 3, 0, 0});
  pool.add(conn);
  constexpr size_t kRequests = 60;
  Bytes requests;
  for (size_t i = 0; i < kRequests; ++i) requests = join({requests, frame(0x47)});
  writeAll(*pair.far_end, requests);
  ASSERT_TRUE(pool.stepUntil([&] { return conn->readingPaused(); }));
  // Twenty more passes show that reading stays paused rather than resuming on its own.
  for (int i = 0; i < 20; ++i) pool.step();
  EXPECT_LT(conn->messageCount(), kRequests) << "requests were read past the bound";
  EXPECT_LE(conn->queuedPackets(), 3u + 1u) << "at most the answer to the request that reached the bound";
  // While paused, the connection no longer asks the pool for readability.
  EXPECT_EQ(conn->wantedEvents() & Connection::Readable, 0);
  EXPECT_FALSE(conn->closeRequested()) << "a slow reader is held back, not dropped";
  // The peer reads: its requests are heard again, every one answered.
  pair.far_end->set_blocking(false);
  std::vector<uint8_t> sink(64 * 1024);
  size_t answered = 0;
  ASSERT_TRUE(pool.stepUntil([&] {
    // The far end is non-blocking, so the loop drains whatever is there and returns to let the
    // pool send more.
    for (int got; (got = pair.far_end->read(sink.data(), int(sink.size()))) > 0;) answered += size_t(got);
    // Every request is answered with a header plus a 256 KiB body.
    return answered == kRequests * (kPacketHeaderSize + LargeAnswers::kAnswerBytes);
  }));
  EXPECT_EQ(conn->messageCount(), kRequests);
}

namespace {

// ---- the send queue's bounds ----

// A small answer as the client builds one: a 24-byte frame whose body stream holds a block
// far larger than the frame.
std::unique_ptr<Packet> smallAnswerInALargeBlock() {
  auto packet = std::make_unique<Packet>(19);
  // Reserving makes the block the packet holds at least 1400 bytes, although its 19-byte body
  // gives a 24-byte frame with the 5-byte header.
  packet->body().reserve(1400);
  uint8_t payload[19] = {0x4F};
  packet->body().write(payload, sizeof payload);
  packet->seal();
  return packet;
}

TEST(SendQueueBounds, CountTheMemoryQueuedPacketsHoldNotTheirFrameBytes) {
  struct Row {
    const char* name;
    Connection::SendQueueBounds bounds;
    size_t sends_until_paused;  // 0: never paused within the sends
  };
  // The memory one answer holds, so the expected values follow whatever block size reserve gave.
  const size_t held = smallAnswerInALargeBlock()->memoryBytes();
  ASSERT_GE(held, 1400u);
  const Row rows[] = {
      // 64 KiB of memory is reached after 64 KiB / held answers, not 64 KiB / 24.
      {"by memory", {64 * 1024, 0, 0, 0}, (64 * 1024 + held - 1) / held},
      {"by count", {0, 10, 0, 0}, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto connection = std::make_shared<Connection>(0x0100007F, 4662);
    connection->setSendQueueBounds(row.bounds);
    size_t sends = 0;
    // The cap of 10000 ends the loop if reading never pauses.
    while (!connection->readingPaused() && sends < 10000) {
      connection->send(smallAnswerInALargeBlock());
      ++sends;
    }
    EXPECT_EQ(sends, row.sends_until_paused);
    // The queue counts the memory each packet holds, not the 24 frame bytes.
    EXPECT_EQ(connection->queuedBytes(), sends * held);
  }
}

TEST(SendQueueBounds, APacketPastTheMemoryCeilingClosesTheConnection) {
  auto connection = std::make_shared<Connection>(0x0100007F, 4662);
  const size_t held = smallAnswerInALargeBlock()->memoryBytes();
  // The third bound is the memory ceiling, here exactly three answers.
  connection->setSendQueueBounds({0, 0, 3 * held, 0});
  for (int i = 0; i < 3; ++i) connection->send(smallAnswerInALargeBlock());
  EXPECT_FALSE(connection->closeRequested());
  connection->send(smallAnswerInALargeBlock());
  EXPECT_TRUE(connection->closeRequested());
  // The packet past the ceiling was not queued: the memory stays at three answers while the
  // connection is asked to close.
  EXPECT_EQ(connection->queuedBytes(), 3 * held);
}

}  // namespace
