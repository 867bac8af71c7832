/*
 * Tests the memory stream in its two forms: one that owns a block and grows it in whole steps of
 * the size given, and one over a caller's fixed block that cuts writes and seeks at its end. The
 * buffer and string formatting helpers are checked too.
 */
#include "u9min/memory/memory_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "u9min/test_streams.h"

TEST(GrowingMemoryStream, GrowsInWholeSteps) {
  u9_memory_stream s(512);
  EXPECT_EQ(s.capacity(), 0u);
  std::string thousand(1000, 'a');
  EXPECT_EQ(s.write(thousand.data(), 1000), 1000u);
  // 1000 bytes need two 512-byte steps.
  EXPECT_EQ(s.capacity(), 1024u);
  EXPECT_EQ(s.size(), 1000u);
  std::string rest(24, 'b');
  EXPECT_EQ(s.write(rest.data(), 24), 24u);  // exactly fills the block: no growth
  EXPECT_EQ(s.capacity(), 1024u);
  EXPECT_EQ(s.write("c", 1), 1u);
  // One byte past 1024 adds a single step, to 1536.
  EXPECT_EQ(s.capacity(), 1536u);
}

TEST(GrowingMemoryStream, SeekPastEndGrowsAndWriteLandsInside) {
  u9_memory_stream s(512);
  s.write("0123456789", 10);
  // A seek past the end grows the block and moves the size to the target.
  EXPECT_EQ(s.seek(5000), 5000u);
  EXPECT_GE(s.capacity(), 5000u);
  EXPECT_EQ(s.capacity() % 512, 0u);
  EXPECT_EQ(s.size(), 5000u);
  EXPECT_EQ(s.write("xyz", 3), 3u);
  EXPECT_EQ(std::memcmp(s.data() + 5000, "xyz", 3), 0);
  // The gap between the old end and the seek target reads as zeros, never stale memory.
  for (uint32_t i = 10; i < 5000; ++i) ASSERT_EQ(s.data()[i], 0) << i;
}

TEST(MemoryStream, ReadStopsAtLength) {
  u9_memory_stream s(16);
  s.write("abcdef", 6);
  s.seek(2);
  char buffer[10] = {};
  // From position 2 of 6 bytes only 4 remain.
  EXPECT_EQ(s.read(buffer, 10), 4u);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  EXPECT_EQ(s.read(buffer, 10), 0u);
  EXPECT_EQ(s.position(), 6u);
}

TEST(FixedMemoryStream, CutsWritesAndSeeksAtTheBlock) {
  char block[8];
  u9_memory_stream s(block, sizeof block);
  EXPECT_EQ(s.write("0123456789", 10), 8u);
  EXPECT_EQ(std::string(block, 8), "01234567");
  EXPECT_EQ(s.write("x", 1), 0u);
  // The seek is clamped to the block's 8 bytes, and the capacity does not change.
  EXPECT_EQ(s.seek(20), 8u);
  EXPECT_EQ(s.capacity(), 8u);
}

TEST(MemoryStream, MapAndClone) {
  u9_memory_stream s(512);
  s.write("hello world", 11);
  // map hands out a pointer into the stream's own data at the offset, not a copy.
  EXPECT_EQ(static_cast<char*>(s.map(6, 5, 1)), reinterpret_cast<char*>(s.data()) + 6);
  s.seek(6);
  auto clone = s.clone();
  EXPECT_EQ(clone->position(), 6u);
  EXPECT_EQ(clone->capacity(), s.capacity());
  char buffer[5];
  EXPECT_EQ(clone->read(buffer, 5), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  // A clone that grows takes its own block and leaves the original's alone.
  std::string big(2000, 'z');
  clone->write(big.data(), 2000);
  EXPECT_EQ(bytes_of(s), "hello world");
}

TEST(FormatToBuffer, CutsAndTerminates) {
  char buffer[5];
  std::memset(buffer, '#', sizeof buffer);
  // The result counts the characters kept: the buffer size minus one for the terminator.
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%d", 123456789), 4u);
  EXPECT_EQ(std::string(buffer, 5), std::string("1234\0", 5));
  char room[32];
  EXPECT_EQ(format_to_buffer(room, sizeof room, "%s:%d", "a", 7), 3u);
  EXPECT_STREQ(room, "a:7");
}

TEST(FormatToString, GrowsAsNeeded) {
  u9_string out("old");
  std::string long_text(3000, 'k');
  format_to_string(out, "[%s]", long_text.c_str());
  EXPECT_EQ(out.str(), "[" + long_text + "]");
}
