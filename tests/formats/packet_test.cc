/*
 * Checks the Packet framing used over TCP: a five-byte header (the marker 0xE3 and a little-endian
 * 32-bit body length) followed by a body whose first byte is the opcode. receive and send work in
 * steps on a non-blocking socket. Each call returns PACKET_PENDING, PACKET_DONE or PACKET_BROKEN
 * and stores the bytes it moved in its out parameter, and an optional budget limits the body bytes
 * of one call. Other tests cover size limits and held memory, sealing, bodies that end in bytes of
 * a file, clone, reset, and UDPPacket, which sends its body as one datagram.
 */
#include "formats/packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "formats/meta.h"
#include "formats_test_util.h"
#include "support/loopback_pair.h"
#include "support/scratch_dir.h"

namespace {

// A connected TCP pair on 127.0.0.1: `ours` is the packet's non-blocking socket, the peer
// the test's blocking end, which sends at once (TCP_NODELAY).
class PeerPair {
 public:
  // Our end is made non-blocking so that receive returns PACKET_PENDING when no data is waiting,
  // instead of blocking.
  PeerPair() : pair_(support::loopbackPair(true)) { pair_.near_end->set_blocking(false); }

  u9_socket& ours() { return *pair_.near_end; }

  void peerWrite(const Bytes& bytes) { ASSERT_TRUE(support::writeAll(*pair_.far_end, bytes)); }
  // Sends what the peer's buffer takes now of bytes[from..]; returns the count.
  size_t peerSendSome(const Bytes& bytes, size_t from) {
    // MSG_DONTWAIT allows a partial send when the peer's buffer is full; MSG_NOSIGNAL turns a
    // write to a closed socket into an error instead of SIGPIPE.
    const ssize_t n =
        ::send(pair_.far_end->handle(), bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    // An error, including a full buffer, counts as 0 bytes sent, so the caller just tries again
    // later.
    return n > 0 ? size_t(n) : 0;
  }
  // Waits until our side has something to read (no sleeps).
  void waitReadable() {
    pollfd p{ours().handle(), POLLIN, 0};
    // A 5-second limit makes a missing byte fail the test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
  Bytes peerRead(size_t n) { return support::readExactly(*pair_.far_end, n); }
  // Destroying the far end closes it, so our next read sees the end of the stream.
  void closePeer() { pair_.far_end.reset(); }

 private:
  support::LoopbackPair pair_;
};

Bytes bodyBytes(const Packet& packet) {
  // body() is not const, hence the cast. Only bodyLength bytes are copied, not the whole block.
  const uint8_t* data = const_cast<Packet&>(packet).body().data();
  return Bytes(data, data + packet.bodyLength());
}

// One byte per call: moved is 1 each time, the header count rises to 5 and then stays there, and
// only the eighth byte gives PACKET_DONE. The length 3 includes the opcode, the body is rewound to
// position 0, and 0xAA 0xBB read as 0xBBAA.
TEST(PacketReceive, OneByteAtATime) {
  PeerPair pair;
  const Bytes frame = bytesOf({0xE3, 0x03, 0x00, 0x00, 0x00, 0x4C, 0xAA, 0xBB});
  Packet packet;
  for (size_t i = 0; i < frame.size(); ++i) {
    SCOPED_TRACE(i);
    pair.peerWrite({frame[i]});
    pair.waitReadable();
    uint32_t moved = 99;
    const int result = packet.receive(pair.ours(), moved);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(result, i + 1 == frame.size() ? PACKET_DONE : PACKET_PENDING);
    EXPECT_EQ(packet.headerCount(), std::min<size_t>(i + 1, 5));
  }
  EXPECT_EQ(packet.bodyLength(), 3u);
  EXPECT_EQ(packet.opcode(), 0x4C);
  EXPECT_EQ(packet.body().position(), 0u);
  EXPECT_EQ(read_8(packet.body()), 0x4C);
  EXPECT_EQ(read_16(packet.body()), 0xBBAA);
}

TEST(PacketReceive, OpcodeOnlyFrame) {
  PeerPair pair;
  // A length of 1 means the body is only the opcode.
  pair.peerWrite(bytesOf({0xE3, 0x01, 0x00, 0x00, 0x00, 0x96}));
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  int result = packet.receive(pair.ours(), moved);
  if (result == PACKET_PENDING) {  // the body may arrive in a second segment
    pair.waitReadable();
    result = packet.receive(pair.ours(), moved);
  }
  EXPECT_EQ(result, PACKET_DONE);
  EXPECT_EQ(packet.opcode(), 0x96);
  EXPECT_EQ(packet.body().size(), 1u);
}

// The marker is checked only once the header is complete, so the first four bytes stay pending and
// the fifth gives PACKET_BROKEN.
TEST(PacketReceive, WrongMarkerFailsOnlyWithTheFifthHeaderByte) {
  PeerPair pair;
  Packet packet;
  const Bytes header = bytesOf({0xE4, 0x01, 0x00, 0x00, 0x00});
  for (size_t i = 0; i < header.size(); ++i) {
    pair.peerWrite({header[i]});
    pair.waitReadable();
    uint32_t moved = 0;
    EXPECT_EQ(packet.receive(pair.ours(), moved), i == 4 ? PACKET_BROKEN : PACKET_PENDING) << i;
  }
}

// The receive that ends the first body takes the second frame's header with it; the
// second frame then needs only its body from the socket.
TEST(PacketReceive, TwoFramesInOneReadAreTakenOneAtATime) {
  PeerPair pair;
  pair.peerWrite(bytesOf({0xE3, 0x02, 0, 0, 0, 0x10, 0x11, 0xE3, 0x01, 0, 0, 0, 0x20}));
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  ASSERT_EQ(packet.receive(pair.ours(), moved), PACKET_DONE);
  // 12 = 5 header + 2 body of the first frame + 5 header bytes of the second, which are kept
  // through reset.
  EXPECT_EQ(moved, 12u);
  EXPECT_EQ(bodyBytes(packet), bytesOf({0x10, 0x11}));
  packet.reset();
  ASSERT_EQ(packet.receive(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(moved, 1u);
  EXPECT_EQ(bodyBytes(packet), bytesOf({0x20}));
}

// A next header that arrives in pieces: what came with the body is kept, the rest read.
TEST(PacketReceive, NextHeaderInPieces) {
  PeerPair pair;
  pair.peerWrite(bytesOf({0xE3, 0x01, 0, 0, 0, 0x10, 0xE3, 0x02}));
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  ASSERT_EQ(packet.receive(pair.ours(), moved), PACKET_DONE);
  // 8 = the 6-byte frame + 2 bytes of the next header. After reset, a call with nothing new stays
  // pending with those 2 bytes counted.
  EXPECT_EQ(moved, 8u);
  packet.reset();
  EXPECT_EQ(packet.receive(pair.ours(), moved), PACKET_PENDING);
  EXPECT_EQ(packet.headerCount(), 2u);
  pair.peerWrite(bytesOf({0, 0, 0, 0x20, 0x21}));
  int result = PACKET_PENDING;
  for (int i = 0; i < 3 && result == PACKET_PENDING; ++i) {  // the bytes may come in two segments
    pair.waitReadable();
    result = packet.receive(pair.ours(), moved);
  }
  ASSERT_EQ(result, PACKET_DONE);
  EXPECT_EQ(bodyBytes(packet), bytesOf({0x20, 0x21}));
}

// A budget of 0 still moves the 5 header bytes but no body byte; then budgets of 3 give 3, then
// the last 1.
TEST(PacketReceive, BudgetCapsTheBody) {
  PeerPair pair;
  pair.peerWrite(bytesOf({0xE3, 0x04, 0, 0, 0, 1, 2, 3, 4}));
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  EXPECT_EQ(packet.receive(pair.ours(), moved, 0), PACKET_PENDING);
  EXPECT_EQ(moved, 5u) << "the header is not budgeted";
  EXPECT_EQ(packet.receive(pair.ours(), moved, 3), PACKET_PENDING);
  EXPECT_EQ(moved, 3u);
  EXPECT_EQ(packet.receive(pair.ours(), moved, 3), PACKET_DONE);
  EXPECT_EQ(moved, 1u);
}

TEST(PacketReceive, RefusedFrames) {
  struct Row {
    const char* name;
    Bytes header;
  };
  // Length 0x01000001 is 16 MiB + 1, 0xFFFFFFFF is the largest value, and 0 leaves no room for an
  // opcode; each is refused before the body is allocated.
  const Row rows[] = {
      {"body above 16 MiB", bytesOf({0xE3, 0x01, 0x00, 0x00, 0x01})},
      {"body of 4 GiB - 1", bytesOf({0xE3, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"body of 0 bytes", bytesOf({0xE3, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerPair pair;
    pair.peerWrite(row.header);
    pair.waitReadable();
    Packet packet;
    uint32_t moved = 0;
    EXPECT_EQ(packet.receive(pair.ours(), moved), PACKET_BROKEN);
    EXPECT_EQ(packet.body().capacity(), 0u) << "nothing allocated for the body";
  }
}

TEST(PacketReceive, LargestAcceptedBodyGrowsWithTheBytes) {
  PeerPair pair;
  // 0x01000000 is exactly 16 MiB, the largest length accepted; memory grows only as bytes arrive.
  pair.peerWrite(bytesOf({0xE3, 0x00, 0x00, 0x00, 0x01, 0x42}));  // exactly 16 MiB announced
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  EXPECT_EQ(packet.receive(pair.ours(), moved), PACKET_PENDING);
  EXPECT_EQ(packet.bodyLength(), kMaxPacketBody);
  EXPECT_LT(packet.body().capacity(), 1024u * 1024) << "memory follows the bytes received, not the claim";
}

TEST(PacketReceive, ACallersBodyLimitRefusesTheFrameBeforeItsBody) {
  struct Row {
    const char* name;
    Bytes frame;
    uint32_t max_body;
    int result;
    uint32_t moved;  // a refused frame takes its header and not one body byte
  };
  // The limit applies to the announced length: 3 passes with 3, and 4 against 3 is refused after
  // the header alone. A limit above 16 MiB acts as 16 MiB, so 16 MiB + 1 is refused.
  const Row rows[] = {
      {"at the limit", bytesOf({0xE3, 0x03, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00}), 3, PACKET_DONE, 8},
      {"one above the limit", bytesOf({0xE3, 0x04, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00}), 3, PACKET_BROKEN, 5},
      {"16 MiB against a small limit", bytesOf({0xE3, 0x00, 0x00, 0x00, 0x01, 0x01, 0x10}), 131106, PACKET_BROKEN, 5},
      {"a limit above 16 MiB is 16 MiB", bytesOf({0xE3, 0x01, 0x00, 0x00, 0x01, 0x01}), 0xFFFFFFFF, PACKET_BROKEN, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerPair pair;
    pair.peerWrite(row.frame);
    pair.waitReadable();
    Packet packet;
    uint32_t moved = 0;
    int result = PACKET_PENDING;
    uint32_t total = 0;
    // Up to four calls, because the frame may arrive in several segments.
    for (int calls = 0; calls < 4 && result == PACKET_PENDING; ++calls) {
      result = packet.receive(pair.ours(), moved, kNoByteBudget, row.max_body);
      total += moved;
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(total, row.moved);
    if (row.result == PACKET_BROKEN) {
      EXPECT_EQ(packet.body().capacity(), 0u) << "no block for a refused body";
    }
  }
}

// heldBytes is the 5 header bytes plus the body block's capacity while a frame is unfinished, and
// 0 before the first byte and after reset.
TEST(PacketReceive, HeldBytesAreTheHeaderAndTheBlockOfAnUnfinishedFrame) {
  PeerPair pair;
  Packet packet;
  EXPECT_EQ(packet.heldBytes(), 0u) << "nothing before a frame's first byte";
  pair.peerWrite(bytesOf({0xE3, 0x00, 0x00, 0x00, 0x01}));  // 16 MiB announced
  pair.waitReadable();
  uint32_t moved = 0;
  ASSERT_EQ(packet.receive(pair.ours(), moved), PACKET_PENDING);
  const Bytes piece(3000, 0x5A);
  pair.peerWrite(piece);
  pair.waitReadable();
  ASSERT_EQ(packet.receive(pair.ours(), moved), PACKET_PENDING);
  EXPECT_EQ(packet.heldBytes(), 5 + size_t(packet.body().capacity()));
  EXPECT_GE(packet.heldBytes(), 5u + 3000);
  EXPECT_LT(packet.heldBytes(), size_t(1) << 20) << "held memory follows the bytes, not the 16 MiB announced";
  packet.reset();
  EXPECT_EQ(packet.heldBytes(), 0u);
}

TEST(PacketReceive, LargeFrameArrivesWhole) {
  PeerPair pair;
  const uint32_t length = 300000;  // several growths of the body block
  // 300000 = 0x0493E0, written little-endian as E0 93 04 00. The body bytes vary with position, so
  // a misplaced byte would show.
  Bytes frame = bytesOf({0xE3, 0xE0, 0x93, 0x04, 0x00});
  for (uint32_t i = 0; i < length; ++i) frame.push_back(uint8_t(i * 7 + (i >> 9)));
  Packet packet;
  size_t sent = 0;
  uint32_t received = 0;
  int result = PACKET_PENDING;
  while (result == PACKET_PENDING) {
    if (sent < frame.size()) sent += pair.peerSendSome(frame, sent);
    pair.waitReadable();
    uint32_t moved = 0;
    result = packet.receive(pair.ours(), moved, 50000);
    // The budget limits body bytes only, so one call moves at most 5 + 50000.
    EXPECT_LE(moved, 5u + 50000u);
    received += moved;
  }
  ASSERT_EQ(result, PACKET_DONE);
  EXPECT_EQ(received, frame.size());
  EXPECT_EQ(bodyBytes(packet), Bytes(frame.begin() + 5, frame.end()));
}

// A half-read header followed by a closed peer gives PACKET_BROKEN, not a wait that never ends.
TEST(PacketReceive, ClosedPeerIsBroken) {
  PeerPair pair;
  pair.peerWrite(bytesOf({0xE3, 0x05}));
  pair.waitReadable();
  Packet packet;
  uint32_t moved = 0;
  EXPECT_EQ(packet.receive(pair.ours(), moved), PACKET_PENDING);
  pair.closePeer();
  pair.waitReadable();
  EXPECT_EQ(packet.receive(pair.ours(), moved), PACKET_BROKEN);
}

TEST(PacketSend, FrameWithBudget) {
  PeerPair pair;
  Meta payload;
  payload.setOrAddTag("k", "v", TAG_STRING);
  // The body is sized exactly, 1 opcode + payload = 12 bytes, so the header states 12 (0x0C).
  Packet packet(1 + payload.byteSize());
  write_8(packet.body(), 0x15);
  ASSERT_TRUE(payload.toNetwork(packet.body()));

  uint32_t moved = 0;
  // A budget of 0 sends only the header; the next call with budget 0 moves nothing; budget 4 sends
  // 4 body bytes; an unlimited call sends the remaining 8.
  EXPECT_EQ(packet.send(pair.ours(), moved, 0), PACKET_PENDING);
  EXPECT_EQ(moved, 5u) << "a budget of 0 sends the header only";
  EXPECT_EQ(packet.send(pair.ours(), moved, 0), PACKET_PENDING);
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(packet.send(pair.ours(), moved, 4), PACKET_PENDING);
  EXPECT_EQ(moved, 4u);
  EXPECT_EQ(packet.send(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(moved, 1 + payload.byteSize() - 4);

  const Bytes expected = bytesOf({0xE3, 0x0C, 0, 0, 0, 0x15, 1, 0, 0, 0, 0x02, 0x01, 0x00, 'k', 0x01, 0x00, 'v'});
  ASSERT_EQ(1 + payload.byteSize(), 12u);
  EXPECT_EQ(pair.peerRead(expected.size()), expected);
}

TEST(PacketSend, UnwrittenBodyBytesAreZero) {
  PeerPair pair;
  // Without seal, the header uses the size given at construction: 4 is sent, with the three
  // unwritten bytes as zero.
  Packet packet(4);
  write_8(packet.body(), 0x01);
  uint32_t moved = 0;
  ASSERT_EQ(packet.send(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(pair.peerRead(9), bytesOf({0xE3, 4, 0, 0, 0, 0x01, 0, 0, 0}));
}

// A packet whose body ends in bytes of a file: the header and the head leave from memory,
// the file's bytes from the file, within the budget, and the frame is the same bytes as
// one built in memory. A file that has become too short breaks the frame.
TEST(PacketSend, FileTailGoesFromTheFile) {
  support::ScratchDir dir("tn-packet-tail");
  dir.write("data", bytesOf({10, 11, 12, 13, 14, 15, 16, 17, 18}));
  const int fd = ::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<const OpenFile>(fd);

  PeerPair pair;
  Packet packet(3);
  write_8(packet.body(), 0x46);
  write_16(packet.body(), 0x0201);
  // 3 head bytes + 5 file bytes from offset 2 give length 8; the file bytes are 12 through 16.
  packet.sealWithFileTail(file, 2, 5);
  EXPECT_EQ(packet.bodyLength(), 8u);
  EXPECT_EQ(Bytes(packet.header(), packet.header() + 5), bytesOf({0xE3, 8, 0, 0, 0}));
  // The clone is made before sending and shares the same file, so it can send the whole frame
  // again afterwards.
  std::unique_ptr<Packet> copy = packet.clone();

  uint32_t moved = 0;
  // Budget 2 sends the header and 2 head bytes (7); budget 3 sends the last head byte and the file
  // bytes 12 and 13; the rest is 14, 15, 16.
  EXPECT_EQ(packet.send(pair.ours(), moved, 2), PACKET_PENDING);
  EXPECT_EQ(moved, 7u) << "the header and two head bytes";
  EXPECT_EQ(packet.send(pair.ours(), moved, 3), PACKET_PENDING);
  EXPECT_EQ(moved, 3u) << "the last head byte and two file bytes";
  EXPECT_EQ(packet.send(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(moved, 3u);
  const Bytes frame = bytesOf({0xE3, 8, 0, 0, 0, 0x46, 1, 2, 12, 13, 14, 15, 16});
  EXPECT_EQ(pair.peerRead(frame.size()), frame);
  ASSERT_EQ(copy->send(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(pair.peerRead(frame.size()), frame);

  Packet beyond(1);
  write_8(beyond.body(), 0x46);
  // Offset 6 of the 9-byte file leaves 3 of the 5 bytes: the first send is pending, and the next
  // one hits the end of the file and breaks.
  beyond.sealWithFileTail(file, 6, 5);  // the file ends after three of the five bytes
  EXPECT_EQ(beyond.send(pair.ours(), moved), PACKET_PENDING);
  EXPECT_EQ(beyond.send(pair.ours(), moved), PACKET_BROKEN);
}

TEST(PacketSeal, HeaderStatesWhatWasWritten) {
  Packet packet(10);
  const Bytes data(300, 0x77);
  // Writing past the constructed size of 10 makes the body grow; seal then states 300 = 0x012C, as
  // 2C 01 0 0.
  packet.body().write(data.data(), 300);  // more than the first size: the body grows
  packet.seal();
  EXPECT_EQ(packet.bodyLength(), 300u);
  EXPECT_EQ(Bytes(packet.header(), packet.header() + 5), bytesOf({0xE3, 0x2C, 0x01, 0x00, 0x00}));

  Packet fewer(100);
  write_8(fewer.body(), 1);
  // seal states what was written (1 byte), not the constructed size of 100.
  fewer.seal();
  EXPECT_EQ(Bytes(fewer.header(), fewer.header() + 5), bytesOf({0xE3, 0x01, 0x00, 0x00, 0x00}));
}

TEST(PacketClone, SameBytesFreshCounts) {
  PeerPair pair;
  Packet original(3);
  write_8(original.body(), 0x33);
  write_16(original.body(), 0x0201);
  uint32_t moved = 0;
  ASSERT_EQ(original.send(pair.ours(), moved), PACKET_DONE);

  // The clone has the same body bytes but its counts start at 0, so it sends a full second frame
  // after the first.
  std::unique_ptr<Packet> copy = original.clone();
  EXPECT_EQ(copy->headerCount(), 0u);
  EXPECT_EQ(copy->bodyCount(), 0u);
  EXPECT_EQ(bodyBytes(*copy), bytesOf({0x33, 0x01, 0x02}));
  ASSERT_EQ(copy->send(pair.ours(), moved), PACKET_DONE);
  EXPECT_EQ(pair.peerRead(16), bytesOf({0xE3, 3, 0, 0, 0, 0x33, 1, 2, 0xE3, 3, 0, 0, 0, 0x33, 1, 2}));
}

// reset zeroes the header, the body length, the header count and the body size.
TEST(PacketReset, ClearsEverything) {
  Packet packet(5);
  write_8(packet.body(), 9);
  packet.reset();
  EXPECT_EQ(packet.bodyLength(), 0u);
  EXPECT_EQ(packet.headerCount(), 0u);
  EXPECT_EQ(Bytes(packet.header(), packet.header() + 5), Bytes(5, 0));
  EXPECT_EQ(packet.body().size(), 0u);
}

TEST(UDPPacketForm, OneDatagramOfTheBody) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel choose a free port, and getsockname reads the chosen one
  // back.
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);

  UDPPacket packet(4, address.sin_addr.s_addr, ntohs(address.sin_port));
  // A UDPPacket body starts with the 0xE3 marker already written, so its length is 1 + the 4 given
  // = 5. The datagram is that body alone, with no length header.
  EXPECT_EQ(packet.bodyLength(), 5u);
  EXPECT_EQ(packet.body().data()[0], 0xE3);
  write_8(packet.body(), 0x96);
  write_8(packet.body(), 1);
  write_16(packet.body(), 0x0302);

  u9_socket sender(U9_DATAGRAM);
  ASSERT_FALSE(sender.creation_failed());
  uint32_t moved = 0;
  EXPECT_EQ(packet.send(sender, moved), PACKET_DONE);
  EXPECT_EQ(moved, 5u);

  uint8_t datagram[64];
  pollfd p{receiver, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const ssize_t got = ::recv(receiver, datagram, sizeof datagram, 0);
  EXPECT_EQ(Bytes(datagram, datagram + std::max<ssize_t>(got, 0)), bytesOf({0xE3, 0x96, 1, 2, 3}));
  ::close(receiver);

  // Sending to port 0 fails, and send reports PACKET_BROKEN.
  UDPPacket nowhere(1, address.sin_addr.s_addr, 0);
  EXPECT_EQ(nowhere.send(sender, moved), PACKET_BROKEN);
}

}  // namespace
