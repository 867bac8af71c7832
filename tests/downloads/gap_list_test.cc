/*
 * Checks the list of missing byte ranges: addGap joins a new range to the first gap it touches or
 * overlaps and otherwise appends it unsorted, assign sorts and merges a whole set, and fill
 * removes received bytes. Further tests cover the overlap, first-missing, complement and
 * missing-total queries. The load helper builds lists in a known order, and the last test fills
 * from two threads while a third reads.
 */
#include "downloads/gap_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "u9min/memory/memory_stream.h"

namespace {

using Gaps = std::vector<GapRange>;

void load(GapList& list, const Gaps& gaps) {
  // Appended one by one; none of the rows' gaps meet, so addGap keeps them in this order.
  for (const GapRange& g : gaps) list.addGap(g.start, g.end);
  // A failed ASSERT inside a void helper returns only from the helper; the calling test keeps
  // running, with the failure recorded.
  ASSERT_EQ(list.ranges(), gaps);
}

std::string printed(const GapList& list) {
  u9_memory_stream out;
  list.print(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

TEST(GapList, AddGapMerges) {
  struct Row {
    const char* name;
    Gaps before;
    GapRange added;
    Gaps after;
  };
  // Touching counts as meeting: adding 10..20 to 0..10, 50..60, 20..30 joins both neighbours,
  // widening the first gap to 0..30 and dropping 20..30, while the other gaps keep their order.
  const std::vector<Row> rows = {
      {"into an empty list", {}, {10, 20}, {{10, 20}}},
      {"apart from the others is appended", {{0, 10}, {50, 60}}, {20, 30}, {{0, 10}, {50, 60}, {20, 30}}},
      {"already inside a gap changes nothing", {{0, 100}, {200, 300}}, {210, 290}, {{0, 100}, {200, 300}}},
      {"equal to a gap changes nothing", {{0, 100}}, {0, 100}, {{0, 100}}},
      {"touching two gaps merges all three into the first",
       {{0, 10}, {50, 60}, {20, 30}},
       {10, 20},
       {{0, 30}, {50, 60}}},
      {"touching a gap's start widens it", {{20, 30}}, {10, 20}, {{10, 30}}},
      {"overlapping several gaps widens the first over all of them",
       {{40, 50}, {0, 10}, {20, 30}, {90, 95}},
       {5, 45},
       {{0, 50}, {90, 95}}},
      {"covering a gap replaces it", {{10, 20}, {40, 50}}, {5, 25}, {{5, 25}, {40, 50}}},
      {"an empty range is no gap", {{10, 20}}, {30, 30}, {{10, 20}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GapList list;
    load(list, row.before);
    list.addGap(row.added.start, row.added.end);
    EXPECT_EQ(list.ranges(), row.after);
  }
}

// assign discards the previous contents, then sorts the given ranges, joins those that touch or
// overlap, and drops ranges whose start is not below their end, such as 5..5 and 9..3.
TEST(GapList, AssignSortsAndMergesOnce) {
  struct Row {
    const char* name;
    Gaps given;
    Gaps kept;
  };
  const std::vector<Row> rows = {
      {"nothing", {}, {}},
      {"out of order comes sorted", {{50, 60}, {0, 10}, {20, 30}}, {{0, 10}, {20, 30}, {50, 60}}},
      {"touching and overlapping merge", {{20, 30}, {10, 20}, {25, 40}, {60, 70}}, {{10, 40}, {60, 70}}},
      {"one inside another", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"empty ranges are left out", {{5, 5}, {9, 3}, {10, 20}}, {{10, 20}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GapList list;
    list.addGap(1000, 2000);  // replaced, not added to
    list.assign(row.given);
    EXPECT_EQ(list.ranges(), row.kept);
  }
}

TEST(GapList, CoarsenClosesTheNarrowestStretchesFirst) {
  struct Row {
    const char* name;
    Gaps sorted;
    size_t max;
    Gaps kept;
  };
  // Equal holes close from the front: four gaps with 1-byte holes and a ceiling of 2 join the
  // first three into 0..5.
  const std::vector<Row> rows = {
      {"within the ceiling: unchanged", {{0, 10}, {20, 30}}, 2, {{0, 10}, {20, 30}}},
      {"the narrowest stretch closes", {{0, 10}, {100, 110}, {112, 120}}, 2, {{0, 10}, {100, 120}}},
      {"ties close from the front", {{0, 1}, {2, 3}, {4, 5}, {6, 7}}, 2, {{0, 5}, {6, 7}}},
      {"down to one gap", {{0, 1}, {50, 60}, {99, 100}}, 1, {{0, 100}}},
      {"a ceiling of none still keeps every missing byte", {{3, 4}, {8, 9}}, 0, {{3, 9}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(coarsenGaps(row.sorted, row.max), row.kept);
  }
}

// firstMissing(from, to) returns from itself when it lies in a gap, else the start of the next
// gap, else to when no gap starts before to; gap ends are exclusive, so 20 is not missing in
// 10..20.
TEST(GapList, FirstMissing) {
  GapList list;
  list.assign({{10, 20}, {40, 50}});
  EXPECT_EQ(list.firstMissing(0, 100), 10u);
  EXPECT_EQ(list.firstMissing(15, 100), 15u);
  EXPECT_EQ(list.firstMissing(20, 100), 40u);
  EXPECT_EQ(list.firstMissing(20, 30), 30u);
}

TEST(GapList, FillTrimsSplitsAndRemoves) {
  struct Row {
    const char* name;
    Gaps before;
    GapRange filled;
    Gaps after;
  };
  // Filling the middle of a gap keeps the left piece in place and appends the right piece at the
  // end of the list.
  const std::vector<Row> rows = {
      {"exactly a gap removes it", {{0, 10}, {20, 30}}, {20, 30}, {{0, 10}}},
      {"the middle of a gap splits it, second piece last",
       {{0, 100}, {200, 300}},
       {40, 60},
       {{0, 40}, {200, 300}, {60, 100}}},
      {"the head of a gap moves its start", {{10, 50}}, {0, 20}, {{20, 50}}},
      {"the tail of a gap cuts it", {{10, 50}}, {30, 50}, {{10, 30}}},
      {"past the tail of a gap cuts it", {{10, 50}}, {30, 70}, {{10, 30}}},
      {"several gaps and parts of two more: outer trimmed, inner removed",
       {{0, 100}, {150, 160}, {170, 180}, {200, 300}},
       {50, 250},
       {{0, 50}, {250, 300}}},
      {"a range in no gap changes nothing", {{0, 10}, {20, 30}}, {10, 20}, {{0, 10}, {20, 30}}},
      {"an empty range changes nothing", {{0, 10}}, {5, 5}, {{0, 10}}},
      {"everything empties the list", {{0, 10}, {20, 30}, {40, 50}}, {0, 50}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GapList list;
    load(list, row.before);
    list.fill(row.filled.start, row.filled.end);
    EXPECT_EQ(list.ranges(), row.after);
  }
}

TEST(GapList, Overlaps) {
  GapList list;
  load(list, {{100, 200}, {300, 400}});
  struct Row {
    const char* name;
    GapRange range;
    bool expected;
  };
  // The rows fit this rule: a range overlaps a gap when its start lies in [gap start, gap end),
  // its end in (gap start, gap end], or it holds the gap wholly, so empty ranges at either edge of
  // a gap count.
  const std::vector<Row> rows = {
      {"start inside a gap", {150, 250}, true},
      {"last byte inside a gap", {50, 101}, true},
      {"ends where a gap starts", {50, 100}, false},
      {"starts where a gap ends", {200, 300}, false},
      {"a gap wholly inside", {250, 450}, true},
      {"between the gaps", {210, 290}, false},
      {"empty range at a gap's first byte", {100, 100}, true},
      {"empty range at a gap's end: end lies in (start, end]", {200, 200}, true},
      {"past every gap", {500, 600}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(list.overlaps(row.range.start, row.range.end), row.expected);
  }
}

// invert replaces the gaps with the received stretches of a file of the given size, sorted even
// though the gaps were not; no gaps gives the whole file, and one gap over the whole file gives
// none.
TEST(GapList, InvertGivesTheReceivedRanges) {
  GapList list;
  load(list, {{100, 200}, {0, 50}, {900, 1000}});
  list.invert(1000);
  EXPECT_EQ(list.ranges(), (Gaps{{50, 100}, {200, 900}}));

  GapList nothing_received;
  nothing_received.addGap(0, 1000);
  nothing_received.invert(1000);
  EXPECT_TRUE(nothing_received.isEmpty());

  GapList all_received;
  all_received.invert(1000);
  EXPECT_EQ(all_received.ranges(), (Gaps{{0, 1000}}));
}

TEST(GapList, CopyAppendAndCount) {
  GapList list;
  load(list, {{10, 20}, {30, 45}});
  GapList copy;
  copy.addGap(0, 5);
  // copyFrom replaces the target's own gap 0..5 rather than adding to it.
  copy.copyFrom(list);
  EXPECT_EQ(copy.ranges(), list.ranges());
  std::vector<GapRange> out = {{1, 2}};
  list.appendTo(out);
  EXPECT_EQ(out, (Gaps{{1, 2}, {10, 20}, {30, 45}}));
  // appendTo kept the vector's earlier element; missingBytes sums the widths, 10 + 15 = 25.
  EXPECT_EQ(list.missingBytes(), 25u);
  EXPECT_EQ(list.count(), 2u);
}

// Uses bounds past 2 GiB for the gap and the fill, checking that they are handled as unsigned
// 32-bit offsets.
TEST(GapList, OffsetsAbove2GiBDoNotWrap) {
  GapList list;
  list.addGap(0, 0xFFFFFFF0u);
  list.fill(0x80000000u, 0x90000000u);
  EXPECT_EQ(list.ranges(), (Gaps{{0, 0x80000000u}, {0x90000000u, 0xFFFFFFF0u}}));
}

TEST(GapList, PrintForm) {
  GapList list;
  // An empty list still prints a leading blank line and the header; rows are numbered from 1.
  EXPECT_EQ(printed(list), "\n#   (start- end)\n");
  load(list, {{0, 100}, {200, 9728000}});
  EXPECT_EQ(printed(list), "\n#   (start- end)\n(1) (0-100)\n(2) (200-9728000)\n");
}

// Even and odd blocks go to separate writers, so fills never overlap and together cover the whole
// gap; the test relies on fill and overlaps being callable at once from several threads on one
// list.
TEST(GapList, ConcurrentFillsLeaveNoGap) {
  // Two writers fill interleaved blocks of one file while a reader asks for overlaps.
  constexpr uint32_t kBlock = 100;
  constexpr uint32_t kBlocks = 2000;
  GapList list;
  list.addGap(0, kBlock * kBlocks);
  auto writer = [&](uint32_t first) {
    for (uint32_t b = first; b < kBlocks; b += 2) list.fill(b * kBlock, (b + 1) * kBlock);
  };
  std::thread even(writer, 0);
  std::thread odd(writer, 1);
  // The result is discarded; these reads only run alongside the writers.
  for (int i = 0; i < 1000; ++i) (void)list.overlaps(0, kBlock * kBlocks);
  even.join();
  odd.join();
  // The two writers' blocks jointly cover 0..200000, so after both joins no gap may remain.
  EXPECT_TRUE(list.isEmpty());
}

}  // namespace
