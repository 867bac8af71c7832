/*
 * Checks ClientRecord's two byte layouts against strings built with pref_bytes. The network form
 * is hash, ID, port, then tags; the disk form is ID, port, hash, then tags, with a low ID written
 * as zero ID and zero port. Records built by known() are written to a u9_memory_stream, and bytes
 * are read back through over(). The tests also check that truncated input is refused, that copies
 * are deep, and how samePeer decides that two records are one client.
 */
#include "records/client_record.h"

#include <gtest/gtest.h>

#include <vector>

#include "settings/pref_bytes.h"
#include "u9min/memory/memory_stream.h"

using namespace pref_bytes;

namespace {

// Builds a record with a fixed hash, ID and port, plus exactly two tags (name and version), whose
// bytes are the Tags string below.
ClientRecord known(uint32_t id, uint16_t port) {
  ClientRecord r;
  r.setUserHash(MD4Hash(reinterpret_cast<const uint8_t*>(knownHash().data())));
  r.setClientId(id);
  r.setPort(port);
  r.setOrAddSpecialString(SPECIAL_NAME, "abcde");
  r.setOrAddSpecialInt(SPECIAL_VERSION, 59);
  return r;
}

// A stream to read `bytes` from.
std::unique_ptr<u9_memory_stream> over(const std::string& bytes) {
  auto s = std::make_unique<u9_memory_stream>();
  s->write(bytes.data(), uint32_t(bytes.size()));
  // Rewinds after the write so the reader begins at the first written byte.
  s->seek(0);
  return s;
}

// Copies data() for length() bytes so whole outputs can be compared as strings.
std::string bytesOf(u9_memory_stream& s) { return std::string(reinterpret_cast<char*>(s.data()), s.length()); }

// This is the tag block known() writes: a count of 2, then the name tag and the integer tag, in
// that order.
const std::string Tags = u32(2) + specialString(1, "abcde") + specialInt(17, 59);

TEST(ClientRecord, NetworkFormIsHashIdPortTags) {
  u9_memory_stream out;
  ClientRecord r = known(0x0100007F, 4662);
  ASSERT_TRUE(r.toNetwork(out));
  EXPECT_EQ(bytesOf(out), knownHash() + u32(0x0100007F) + u16(4662) + Tags);
  // byteSize() must match what toNetwork actually wrote.
  EXPECT_EQ(r.byteSize(), out.length());
}

TEST(ClientRecord, DiskFormIsIdPortHashTagsWithLowIdsAsZero) {
  struct Row {
    const char* name;
    uint32_t id;
    std::string id_and_port;
  } rows[] = {
      {"high ID", 0x0100007F, u32(0x0100007F) + u16(4662)},
      {"lowest high ID", 0x1000000, u32(0x1000000) + u16(4662)},
      {"highest low ID", 0xFFFFFF, u32(0) + u16(0)},
      {"ID 0", 0, u32(0) + u16(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_memory_stream out;
    ASSERT_TRUE(known(row.id, 4662).toDisk(out));
    EXPECT_EQ(bytesOf(out), row.id_and_port + knownHash() + Tags);
  }
}

TEST(ClientRecord, ReadsBothFormsBack) {
  std::string net = knownHash() + u32(0x0100007F) + u16(4662) + Tags;
  ClientRecord r;
  // The temporary stream from over() lives until the end of the full expression, which covers the
  // whole read.
  ASSERT_TRUE(r.fromNetwork(*over(net)));
  EXPECT_EQ(r.clientId(), 0x0100007Fu);
  EXPECT_EQ(r.port(), 4662);
  EXPECT_EQ(r.name(), "abcde");
  EXPECT_EQ(r.getInt(MetaTag::wireName(SPECIAL_VERSION)), 59u);

  std::string disk = u32(0x0100007F) + u16(4662) + knownHash() + Tags;
  ClientRecord d;
  ASSERT_TRUE(d.fromDisk(*over(disk)));
  EXPECT_EQ(d.userHash(), r.userHash());
  EXPECT_EQ(d.clientId(), 0x0100007Fu);
  EXPECT_EQ(d.tagCount(), 2u);
}

TEST(ClientRecord, ShortRecordsAreRefusedWithoutARaise) {
  std::string full = knownHash() + u32(0x0100007F) + u16(4662) + Tags;
  // The cuts fall at these points: 0 is empty, 10 is inside the 16-byte hash, 20 ends after the
  // ID, 22 ends after the port but before the tag count, 25 is inside the count, and the last cut
  // drops the final tag byte. Each must return false from both readers rather than throw.
  for (size_t cut : {size_t(0), size_t(10), size_t(20), size_t(22), size_t(25), full.size() - 1}) {
    SCOPED_TRACE(cut);
    std::string part = full.substr(0, cut);
    ClientRecord r;
    EXPECT_FALSE(r.fromNetwork(*over(part)));
    EXPECT_FALSE(r.fromDisk(*over(part)));
  }
}

TEST(ClientRecord, CopiesAreDeep) {
  ClientRecord a = known(0x0100007F, 4662);
  // The server fields are set so the copy is checked beyond the network fields.
  a.setServer(0x0200007F, 4661);
  ClientRecord b = a;
  // Renaming b after the copy must leave a's name alone, so the two records do not share tag
  // storage.
  b.setOrAddSpecialString(SPECIAL_NAME, "other");
  EXPECT_EQ(a.name(), "abcde");
  EXPECT_EQ(b.name(), "other");
  EXPECT_EQ(b.clientId(), 0x0100007Fu);
  EXPECT_EQ(b.serverIp(), 0x0200007Fu);
  EXPECT_EQ(b.serverPort(), 4661);
  // This exercises copy assignment, a separate path from the copy construction above.
  ClientRecord c;
  c = a;
  EXPECT_EQ(c.userHash(), a.userHash());
  EXPECT_EQ(c.tagCount(), 2u);
}

// The one rule of "the same client": a high ID is an address; a low ID is a number of one
// server (address and port), and every server numbers from 1; a known user hash names one
// client wherever it is.
TEST(ClientRecord, SamePeerRule) {
  constexpr uint32_t kHigh1 = 0x0300007F;  // 127.0.0.3
  constexpr uint32_t kHigh2 = 0x0400007F;  // 127.0.0.4
  constexpr uint32_t kServerA = 0x0A00007F;
  constexpr uint32_t kServerB = 0x0B00007F;
  struct Peer {
    uint32_t id;
    uint16_t port;
    uint32_t server_ip;
    uint16_t server_port;
    uint8_t hash_byte;  // 0: the user hash is not known (all zero)
  };
  struct Row {
    const char* name;
    Peer a, b;
    bool same;
  } rows[] = {
      {"equal high IDs", {kHigh1, 1, kServerA, 4661, 0}, {kHigh1, 2, kServerB, 4662, 0}, true},
      {"equal high IDs, different users", {kHigh1, 1, kServerA, 4661, 5}, {kHigh1, 1, kServerA, 4661, 6}, true},
      {"different high IDs", {kHigh1, 1, kServerA, 4661, 0}, {kHigh2, 1, kServerA, 4661, 0}, false},
      {"different high IDs, same user", {kHigh1, 1, kServerA, 4661, 5}, {kHigh2, 1, kServerB, 4661, 5}, true},
      {"low IDs of one server", {7, 1, kServerA, 4661, 0}, {7, 2, kServerA, 4661, 0}, true},
      {"low IDs of one server, one user known", {7, 1, kServerA, 4661, 5}, {7, 1, kServerA, 4661, 0}, true},
      {"low IDs of servers on two addresses", {7, 1, kServerA, 4661, 0}, {7, 1, kServerB, 4661, 0}, false},
      {"low IDs of two servers on one address", {7, 1, kServerA, 4661, 0}, {7, 1, kServerA, 4662, 0}, false},
      {"the same, one user known", {7, 1, kServerA, 4661, 5}, {7, 1, kServerA, 4662, 0}, false},
      {"the same, different users", {7, 1, kServerA, 4661, 5}, {7, 1, kServerA, 4662, 6}, false},
      {"the same, same user", {7, 1, kServerA, 4661, 5}, {7, 1, kServerA, 4662, 5}, true},
      {"low IDs of two servers, same user", {7, 1, kServerA, 4661, 9}, {7, 1, kServerB, 4661, 9}, true},
      {"different low IDs of one server", {7, 1, kServerA, 4661, 0}, {8, 1, kServerA, 4661, 0}, false},
      {"different low IDs, same user", {7, 1, kServerA, 4661, 9}, {8, 1, kServerB, 4662, 9}, true},
      {"a low and a high ID, same user", {7, 1, kServerA, 4661, 9}, {kHigh1, 1, kServerA, 4661, 9}, true},
      {"a low and a high ID, users unknown", {7, 1, kServerA, 4661, 0}, {kHigh1, 1, kServerA, 4661, 0}, false},
  };
  // The hash is set only for a non-zero hash_byte; otherwise the record keeps an unknown hash.
  const auto record = [](const Peer& p) {
    ClientRecord r;
    r.setClientId(p.id);
    r.setPort(p.port);
    r.setServer(p.server_ip, p.server_port);
    if (p.hash_byte) r.setUserHash(MD4Hash(std::vector<uint8_t>(16, p.hash_byte).data()));
    return r;
  };
  // Trace of "the same, one user known": both records have low ID 7 at kServerA, but the ports are
  // 4661 and 4662, so the servers differ. Only one hash is known, so nothing links them, and the
  // result is false.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ClientRecord::samePeer(record(row.a), record(row.b)), row.same);
    // Each pair is checked in both orders, so the rule must be symmetric.
    EXPECT_EQ(ClientRecord::samePeer(record(row.b), record(row.a)), row.same);
  }
  // What a server's "call-back failed" names: that low ID behind that server only.
  const ClientRecord failed = ClientRecord::lowIdOf(7, kServerA, 4662);
  EXPECT_TRUE(ClientRecord::samePeer(failed, record({7, 1, kServerA, 4662, 5})));
  // The same low ID on the same address but port 4661 is another server's numbering, so it is not
  // the failed one.
  EXPECT_FALSE(ClientRecord::samePeer(failed, record({7, 1, kServerA, 4661, 5})));
}

}  // namespace
