/*
 * Checks the per-range source counter: applyGapDelta's arithmetic on a single count, how add
 * splits, merges and clips ranges against the counter's limit, how the 1000 (reserved) and 2000
 * (finished) levels survive later changes, stable sorting, and the printed table. Table-driven
 * tests run each row under SCOPED_TRACE so a failure names its row, and warnings from bad GapCount
 * values are caught through a process-wide handler.
 */
#include "downloads/gap_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace {

using Entries = std::vector<GapCount>;

// Collects the warnings raised while it lives.
class WarningCapture {
 public:
  // Clearing first means lines() holds only warnings raised while this capture lives; the store is
  // static and outlives every capture, so without the clear an earlier test's warnings would be
  // counted.
  WarningCapture() {
    lines().clear();
    set_warning_handler([](const u9_string& message) { lines().push_back(message.str()); });
  }
  // Unsets the handler so the lambda writing into the shared store is not left installed after the
  // test.
  ~WarningCapture() { set_warning_handler(nullptr); }
  // A function-local static, so the capture-less lambda handed to set_warning_handler can reach it
  // without capturing anything.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
};

// Renders the counter through print into a memory stream and copies the stream's bytes out as
// text.
std::string printed(const GapCounter& counter) {
  u9_memory_stream out;
  counter.print(out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.length());
}

// Each row applies one delta to one count; e.g. 1000 minus 1 gives 999, which is lifted back to
// 1000, while 1000 minus 2 gives 998 and stays, and a count of 2000 ignores every delta but -2000,
// which resets it to 0.
TEST(GapCounter, CounterRules) {
  struct Row {
    const char* name;
    int32_t count;
    int32_t delta;
    int32_t expected;
  };
  const std::vector<Row> rows = {
      {"plain add", 3, 1, 4},
      {"plain remove", 3, -1, 2},
      {"floor at 0", 0, -1, 0},
      {"unreserve of a free range floors at 0", 2, -1000, 0},
      {"reserve a free range", 2, 1000, 1002},
      {"reserve again does not stack", 1000, 1000, 1000},
      {"reserve over a reserved range with sources does not stack", 1003, 1000, 1003},
      {"999 becomes 1000", 1000, -1, 1000},
      {"998 stays", 1000, -2, 998},
      {"rising to 999 also becomes 1000", 998, 1, 1000},
      {"unreserve returns the sources", 1002, -1000, 2},
      {"finish sets 2000", 7, 2000, 2000},
      {"finish of a reserved range", 1000, 2000, 2000},
      {"finished stays under +1", 2000, 1, 2000},
      {"finished stays under -1", 2000, -1, 2000},
      {"finished stays under -1000", 2000, -1000, 2000},
      {"finished stays under +1000", 2000, 1000, 2000},
      {"unfinish sets 0", 2000, -2000, 0},
      {"unfinish of a reserved range floors at 0", 1000, -2000, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(applyGapDelta(row.count, row.delta), row.expected);
  }
}

TEST(GapCounter, AddSplitsAndMerges) {
  struct Row {
    const char* name;
    Entries before;
    uint32_t start, end;
    int32_t delta;
    Entries after;
  };
  // Stretches of the range that no entry covers get new entries appended after the existing ones,
  // not sorted in; with a negative delta those stretches get no entry at all.
  const std::vector<Row> rows = {
      {"into an empty counter", {}, 10, 20, 1, {{10, 20, 1}}},
      {"a negative delta adds no entry", {}, 10, 20, -1, {}},
      {"exactly one entry", {{0, 10, 1}}, 0, 10, 1, {{0, 10, 2}}},
      {"head of an entry", {{0, 10, 1}}, 0, 4, 1, {{0, 4, 2}, {4, 10, 1}}},
      {"tail of an entry", {{0, 10, 1}}, 6, 10, 1, {{0, 6, 1}, {6, 10, 2}}},
      {"middle of an entry", {{0, 10, 1}}, 3, 6, 1, {{0, 3, 1}, {3, 6, 2}, {6, 10, 1}}},
      {"across three entries splits the first and last",
       {{0, 10, 1}, {10, 20, 2}, {20, 30, 3}},
       5,
       25,
       1,
       {{0, 5, 1}, {5, 10, 2}, {10, 20, 3}, {20, 25, 4}, {25, 30, 3}}},
      {"a change that evens three entries merges them",
       {{0, 10, 2}, {10, 20, 1}, {20, 30, 2}},
       10,
       20,
       1,
       {{0, 30, 2}}},
      {"from the middle of an entry past its end", {{0, 10, 1}}, 5, 15, 1, {{0, 5, 1}, {5, 10, 2}, {10, 15, 1}}},
      {"equal neighbours that touch merge", {{0, 10, 1}, {10, 20, 2}}, 0, 10, 1, {{0, 20, 2}}},
      {"an uncovered stretch before an entry does not swallow it",
       {{100, 200, 2000}},
       0,
       300,
       1,
       {{100, 200, 2000}, {0, 100, 1}, {200, 300, 1}}},
      {"unreserve reaches an entry behind an uncovered stretch",
       {{100, 200, 1000}},
       0,
       300,
       -1000,
       {{100, 200, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A limit of 1000 leaves every row's range unclipped.
    GapCounter counter(1000);
    for (const GapCount& e : row.before) counter.add(e.start, e.end, e.count);
    // Proves the row's starting entries were rebuilt exactly by add before the row's own change is
    // applied.
    ASSERT_EQ(counter.entries(), row.before);
    counter.add(row.start, row.end, row.delta);
    EXPECT_EQ(counter.entries(), row.after);
  }
}

// With a limit of 100, 50..500 is cut to 50..100, and a range whose clipped form is empty or
// reversed adds nothing.
TEST(GapCounter, RangeIsClippedToTheLimit) {
  GapCounter counter(100);
  counter.addOne(50, 500);
  EXPECT_EQ(counter.entries(), (Entries{{50, 100, 1}}));
  counter.addOne(100, 200);  // starts at the limit: empty after clipping
  counter.addOne(150, 300);  // beyond the limit
  counter.addOne(60, 40);    // start > end
  EXPECT_EQ(counter.entries(), (Entries{{50, 100, 1}}));
}

// After addOne and reserve, 0..40 holds 1001; the second reserve leaves it there; removing the
// source drops it to 1000 and leaves 40..100 as an entry with count 0 rather than deleting it.
TEST(GapCounter, ReservationsAndFinishedRangesKeepTheirMeaning) {
  GapCounter counter(100);
  counter.addOne(0, 100);      // one source has the file
  counter.reserve(0, 40);      // requested from it
  counter.reserve(20, 40);     // requested again: no stacking
  counter.removeOne(0, 100);   // the source leaves: the request stays
  EXPECT_EQ(counter.entries(), (Entries{{0, 40, 1000}, {40, 100, 0}}));
  counter.finish(0, 20);
  counter.removeOne(0, 20);
  counter.unreserve(0, 20);
  counter.addOne(0, 20);
  // Once finished, 0..20 stays at 2000 through removeOne, unreserve and addOne.
  EXPECT_EQ(counter.entries(), (Entries{{0, 20, 2000}, {20, 40, 1000}, {40, 100, 0}}));
  counter.unfinish(0, 20);
  EXPECT_EQ(counter.entries(), (Entries{{0, 20, 0}, {20, 40, 1000}, {40, 100, 0}}));
}

TEST(GapCounter, SortByCountKeepsEqualCountsInOrder) {
  GapCounter counter(1000);
  counter.add(0, 10, 3);
  counter.add(10, 20, 1);
  counter.add(20, 30, 2);
  counter.add(40, 50, 1);
  counter.sortByCount();
  // Equal counts 10..20 and 40..50 keep their relative order, so the sort is stable.
  EXPECT_EQ(counter.entries(), (Entries{{10, 20, 1}, {40, 50, 1}, {20, 30, 2}, {0, 10, 3}}));
  std::vector<GapCount> copy;
  counter.copyTo(copy);
  EXPECT_EQ(copy, counter.entries());
  counter.clear();
  EXPECT_EQ(counter.count(), 0u);
}

// Constructing a reversed or negative GapCount raises one warning each but still stores the given
// values; a valid one raises none.
TEST(GapCounter, BadEntriesAreMadeWithAWarning) {
  WarningCapture warnings;
  GapCount good(0, 10, 0);
  EXPECT_TRUE(WarningCapture::lines().empty());
  GapCount reversed(10, 5, 1);
  GapCount negative(0, 10, -1);
  EXPECT_EQ(reversed.start, 10u);
  EXPECT_EQ(negative.count, -1);
  EXPECT_EQ(WarningCapture::lines(), (std::vector<std::string>{"Bad GapCounter", "Bad GapCounter"}));
}

TEST(GapCounter, PrintForm) {
  GapCounter counter(20000000);
  // The header line is printed even for an empty counter; rows are numbered from 1 and show start,
  // end and count.
  EXPECT_EQ(printed(counter), "#   (start- end)   count\n");
  counter.reserve(0, 100);
  counter.addOne(100, 9728000);
  EXPECT_EQ(printed(counter), "#   (start- end)   count\n(1) (0-100) 1000\n(2) (100-9728000) 1\n");
}

}  // namespace
