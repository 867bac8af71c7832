/*
 * Checks the stream layer: little-endian integer reads and writes, readAll's loop over partial
 * reads, the string format with a two-byte length prefix, stream_printf's directives, byte
 * comparison, and the stream_can_follow size checks. Memory streams act as sources with a known
 * size and position. chunked_stream hands out bytes in chosen chunk sizes and knows neither size
 * nor position. error_of turns a raised u9_err into its message, so each failure case compares
 * exact text and, where it matters, the file that error_position records.
 */
#include "u9min/file/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"
#include "u9min/test_errors.h"
#include "u9min/test_streams.h"

using namespace std::string_literals;

TEST(Primitives, ReadLittleEndianBytes) {
  // The lowest byte comes first: 01 02 03 04 reads as 0x04030201, and 34 12 reads as 0x1234.
  auto s = stream_over("\x01\x02\x03\x04"s "\x34\x12"s "\xFE"s);
  EXPECT_EQ(read_32(*s), 0x04030201u);
  EXPECT_EQ(read_16(*s), 0x1234u);
  EXPECT_EQ(read_8(*s), 0xFEu);
}

TEST(Primitives, WriteLittleEndianBytes) {
  u9_memory_stream s;
  EXPECT_EQ(write_32(s, 0x04030201u), 4u);
  EXPECT_EQ(write_16(s, 0x1234u), 2u);
  EXPECT_EQ(write_8(s, 0xFE), 1u);
  EXPECT_EQ(bytes_of(s), "\x01\x02\x03\x04\x34\x12\xFE"s);
}

TEST(Primitives, PrimitivesAskOneByteAtATime) {
  // A stream that hands out one byte per call still gives whole values.
  chunked_stream s("\x01\x02\x03\x04"s, {1, 1, 1, 1});
  // There are four one-byte chunks, so the whole value only arrives if read_32 keeps asking;
  // reads() counts the chunks used, which should be exactly 4.
  EXPECT_EQ(read_32(s), 0x04030201u);
  EXPECT_EQ(s.reads(), 4);
}

TEST(Primitives, ShortReadsRaiseTheirMessageAtTheFileSource) {
  struct row {
    const char* name;
    std::string bytes;
    void (*read)(u9_stream&);
    const char* message;
  };
  const row rows[] = {
      {"read_8 on nothing", "", [](u9_stream& s) { read_8(s); }, "read_8 error"},
      {"read_16 on one byte", "\x01", [](u9_stream& s) { read_16(s); }, "read_16 error"},
      {"read_32 on three bytes", "\x01\x02\x03", [](u9_stream& s) { read_32(s); },
       "read_32 error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = stream_over(r.bytes);
    // Cleared first, so any position checked below can only come from this row's failed read.
    clear_error_position();
    EXPECT_EQ(error_of([&] { r.read(*s); }), r.message);
    ASSERT_NE(error_position().file, nullptr);
    // The short read is reported at the file layer's own source name, not at the test or the
    // caller.
    EXPECT_STREQ(error_position().file, "u9min/file/file");
    EXPECT_GT(error_position().line, 0);
  }
}

TEST(ReadAll, CollectsChunksUntilComplete) {
  chunked_stream s("0123456789", {3, 3, 4});
  char buffer[10];
  // The chunks 3 + 3 + 4 add up to the 10 bytes asked for, so readAll finishes after exactly three
  // reads.
  readAll(s, buffer, 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(s.reads(), 3);
}

TEST(ReadAll, RaisesWhenAReadReturnsNothing) {
  // After the first 3 bytes, a read returns 0 (the chunk of size 0). readAll raises then instead
  // of waiting for bytes that will never come.
  chunked_stream s("0123456789", {3, 0});
  char buffer[10];
  EXPECT_EQ(error_of([&] { readAll(s, buffer, 10); }), "readAll error");
}

TEST(StringEncoding, WritesLengthThenBytes) {
  struct row {
    const char* name;
    u9_string text;
    std::string bytes;
  };
  const row rows[] = {
      {"abc", "abc", "\x03\x00"s "abc"},
      {"empty", "", "\x00\x00"s},
      {"null", u9_string(), "\x00\x00"s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    u9_memory_stream s;
    write_string(s, r.text);
    EXPECT_EQ(bytes_of(s), r.bytes);
    EXPECT_EQ(string_byte_size(r.text), r.bytes.size());
  }
  u9_memory_stream s;
  // A null C string is written the same way as an empty one.
  write_string(s, static_cast<const char*>(nullptr));
  EXPECT_EQ(bytes_of(s), "\x00\x00"s);
}

TEST(StringEncoding, ReadsBackEmptyAsEmptyNotNull) {
  // Two strings back to back: a zero length and then a length of 3.
  auto s = stream_over("\x00\x00"s "\x03\x00"s "abc");
  u9_string first = read_string(*s);
  // A zero length reads back as an empty string that is not null.
  EXPECT_FALSE(first.is_null());
  EXPECT_EQ(first.length(), 0u);
  EXPECT_EQ(read_string(*s).str(), "abc");
}

TEST(StringEncoding, RefusesLengthFFFFEvenWithTheBytesPresent) {
  // 0xFFFF is refused as a length even though all 65535 bytes follow. The error comes from the
  // string module, not from the file layer.
  std::string bytes = "\xFF\xFF"s + std::string(65535, 'x');
  auto s = stream_over(bytes);
  EXPECT_EQ(error_of([&] { read_string(*s); }), "read string error");
  EXPECT_STREQ(error_position().file, "u9min/string/string");
}

TEST(StringEncoding, TruncatedBodyRaisesAndLeavesTargetAlone) {
  // The prefix promises 5 bytes, but only 2 follow. readAll fails, and the target keeps its old
  // text "kept".
  auto s = stream_over("\x05\x00"s "ab");
  u9_string out("kept");
  EXPECT_EQ(error_of([&] { read_string(*s, out); }), "readAll error");
  EXPECT_EQ(out.str(), "kept");
}

TEST(StringEncoding, HugeKnownLengthIsRefusedBeforeAllocating) {
  // Four gibibytes would not be allocated: the stream holds three bytes.
  auto s = stream_over("abc");
  u9_string out("old");
  // Asking for 0xFFFFFFF0 bytes from a 3-byte stream fails without consuming anything: the
  // position stays 0 and the target becomes null.
  EXPECT_EQ(error_of([&] { read_string_n(*s, out, 0xFFFFFFF0u); }), "read string error");
  EXPECT_TRUE(out.is_null());
  EXPECT_EQ(s->position(), 0u);
}

TEST(StringEncoding, LongestStringRoundTripsAndLongerIsRefused) {
  // 65534 is the longest length that is written; 65535 raises on write, just as 0xFFFF is refused
  // on read.
  std::string longest(65534, 'q');
  u9_memory_stream s;
  write_string(s, longest.c_str());
  s.seek(0);
  EXPECT_EQ(read_string(s).str(), longest);
  std::string too_long(65535, 'q');
  u9_memory_stream t;
  EXPECT_EQ(error_of([&] { write_string(t, too_long.c_str()); }), "write string error");
}

TEST(StringEncoding, ShortWriteRaises) {
  char block[3];
  // The 3-byte block fits the 2-byte prefix and only 1 of the 3 text bytes.
  u9_memory_stream s(block, sizeof block);  // room for the prefix and one byte
  EXPECT_EQ(error_of([&] { write_string(s, "abc"); }), "write string error");
}

TEST(StringEncoding, KnownLengthRead) {
  auto s = stream_over("hello");
  u9_string out;
  // The first read takes "hell" and leaves only "o". The second asks for 4 more bytes, fails, and
  // leaves the target null.
  read_string_n(*s, out, 4);
  EXPECT_EQ(out.str(), "hell");
  EXPECT_EQ(error_of([&] { read_string_n(*s, out, 4); }), "read string error");
  EXPECT_TRUE(out.is_null());
}

namespace {

class named : public u9_printable {
 public:
  void print(u9_stream& s) const override { stream_printf(s, "<%s>", "obj"); }
};

// Formats into a fresh memory stream and checks that the count returned equals the bytes actually
// written.
std::string printed(const char* format, ...) {
  u9_memory_stream s;
  va_list args;
  va_start(args, format);
  uint32_t n = stream_vprintf(s, format, args);
  va_end(args);
  EXPECT_EQ(n, s.length());
  return bytes_of(s);
}

}  // namespace

TEST(StreamPrintf, Directives) {
  named object;
  u9_string text("xyz");
  // The width is ignored: 7 prints as "7" with no padding, and 255 under %x prints as "ff".
  EXPECT_EQ(printed("%5d|%s|%x", 7, "ab", 255), "7|ab|ff");
  EXPECT_EQ(printed("a%qb%d", 5), "ab5");  // %q: nothing, no argument taken
  EXPECT_EQ(printed("%I", static_cast<const u9_printable*>(nullptr)), "NULL");
  EXPECT_EQ(printed("%I", static_cast<const u9_printable*>(&object)), "<obj>");
  EXPECT_EQ(printed("%S|%s|", &text, static_cast<const char*>(nullptr)), "xyz||");
  // The smallest 32-bit value prints whole, with its sign.
  EXPECT_EQ(printed("%d %i %d", -42, 0, int32_t(0x80000000u)), "-42 0 -2147483648");
  // The largest unsigned value prints in full; %o gives 8 in octal as "10".
  EXPECT_EQ(printed("%u %o %x", 4294967295u, 8u, 0xDEADBEEFu), "4294967295 10 deadbeef");
  EXPECT_EQ(printed("%c%c%%", 'h', 'i'), "hi%");
  // Flags, width and precision are all skipped: "abc" is not cut to 3 characters or padded to 8.
  EXPECT_EQ(printed("%-08.3s!", "abc"), "abc!");
  // A lone % at the end of the format prints nothing.
  EXPECT_EQ(printed("end%"), "end");
}

TEST(StreamPrintf, ReturnsZeroOnStreamsWithoutPositions) {
  chunked_stream s("", {});
  // chunked_stream keeps no position, so the count comes back as 0 whatever was formatted.
  EXPECT_EQ(stream_printf(s, "text"), 0u);
}

TEST(CompareBytes, SignedAndCaseFolded) {
  EXPECT_EQ(compare_bytes("abc", "abc", 3), 0);
  EXPECT_EQ(compare_bytes("abc", "abd", 3), -1);
  EXPECT_EQ(compare_bytes("b", "a", 1), 1);
  // Bytes compare as signed chars: 0x80 sorts before 'a'.
  EXPECT_EQ(compare_bytes("\x80", "a", 1), -1);
  EXPECT_EQ(compare_bytes_nocase("Hello", "hELLO", 5), 0);
  EXPECT_EQ(compare_bytes_nocase("[", "a", 1), 1);  // 'a' folds to 'A' (0x41) < '[' (0x5B)
  EXPECT_EQ(compare_bytes_nocase("\xE9", "\xC9", 1), 1);  // only ASCII letters fold
}

TEST(StreamCanFollow, ChecksAgainstKnownSizeOnly) {
  auto s = stream_over("12345");
  // At position 2 of 5 bytes, 3 bytes remain: 3 fits and 4 does not.
  s->seek(2);
  EXPECT_TRUE(stream_can_follow(*s, 3));
  EXPECT_FALSE(stream_can_follow(*s, 4));
  chunked_stream unknown("", {});
  // With no known size, any amount is allowed to follow, even 1 GiB.
  EXPECT_TRUE(stream_can_follow(unknown, 1u << 30));
}

TEST(StreamCanFollow, CountsOfItemsDoNotOverflow) {
  auto s = stream_over("123456789012");
  s->seek(2);
  // 12 bytes with the position at 2 leaves 10. Then 5 items × 2 bytes = 10 fit, while 3 × 4 = 12
  // do not.
  EXPECT_EQ(stream_bytes_left(*s), 10u);
  EXPECT_TRUE(stream_can_follow(*s, 5, 2));
  EXPECT_FALSE(stream_can_follow(*s, 3, 4));
  // 0x80000000 items of 2 bytes would wrap to 0 in 32 bits.
  EXPECT_FALSE(stream_can_follow(*s, 0x80000000u, 2));
  // Items of size 0 take no room, whatever their count.
  EXPECT_TRUE(stream_can_follow(*s, 0x80000000u, 0));
  s->seek(12);
  EXPECT_EQ(stream_bytes_left(*s), 0u);
  chunked_stream unknown("abc", {3});
  // A stream with no known size reports 0 bytes left, even though stream_can_follow accepts
  // anything on it.
  EXPECT_EQ(stream_bytes_left(unknown), 0u);
}
