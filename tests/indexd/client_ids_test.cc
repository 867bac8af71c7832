#include "client_ids.h"

#include <gtest/gtest.h>

#include <set>

#include "net/connection.h"

namespace {

TEST(ClientIdAllocatorTest, AHighIdIsTheAddressFirstOctetLowest) {
  // 127.0.0.2 travels as 7F 00 00 02: the value 0x0200007F.
  EXPECT_EQ(ClientIdAllocator::highId(textToIp("127.0.0.2")), 0x0200007Fu);
  EXPECT_EQ(ClientIdAllocator::highId(textToIp("192.0.2.34")), 0x220200C0u);
  EXPECT_NE(ClientIdAllocator::highId(textToIp("127.0.0.2")), ClientIdAllocator::highId(textToIp("127.0.0.3")));
  // An address ending in .0 would read as a low ID: it cannot be one.
  EXPECT_EQ(ClientIdAllocator::highId(textToIp("10.1.2.0")), 0u);
  EXPECT_TRUE(ClientIdAllocator::isLowId(0xFFFFFF));
  EXPECT_FALSE(ClientIdAllocator::isLowId(0x1000000));
}

TEST(ClientIdAllocatorTest, LowIdsAreUniqueAmongHoldersAndRotate) {
  ClientIdAllocator ids;
  std::set<uint32_t> given;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t id = ids.allocateLow();
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 0xFFFFFFu);
    EXPECT_TRUE(given.insert(id).second);
  }
  ids.release(5);
  // A released ID is not handed out again at once.
  EXPECT_NE(ids.allocateLow(), 5u);
  EXPECT_EQ(ids.lowInUse(), 1000u);
  ids.release(0x0200007F);  // not a low ID: ignored
  EXPECT_EQ(ids.lowInUse(), 1000u);
}

}  // namespace
