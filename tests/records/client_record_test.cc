#include "records/client_record.h"

#include <gtest/gtest.h>

#include "settings/pref_bytes.h"
#include "u9min/memory/memory_stream.h"

using namespace pref_bytes;

namespace {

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
  s->seek(0);
  return s;
}

std::string bytesOf(u9_memory_stream& s) { return std::string(reinterpret_cast<char*>(s.data()), s.length()); }

const std::string Tags = u32(2) + specialString(1, "abcde") + specialInt(17, 59);

TEST(ClientRecord, NetworkFormIsHashIdPortTags) {
  u9_memory_stream out;
  ClientRecord r = known(0x0100007F, 4662);
  ASSERT_TRUE(r.toNetwork(out));
  EXPECT_EQ(bytesOf(out), knownHash() + u32(0x0100007F) + u16(4662) + Tags);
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
  a.setServer(0x0200007F, 4661);
  ClientRecord b = a;
  b.setOrAddSpecialString(SPECIAL_NAME, "other");
  EXPECT_EQ(a.name(), "abcde");
  EXPECT_EQ(b.name(), "other");
  EXPECT_EQ(b.clientId(), 0x0100007Fu);
  EXPECT_EQ(b.serverIp(), 0x0200007Fu);
  EXPECT_EQ(b.serverPort(), 4661);
  ClientRecord c;
  c = a;
  EXPECT_EQ(c.userHash(), a.userHash());
  EXPECT_EQ(c.tagCount(), 2u);
}

}  // namespace
