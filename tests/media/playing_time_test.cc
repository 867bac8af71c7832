/*
 * Checks playingTime, which turns a count of ticks at a rate into whole milliseconds, and
 * averageKbps, which turns bytes and milliseconds into kbit/s. Each table row gives -1 for an
 * expected absence of time.
 */
#include "media/playing_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PlayingTime, TicksToMilliseconds) {
  struct Row {
    const char* name;
    uint64_t ticks, per_second;
    int64_t ms;  // -1: none
  };
  // 1001 × 300 ticks at 30000 a second is 10.01 s, so 10010 ms. UINT64_MAX ticks at 2^62 a second
  // is just under 4 s, so 3999.
  const std::vector<Row> rows = {
      {"whole seconds", 308700, 44100, 7000},
      {"truncated to the millisecond", 1001 * 300, 30000, 10010},
      {"below a millisecond", 1, 48000, 0},
      {"no ticks", 0, 25, 0},
      {"no rate", 100, 0, -1},
      {"the last second of 32 bits", uint64_t(UINT32_MAX) * 1000 + 999, 1000, int64_t(UINT32_MAX) * 1000 + 999},
      {"past 32 bits of seconds", (uint64_t(UINT32_MAX) + 1) * 1000, 1000, -1},
      {"a rate past 2^54 a second", UINT64_MAX, uint64_t(1) << 62, 3999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(playingTime(row.ticks, row.per_second).value_or(std::chrono::milliseconds(-1)).count(), row.ms);
  }
}

TEST(PlayingTime, AverageBitrate) {
  using std::chrono::milliseconds;
  // Bytes × 8 over milliseconds gives kbit/s: 259868 × 8 / 7040 is 295.3, so 295. 999 × 8 / 8000
  // is below 1, so 0.
  EXPECT_EQ(averageKbps(259868, milliseconds(7040)), 295u);  // ffprobe: 295304 bit/s
  EXPECT_EQ(averageKbps(1000, milliseconds(8000)), 1u);
  EXPECT_EQ(averageKbps(999, milliseconds(8000)), 0u);
  EXPECT_EQ(averageKbps(1000, milliseconds(0)), 0u);
  EXPECT_EQ(averageKbps(UINT32_MAX, milliseconds(1)), UINT32_MAX);  // capped, not wrapped
}

}  // namespace
