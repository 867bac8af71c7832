// The block asked of a source, from the gap counter, the availability and the source's part
// map: rarest part first, the first free byte of it, up to the next busy byte, cut to the
// block size; the counter's entries in any order.
#include "downloads/block_choice.h"

#include <gtest/gtest.h>

#include "u9min/memory/bool_array.h"

namespace {

constexpr uint32_t kPart = 9728000;
constexpr uint32_t kDone = kGapFinished;
constexpr uint32_t kAsked = kGapRequested;

BoolArray partMap(std::initializer_list<int> bits) {
  BoolArray map(int32_t(bits.size()));
  int32_t i = 0;
  for (int bit : bits) map.set(i++, bit != 0);
  return map;
}

TEST(BlockChoice, Table) {
  const BoolArray second_only = partMap({0, 1, 0});
  const BoolArray none = partMap({0, 0, 0});
  struct Row {
    const char* name;
    std::vector<GapCount> counter;
    std::vector<uint32_t> sources;
    const BoolArray* map;
    uint32_t size;
    uint32_t block;
    BlockRequest expected;
  };
  const uint32_t three = 2 * kPart + 5000;  // three parts, the last one short
  const std::vector<Row> rows = {
      {"nothing counted yet: the file's start", {}, {}, nullptr, 1000000, 184320, {0, 184320}},
      {"a short file: up to its end", {}, {}, nullptr, 1000, 184320, {0, 1000}},
      {"a requested range is passed over", {{0, 50, int32_t(kAsked)}}, {}, nullptr, 1000, 184320, {50, 1000}},
      {"the free run stops at the next requested byte",
       {{0, 10, 1}, {10, 20, int32_t(kAsked)}, {20, 1000, 1}}, {}, nullptr, 1000, 184320, {0, 10}},
      {"the free run stops at the next received byte",
       {{0, 400, 1}, {400, 500, int32_t(kDone)}}, {}, nullptr, 1000, 184320, {0, 400}},
      {"free entries of different counts make one run",
       {{0, 300, 1}, {300, 600, 2}}, {}, nullptr, 1000, 184320, {0, 1000}},
      // After a restart the received ranges are counted first and the free stretches are
      // appended behind them: the hole in the middle of the part is still found.
      {"received first, the hole appended after",
       {{0, 100000, int32_t(kDone)}, {300000, 1000000, int32_t(kDone)}, {100000, 300000, 1}},
       {}, nullptr, 1000000, 184320, {100000, 284320}},
      {"a hole with no entry between two received ranges",
       {{300000, 1000000, int32_t(kDone)}, {0, 100000, int32_t(kDone)}},
       {}, nullptr, 1000000, 184320, {100000, 284320}},
      {"holes behind a requested range, out of order",
       {{500, 1000, 1}, {0, 100, int32_t(kDone)}, {100, 500, int32_t(kAsked)}},
       {}, nullptr, 1000, 184320, {500, 1000}},
      {"everything received or asked: nothing",
       {{0, 600, int32_t(kDone)}, {600, 1000, int32_t(kAsked)}}, {}, nullptr, 1000, 184320, {}},
      {"the rarest part first", {}, {3, 1, 2}, nullptr, three, 184320, {kPart, kPart + 184320}},
      {"equal counts: the lower part", {}, {1, 1, 1}, nullptr, three, 184320, {0, 184320}},
      {"a part the source lacks is not asked", {}, {0, 5, 0}, &second_only, three, 184320,
       {kPart, kPart + 184320}},
      {"a source with no needed part: nothing", {}, {}, &none, three, 184320, {}},
      {"a block never crosses a part's end", {}, {}, nullptr, three, 3 * kPart, {0, kPart}},
      {"the last, short part", {{0, 2 * kPart, int32_t(kDone)}}, {}, nullptr, three, 184320,
       {2 * kPart, 2 * kPart + 5000}},
      {"the rarest part is full: the next one",
       {{kPart, 2 * kPart, int32_t(kDone)}}, {5, 0, 9}, nullptr, three, 184320, {0, 184320}},
      {"a block size of 0 still asks a byte", {}, {}, nullptr, 1000, 0, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockChoiceInput input;
    input.counter = row.counter;
    input.part_sources = row.sources;
    input.source_parts = row.map;
    input.file_size = row.size;
    input.block_size = row.block;
    const BlockRequest got = chooseBlock(input);
    EXPECT_EQ(got.start, row.expected.start);
    EXPECT_EQ(got.end, row.expected.end);
  }
}

// Every byte of a file whose counter was built in the restart's order is asked exactly once
// before the choice says nothing is left.
TEST(BlockChoice, RepeatedChoicesCoverEveryHoleOnce) {
  const uint32_t size = kPart + 777777;
  GapCounter counter(size);
  // Received: [0, 1000), [400000, 500000), [kPart + 10, kPart + 20000); then availability
  // over both parts, which appends the free stretches behind.
  counter.finish(0, 1000);
  counter.finish(400000, 500000);
  counter.finish(kPart + 10, kPart + 20000);
  counter.add(0, kPart, 1);
  counter.add(kPart, size, 1);
  uint64_t asked = 0;
  for (int n = 0; n < 10000; ++n) {
    BlockChoiceInput input;
    input.counter = counter.entries();
    input.part_sources = {1, 1};
    input.file_size = size;
    input.block_size = 184320;
    const BlockRequest got = chooseBlock(input);
    if (got.empty()) break;
    for (const GapCount& e : counter.entries()) {
      if (e.count >= kGapRequested) {
        EXPECT_TRUE(got.end <= e.start || got.start >= e.end) << got.start;
      }
    }
    counter.reserve(got.start, got.end);
    asked += got.end - got.start;
  }
  EXPECT_EQ(asked, uint64_t(size) - 1000 - 100000 - 19990);
}

}  // namespace
