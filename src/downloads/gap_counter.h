// GapCounter: byte ranges of one file, each with a counter. A download keeps one to count,
// per range, how many known sources have it, and to mark the ranges that are requested
// from a source (so that two sources are never asked for the same bytes) or received.
//
// Counter values with a meaning of their own (applyGapDelta):
//   kGapRequested (1000): requested; adding it again changes nothing, and a count that falls
//     to 999 (a source's availability taken from a requested range) is raised back to it;
//   kGapFinished (2000): received and sticky; only -2000 changes it, to 0.
// Other deltas add plainly, with a floor at 0.
//
// Entries are half-open [start, end) ranges in list order, disjoint, never past the limit
// (the end of the file). Thread safety: every public operation takes the counter's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "u9min/threads/threads.h"

class u9_stream;

constexpr int32_t kGapRequested = 1000;
constexpr int32_t kGapFinished = 2000;

// The counter rules applied to one count.
int32_t applyGapDelta(int32_t count, int32_t delta);

struct GapCount {
  // An entry breaking start <= end or count >= 0 is still made, after the warning
  // "Bad GapCounter".
  GapCount(uint32_t start, uint32_t end, int32_t count);

  uint32_t start;
  uint32_t end;
  int32_t count;

  friend bool operator==(const GapCount&, const GapCount&) = default;
};

class GapCounter {
 public:
  explicit GapCounter(uint32_t limit = 0) : limit_(limit) {}
  GapCounter(const GapCounter&) = delete;
  GapCounter& operator=(const GapCounter&) = delete;

  // The end of the file; no entry reaches past it. Entries already held are not cut.
  void setLimit(uint32_t limit);
  uint32_t limit() const;

  // Applies delta over [start, end) after lowering end to the limit; an empty range
  // changes nothing. Entries met are split at the range's edges and changed by the counter
  // rules; the stretches of the range that no entry covers become new entries (count delta)
  // when delta > 0. Then equal neighbours that touch are merged.
  void add(uint32_t start, uint32_t end, int32_t delta);
  void addOne(uint32_t start, uint32_t end) { add(start, end, 1); }
  void removeOne(uint32_t start, uint32_t end) { add(start, end, -1); }
  void reserve(uint32_t start, uint32_t end) { add(start, end, kGapRequested); }
  void unreserve(uint32_t start, uint32_t end) { add(start, end, -kGapRequested); }
  void finish(uint32_t start, uint32_t end) { add(start, end, kGapFinished); }
  void unfinish(uint32_t start, uint32_t end) { add(start, end, -kGapFinished); }

  void clear();
  // Appends a copy of every entry, in list order.
  void copyTo(std::vector<GapCount>& out) const;
  std::vector<GapCount> entries() const;
  size_t count() const;
  // Orders the entries by count, lowest first; equal counts keep their order.
  void sortByCount();

  // "#   (start- end)   count\n", then "(%d) (%u-%u) %d\n" per entry: number from 1, start,
  // end, count.
  void print(u9_stream& out) const;
  void print() const;  // onto the log stream

 private:
  void applyLocked(uint32_t start, uint32_t end, int32_t delta) REQUIRES(lock_);
  void mergeLocked() REQUIRES(lock_);

  mutable u9_mutex lock_;
  std::vector<GapCount> entries_ GUARDED_BY(lock_);
  uint32_t limit_ GUARDED_BY(lock_);
};
