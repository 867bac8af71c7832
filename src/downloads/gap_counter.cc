/*
 * Keeps a counter per byte range of one file, changed by the rules of applyGapDelta. applyLocked
 * walks the range, splits entries at its edges and adds entries for stretches no entry covers;
 * mergeLocked then joins list neighbours that touch and share a count. Every public method holds
 * lock_ around this work. New entries are appended, so list order is not start order.
 */
#include "downloads/gap_counter.h"

#include <algorithm>

#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

// The order of the checks matters: a finished count only leaves on -2000, and the 999 case lifts a
// requested range that lost one source back to 1000. For example, count 1000 with delta -1 gives
// 999 and returns 1000, while count 1003 with delta -1000 gives 3. The sum is taken in 64 bits, so
// it cannot overflow before the clamp to INT32_MAX.
int32_t applyGapDelta(int32_t count, int32_t delta) {
  if (count == kGapFinished) return delta == -kGapFinished ? 0 : kGapFinished;
  if (delta == kGapFinished) return kGapFinished;
  if (delta == kGapRequested && count >= kGapRequested) return count;
  const int64_t sum = int64_t(count) + delta;
  if (sum < 0) return 0;
  if (sum == kGapRequested - 1) return kGapRequested;
  return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

GapCount::GapCount(uint32_t start, uint32_t end, int32_t count) : start(start), end(end), count(count) {
  if (start > end || count < 0) U9_WARNING("Bad GapCounter");
}

void GapCounter::setLimit(uint32_t limit) {
  u9_lock_guard guard(lock_);
  limit_ = limit;
}

uint32_t GapCounter::limit() const {
  u9_lock_guard guard(lock_);
  return limit_;
}

void GapCounter::add(uint32_t start, uint32_t end, int32_t delta) {
  u9_lock_guard guard(lock_);
  // Clamping to limit_ keeps new entries inside the file; a range that starts at or past the limit
  // becomes empty and is dropped.
  end = std::min(end, limit_);
  if (start >= end) return;
  applyLocked(start, end, delta);
  mergeLocked();
}

void GapCounter::applyLocked(uint32_t start, uint32_t end, int32_t delta) {
  while (start < end) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [start](const GapCount& e) { return e.start <= start && start < e.end; });
    if (found == entries_.end()) {
      // No entry holds `start`: the uncovered stretch runs to the next entry that begins
      // inside the range, so that the new entry never overlaps one already held and the
      // entries beyond it still get the delta.
      uint32_t stretch_end = end;
      for (const GapCount& e : entries_) {
        if (start < e.start && e.start < stretch_end) stretch_end = e.start;
      }
      // Negative deltas make no entry here, since applyGapDelta floors any count below zero at 0.
      if (delta > 0) entries_.emplace_back(start, stretch_end, applyGapDelta(0, delta));
      start = stretch_end;
      continue;
    }
    const size_t i = size_t(found - entries_.begin());
    const uint32_t entry_end = entries_[i].end;
    const int32_t count = entries_[i].count;
    const int32_t changed = applyGapDelta(count, delta);
    auto after = [this, i](uint32_t s, uint32_t e, int32_t c, size_t offset = 1) REQUIRES(lock_) {
      entries_.insert(entries_.begin() + long(i + offset), GapCount(s, e, c));
    };
    // For example, entry [0,100) with count 2 and add(30, 60, 1) takes the last branch below. The
    // result is [0,30) 2, [30,60) 3, [60,100) 2 in that list order, because the second insert at i
    // + 1 pushes the first one behind it.
    if (start == entries_[i].start) {
      if (end >= entry_end) {
        entries_[i].count = changed;
        start = entry_end;  // done when end == entry_end
      } else {
        after(end, entry_end, count);
        entries_[i].end = end;
        entries_[i].count = changed;
        return;
      }
    } else if (end == entry_end) {
      after(start, end, changed);
      entries_[i].end = start;
      return;
    } else if (end > entry_end) {
      after(start, entry_end, changed);
      entries_[i].end = start;
      start = entry_end;
    } else {
      after(end, entry_end, count);
      after(start, end, changed);
      entries_[i].end = start;
      return;
    }
  }
}

void GapCounter::mergeLocked() {
  for (size_t i = 0; i + 1 < entries_.size();) {
    GapCount& a = entries_[i];
    const GapCount& b = entries_[i + 1];
    // Only list neighbours are compared, so touching entries with equal counts that are not next
    // to each other in the list stay apart.
    if (a.count == b.count && a.end == b.start) {
      a.end = b.end;
      entries_.erase(entries_.begin() + long(i + 1));
    } else {
      ++i;
    }
  }
}

void GapCounter::clear() {
  u9_lock_guard guard(lock_);
  entries_.clear();
}

void GapCounter::copyTo(std::vector<GapCount>& out) const {
  u9_lock_guard guard(lock_);
  out.insert(out.end(), entries_.begin(), entries_.end());
}

std::vector<GapCount> GapCounter::entries() const {
  u9_lock_guard guard(lock_);
  return entries_;
}

size_t GapCounter::count() const {
  u9_lock_guard guard(lock_);
  return entries_.size();
}

void GapCounter::sortByCount() {
  u9_lock_guard guard(lock_);
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const GapCount& a, const GapCount& b) { return a.count < b.count; });
}

void GapCounter::print(u9_stream& out) const {
  u9_lock_guard guard(lock_);
  stream_printf(out, "#   (start- end)   count\n");
  int number = 1;
  for (const GapCount& e : entries_) stream_printf(out, "(%d) (%u-%u) %d\n", number++, e.start, e.end, e.count);
}

void GapCounter::print() const { print(log_stream()); }
