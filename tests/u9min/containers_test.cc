/*
 * Exercises the pointer list, growing array and bit array: insertion order and cursors that
 * survive removing the current entry, growth by one fixed step and refusal when no step is set,
 * and bit reads, writes, copies and the count-then-block stream form. Error checks compare the
 * thrown message and the recorded source position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "u9min/memory/bool_array.h"
#include "u9min/memory/grow_array.h"
#include "u9min/memory/pointer_list.h"
#include "u9min/test_errors.h"
#include "u9min/test_streams.h"

using namespace std::string_literals;

namespace {

// Steps one cursor with next until it yields null, the same walk the tests below make by hand.
std::vector<int> walk(const u9_pointer_list<int>& list) {
  std::vector<int> values;
  u9_pointer_list<int>::cursor at;
  while (int* v = list.next(at)) values.push_back(*v);
  return values;
}

}  // namespace

TEST(PointerList, KeepsInsertionOrderAndCounts) {
  int a = 1, b = 2, c = 3;
  u9_pointer_list<int> list;
  EXPECT_EQ(list.count(), 0);
  EXPECT_TRUE(walk(list).empty());
  list.add(&a);
  list.add(&b);
  list.add(nullptr);  // never stored: null ends a walk
  list.add(&c);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(walk(list), (std::vector<int>{1, 2, 3}));
  // remove reports whether the pointer was in the list, so a second removal of the same pointer
  // finds nothing.
  EXPECT_TRUE(list.remove(&b));
  EXPECT_FALSE(list.remove(&b));
  EXPECT_EQ(walk(list), (std::vector<int>{1, 3}));
  list.add_first(&b);
  EXPECT_EQ(walk(list), (std::vector<int>{2, 1, 3}));
  // take_first hands back the head and drops it, so the list is back to 1, 3.
  EXPECT_EQ(list.take_first(), &b);
  EXPECT_EQ(list.first(), &a);
  EXPECT_EQ(list.last(), &c);
  std::vector<int> ranged;
  for (int* v : list) ranged.push_back(*v);
  EXPECT_EQ(ranged, (std::vector<int>{1, 3}));
}

TEST(PointerList, CursorWrapsToTheSentinelAndSurvivesRemovingCurrent) {
  int values[5] = {0, 1, 2, 3, 4};
  u9_pointer_list<int> list;
  for (int& v : values) list.add(&v);
  u9_pointer_list<int>::cursor at;
  std::vector<int> kept;
  while (int* v = list.next(at)) {
    // Odd values are dropped through the cursor, and the next call of next must go on with the
    // entry after the removed one, so 0, 2 and 4 are still all seen.
    if (*v % 2) EXPECT_EQ(list.remove_current(at), v);
    else kept.push_back(*v);
  }
  EXPECT_EQ(kept, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(walk(list), (std::vector<int>{0, 2, 4}));
  // After the end the same cursor starts over.
  EXPECT_EQ(list.next(at), &values[0]);
  list.clear();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.first(), nullptr);
}

TEST(GrowArray, FixedArrayRefusesTheThirdAdd) {
  // The first argument is the starting capacity and the second the growth step (the next test
  // grows 2 by 4 to 6). A step of 0 leaves no room past two entries.
  u9_grow_array<void*> fixed(2, 0);
  int x;
  fixed.add(&x);
  // A null pointer is stored and counted like any other entry.
  fixed.add(nullptr);
  EXPECT_EQ(error_of([&] { fixed.add(&x); }), "u9_grow_array out of entries");
  EXPECT_STREQ(error_position().file, "u9min/memory/growarry");
  EXPECT_EQ(fixed.count(), 2u);
}

TEST(GrowArray, GrowsByExactlyOneStep) {
  u9_grow_array<intptr_t> array(2, 4);
  array.add(10);
  array.add(20);
  intptr_t& third = array.add(30);
  EXPECT_EQ(array.capacity(), 6u);
  EXPECT_EQ(third, 30);
  EXPECT_EQ(array.count(), 3u);
  EXPECT_EQ(array[0], 10);
  EXPECT_EQ(array[2], 30);
  array.add(40);
  array.add(50);
  array.add(60);
  EXPECT_EQ(array.capacity(), 6u);
  array.add(array[0]);  // an entry of the array itself, across a reallocation
  // The seventh add outgrows 6 by one step of 4, giving 10. The value must be read from the old
  // block before that block goes, which index 6 holding 10 checks.
  EXPECT_EQ(array.capacity(), 10u);
  EXPECT_EQ(array[6], 10);
  // Removing index 0 shifts the rest down one place.
  array.remove_at(0);
  EXPECT_EQ(array[0], 20);
  EXPECT_EQ(array.count(), 6u);
  // clear drops the entries but keeps the block.
  array.clear();
  EXPECT_EQ(array.count(), 0u);
  EXPECT_EQ(array.capacity(), 10u);
}

TEST(BoolArrayBits, GetSetFill) {
  BoolArray bits(10);
  bits.set(0, true);
  bits.set(5, true);
  EXPECT_EQ(bits.get(0), 1);
  EXPECT_EQ(bits.get(5), 1);
  EXPECT_EQ(bits.get(2), 0);
  EXPECT_EQ(bits.get(9), 0);
  bits.set(5, false);
  EXPECT_EQ(bits.get(5), 0);
  EXPECT_EQ(bits.get(10), 0);  // out of range reads 0
  EXPECT_EQ(bits.get(-1), 0);
  bits.set(10, true);  // and is ignored
  // fill works on whole bytes: the second byte holds only bits 8 and 9, yet reads 0xFF.
  bits.fill(true);
  EXPECT_EQ(bits.get(9), 1);
  EXPECT_EQ(bits.data()[1], 0xFF);
  bits.fill(false);
  EXPECT_EQ(bits.get(0), 0);
}

TEST(BoolArrayBits, CopyAndResize) {
  BoolArray source(20);
  source.set(17, true);
  BoolArray copy(3);
  copy.set(1, true);
  // copy_from takes both the size and the bits of the source, so bit 1 of the old contents is
  // gone.
  copy.copy_from(&source);
  EXPECT_EQ(copy.size(), 20);
  EXPECT_EQ(copy.get(17), 1);
  EXPECT_EQ(copy.get(1), 0);
  // From null the size stays and every bit is cleared.
  copy.copy_from(nullptr);
  EXPECT_EQ(copy.size(), 20);
  EXPECT_EQ(copy.get(17), 0);
  // Resizing to zero frees the block and leaves no data pointer.
  copy.resize(0);
  EXPECT_EQ(copy.data(), nullptr);
  EXPECT_EQ(copy.block_bytes(), 0u);
}

TEST(BoolArrayStream, WritesCountThenBlock) {
  struct row {
    const char* name;
    int32_t n;
    std::vector<int> set;
    std::string bytes;
  };
  // Each stream starts with the bit count in 16 bits, little-endian. Bits 0 and 5 give 0x21 in the
  // first block byte and bit 7 gives 0x80, and both 8 and 10 bits take two block bytes.
  const row rows[] = {
      {"10 bits, 0 and 5", 10, {0, 5}, "\x0A\x00\x21\x00"s},
      {"8 bits need two bytes", 8, {7}, "\x08\x00\x80\x00"s},
      {"no bits, no block", 0, {}, "\x00\x00"s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    BoolArray bits(r.n);
    for (int i : r.set) bits.set(i, true);
    u9_memory_stream s;
    bits.write(s);
    EXPECT_EQ(bytes_of(s), r.bytes);
    // byte_size predicts the written length: count plus block.
    EXPECT_EQ(bits.byte_size(), r.bytes.size());
    s.seek(0);
    // A 3-bit target shows that read resizes to the stored count before equality is checked.
    BoolArray back(3);
    back.read(s);
    EXPECT_TRUE(back == bits);
  }
}

TEST(BoolArrayStream, ShortBlockIsRefusedAndLeavesTheArray) {
  // 0xFFFF bits announce 8192 bytes; only two follow.
  auto s = stream_over("\xFF\xFF\x01\x02"s);
  BoolArray bits(4);
  bits.set(2, true);
  // The refused read changes neither size nor bits, so a caller keeps its old array when the
  // stream is short.
  EXPECT_EQ(error_of([&] { bits.read(*s); }), "readAll error");
  EXPECT_EQ(bits.size(), 4);
  EXPECT_EQ(bits.get(2), 1);
  // On a stream without a size the read itself comes up short.
  chunked_stream unsized("\x10\x00\x01"s, {2, 1, 0});
  EXPECT_EQ(error_of([&] { bits.read(unsized); }), "readAll error");
  EXPECT_EQ(bits.size(), 4);
}
