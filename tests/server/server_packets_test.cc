// The messages this client sends to index servers, byte for byte.
#include "server/internal/server_packets.h"

#include <gtest/gtest.h>

#include "records/client_record.h"
#include "records/file_record.h"
#include "server_test_util.h"

namespace {

using namespace server_test;

// Rebuilds the bytes a TCP packet puts on the wire: the fixed-size header, then exactly
// bodyLength() bytes of the body, so anything in the body's buffer past that length is never
// compared.
Bytes frame(const Packet& packet) {
  Bytes out(packet.header(), packet.header() + kPacketHeaderSize);
  out.insert(out.end(), packet.body().data(), packet.body().data() + packet.bodyLength());
  return out;
}

// A datagram is the body alone, with no header in front; where it goes is carried separately in
// ip() and port().
Bytes datagram(const UDPPacket& packet) {
  return Bytes(packet.body().data(), packet.body().data() + packet.bodyLength());
}

const Bytes kHash = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});

MD4Hash hashOf(const Bytes& bytes) { return MD4Hash(bytes.data()); }

TEST(ServerPackets, LoginCarriesTheOwnRecord) {
  ClientRecord own;
  own.setUserHash(hashOf(kHash));
  own.setClientId(0);
  own.setPort(4662);
  own.setOrAddSpecialString(SPECIAL_NAME, "bob");
  own.setOrAddSpecialInt(SPECIAL_PORT, 4662);
  own.setOrAddSpecialInt(SPECIAL_VERSION, 59);
  // Worked length: 0x34 = 52 counts everything after the first five bytes: the byte 0x01, the
  // 16-byte hash, client ID 0 (4 bytes), port 4662 written low byte first as 36 12 (2), tag count
  // 3 (4), the 9-byte name tag and two 8-byte integer tags. The tags follow in the order they were
  // set: 0x0F carries 4662 and 0x11 carries 59 (0x3B).
  EXPECT_EQ(frame(*makeLoginPacket(own)),
            join({bytes({0xE3, 0x34, 0x00, 0x00, 0x00, 0x01}), kHash,
                 bytes({0x00, 0x00, 0x00, 0x00, 0x36, 0x12, 0x03, 0x00, 0x00, 0x00}),
                 bytes({0x02, 0x01, 0x00, 0x01, 0x03, 0x00, 'b', 'o', 'b'}),
                 bytes({0x03, 0x01, 0x00, 0x0F, 0x36, 0x12, 0x00, 0x00}),
                 bytes({0x03, 0x01, 0x00, 0x11, 0x3B, 0x00, 0x00, 0x00})}));
}

TEST(ServerPackets, TcpRequests) {
  struct Row {
    const char* name;
    std::unique_ptr<Packet> packet;
    Bytes expected;
  };
  Search search(std::make_unique<SN_String>("abc"));
  // In every row the four bytes after the first count the sixth byte plus the body: 1 for a bare
  // request, 7 for a search (1 + 6), 0x11 = 17 for a 16-byte hash, and 5 for the 4-byte callback
  // ID, which is written low byte first.
  Row rows[] = {
      {"get server list", makeBarePacket(0x14), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x14})},
      {"get statistics", makeBarePacket(0x21), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x21})},
      {"search", makeSearchPacket(0x16, search),
       bytes({0xE3, 0x07, 0x00, 0x00, 0x00, 0x16, 0x01, 0x03, 0x00, 'a', 'b', 'c'})},
      {"search for users", makeSearchPacket(0x1A, search),
       bytes({0xE3, 0x07, 0x00, 0x00, 0x00, 0x1A, 0x01, 0x03, 0x00, 'a', 'b', 'c'})},
      {"get sources", makeGetSourcesPacket(hashOf(kHash)), join({bytes({0xE3, 0x11, 0x00, 0x00, 0x00, 0x19}), kHash})},
      {"callback request", makeCallbackPacket(0x00123456),
       bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x1C, 0x56, 0x34, 0x12, 0x00})},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ASSERT ends this row before frame() would dereference a null packet.
    ASSERT_TRUE(row.packet);
    EXPECT_EQ(frame(*row.packet), row.expected);
  }
  Search empty;
  // A search with no term yields no packet at all, seen here as a null pointer.
  EXPECT_FALSE(makeSearchPacket(0x16, empty));
}

TEST(ServerPackets, PublishIsACountedListOfFileRecords) {
  FileRecord file;
  file.setHash(hashOf(kHash));
  file.setOrAddSpecialString(SPECIAL_NAME, "a.ogg");
  file.setOrAddSpecialInt(SPECIAL_SIZE, 300);
  auto packet = makePublishPacket({&file});
  // 0x32 = 50: one byte 0x15, record count 1, the 16-byte hash, six zero bytes, tag count 2, the
  // 11-byte name tag and the 8-byte size tag, where 300 = 0x012C is written as 2C 01.
  EXPECT_EQ(frame(*packet),
            join({bytes({0xE3, 0x32, 0x00, 0x00, 0x00, 0x15, 0x01, 0x00, 0x00, 0x00}), kHash,
                 bytes({0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0x00}),
                 bytes({0x02, 0x01, 0x00, 0x01, 0x05, 0x00, 'a', '.', 'o', 'g', 'g'}),
                 bytes({0x03, 0x01, 0x00, 0x02, 0x2C, 0x01, 0x00, 0x00})}));
  // An empty list still carries its count of 0, so the length is 1 + 4 = 5.
  EXPECT_EQ(frame(*makePublishPacket({})), bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x15, 0, 0, 0, 0}));
}

TEST(ServerPackets, DatagramsGoToTheServersPortPlusFour) {
  const uint32_t ip = 0x0200007F;  // 127.0.0.2
  auto probe = makeStatusRequest(ip, 4661, 0x01020304);
  EXPECT_EQ(datagram(*probe), bytes({0xE3, 0x96, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(probe->ip(), ip);
  // 4661 + 4 = 4665. The 32-bit value above is appended low byte first, and a datagram has no
  // length field.
  EXPECT_EQ(probe->port(), 4665u);

  Search search(std::make_unique<SN_String>("abc"));
  EXPECT_EQ(datagram(*makeUdpSearch(0x98, search, ip, 4661)),
            bytes({0xE3, 0x98, 0x01, 0x03, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(datagram(*makeUdpSearch(0x9D, search, ip, 4661)),
            bytes({0xE3, 0x9D, 0x01, 0x03, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(datagram(*makeUdpGetSources(hashOf(kHash), ip, 4661)), join({bytes({0xE3, 0x9A}), kHash}));
  // The callback body is the given address as stored, port 4662 as 36 12, then 0x42 as four bytes,
  // low byte first.
  EXPECT_EQ(datagram(*makeUdpCallback(0x0300007F, 4662, 0x000042, ip, 4661)),
            bytes({0xE3, 0x9C, 0x7F, 0x00, 0x00, 0x03, 0x36, 0x12, 0x42, 0x00, 0x00, 0x00}));
}

}  // namespace
