/*
 * Keeps a download's missing byte ranges under lock_. addGap merges a new range with every gap it
 * overlaps or touches, fill and invert cut received bytes out through fillLocked, and the queries
 * read the list as it stands. assign and copyFrom build the new vector first and only swap it in
 * under the lock. coarsenGaps works on a plain sorted vector and touches no list.
 */
#include "downloads/gap_list.h"

#include <algorithm>
#include <mutex>

#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

std::vector<GapRange> coarsenGaps(std::vector<GapRange> sorted, size_t max_gaps) {
  // For example, gaps [0,10), [12,20), [30,40), [41,50) with max_gaps 2 give widths 2, 10, 1 and k
  // = 2. The second narrowest width is 2, so the stretches of width 1 and 2 are closed, leaving
  // [0,20), [30,50). The widths rely on `sorted` being ordered and disjoint.
  max_gaps = std::max<size_t>(max_gaps, 1);
  if (sorted.size() <= max_gaps) return sorted;
  // The k narrowest stretches between neighbours are closed: every one narrower than the
  // k-th narrowest, then ones as wide as it until k are closed.
  const size_t k = sorted.size() - max_gaps;
  std::vector<uint32_t> widths;
  widths.reserve(sorted.size() - 1);
  for (size_t i = 1; i < sorted.size(); ++i) widths.push_back(sorted[i].start - sorted[i - 1].end);
  std::vector<uint32_t> order(widths);
  std::nth_element(order.begin(), order.begin() + long(k - 1), order.end());
  const uint32_t cut = order[k - 1];
  size_t narrower = 0;
  for (uint32_t w : widths) narrower += w < cut ? 1 : 0;
  // Widths equal to cut are closed from the left only until k stretches in all are closed, so ties
  // never close more than k.
  size_t equal_left = k - narrower;
  std::vector<GapRange> out;
  out.reserve(max_gaps);
  out.push_back(sorted[0]);
  for (size_t i = 1; i < sorted.size(); ++i) {
    const uint32_t w = widths[i - 1];
    bool close = w < cut;
    if (!close && w == cut && equal_left > 0) {
      close = true;
      --equal_left;
    }
    if (close) {
      out.back().end = sorted[i].end;
    } else {
      out.push_back(sorted[i]);
    }
  }
  return out;
}

void GapList::addGap(uint32_t start, uint32_t end) {
  if (start >= end) return;
  u9_lock_guard guard(lock_);
  for (const GapRange& gap : gaps_) {
    if (gap.start <= start && end <= gap.end) return;
  }
  // Overlapping or touching: the two ranges share a byte or one ends where the other starts.
  auto meets = [&](const GapRange& gap) { return gap.start <= end && start <= gap.end; };
  auto first = std::find_if(gaps_.begin(), gaps_.end(), meets);
  if (first == gaps_.end()) {
    gaps_.push_back({start, end});
    return;
  }
  GapRange merged{std::min(first->start, start), std::max(first->end, end)};
  for (auto it = first + 1; it != gaps_.end();) {
    if (meets(*it)) {
      merged.start = std::min(merged.start, it->start);
      merged.end = std::max(merged.end, it->end);
      it = gaps_.erase(it);
    } else {
      ++it;
    }
  }
  *first = merged;
}

void GapList::fill(uint32_t start, uint32_t end) {
  // This guard is needed: with start == end, fillLocked would split a gap holding start into two
  // touching pieces.
  if (start >= end) return;
  u9_lock_guard guard(lock_);
  fillLocked(start, end);
}

void GapList::fillLocked(uint32_t start, uint32_t end) {
  // One walk does what restarting after each removal would: a gap already passed is not
  // changed by what the walk does to later ones, so looking at it again changes nothing.
  for (size_t i = 0; i < gaps_.size();) {
    GapRange& gap = gaps_[i];
    if (start <= gap.start && gap.start < end) {
      gap.start = end;
      if (gap.start >= gap.end) {
        gaps_.erase(gaps_.begin() + long(i));
        continue;
      }
    }
    if (gap.start < start && start < gap.end) {
      if (gap.end < end) {
        gap.end = start;
        ++i;
        continue;
      }
      // The range ends inside this gap (or with it): no other gap can meet it.
      const uint32_t old_end = gap.end;
      // gap.end is written before push_back, because push_back may reallocate and leave the
      // reference gap dangling. For example, gap [0,100) and fill(30, 60) leave [0,30) here and
      // append [60,100).
      gap.end = start;
      if (old_end > end) gaps_.push_back({end, old_end});
      return;
    }
    ++i;
  }
}

bool GapList::overlaps(uint32_t start, uint32_t end) const {
  u9_lock_guard guard(lock_);
  for (const GapRange& gap : gaps_) {
    if (gap.start <= start && start < gap.end) return true;
    if (gap.start < end && end <= gap.end) return true;
    if (start <= gap.start && gap.end <= end) return true;
  }
  return false;
}

uint32_t GapList::firstMissing(uint32_t start, uint32_t end) const {
  u9_lock_guard guard(lock_);
  uint32_t first = end;
  for (const GapRange& gap : gaps_) {
    // A gap counts when it reaches past start and begins before the best found so far. For
    // example, gaps [50,80), [10,20) with firstMissing(15, 100) go 100, then 50, then max(10, 15)
    // = 15.
    if (gap.start < first && start < gap.end) first = std::max(gap.start, start);
  }
  return first;
}

bool GapList::isEmpty() const {
  u9_lock_guard guard(lock_);
  return gaps_.empty();
}

size_t GapList::count() const {
  u9_lock_guard guard(lock_);
  return gaps_.size();
}

uint64_t GapList::missingBytes() const {
  u9_lock_guard guard(lock_);
  uint64_t total = 0;
  // The total is 64-bit, so many large gaps cannot wrap it.
  for (const GapRange& gap : gaps_) total += gap.end - gap.start;
  return total;
}

void GapList::assign(std::vector<GapRange> ranges) {
  std::erase_if(ranges, [](const GapRange& r) { return r.start >= r.end; });
  std::sort(ranges.begin(), ranges.end(), [](const GapRange& a, const GapRange& b) { return a.start < b.start; });
  std::vector<GapRange> merged;
  merged.reserve(ranges.size());
  for (const GapRange& r : ranges) {
    // The <= also merges ranges that only touch, which keeps the rule that gaps never touch.
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  u9_lock_guard guard(lock_);
  gaps_ = std::move(merged);
}

void GapList::copyFrom(const GapList& other) {
  if (&other == this) return;
  // One lock at a time: two lists copied into each other at once cannot deadlock.
  std::vector<GapRange> copy;
  {
    u9_lock_guard guard(other.lock_);
    copy = other.gaps_;
  }
  u9_lock_guard guard(lock_);
  gaps_ = std::move(copy);
}

void GapList::appendTo(std::vector<GapRange>& out) const {
  u9_lock_guard guard(lock_);
  out.insert(out.end(), gaps_.begin(), gaps_.end());
}

std::vector<GapRange> GapList::ranges() const {
  u9_lock_guard guard(lock_);
  return gaps_;
}

void GapList::invert(uint32_t fileSize) {
  u9_lock_guard guard(lock_);
  std::vector<GapRange> former;
  former.swap(gaps_);
  // For example, fileSize 100 with gaps [10,20), [50,60) starts from [0,100), and the two fills
  // leave [0,10), [20,50), [60,100).
  if (fileSize == 0) return;
  gaps_.push_back({0, fileSize});
  for (const GapRange& gap : former) {
    // fillLocked has no empty-range guard of its own, so empty former gaps are skipped here.
    if (gap.start < gap.end) fillLocked(gap.start, gap.end);
  }
}

void GapList::clear() {
  u9_lock_guard guard(lock_);
  gaps_.clear();
}

void GapList::print(u9_stream& out) const {
  u9_lock_guard guard(lock_);
  stream_printf(out, "\n#   (start- end)\n");
  int number = 1;
  for (const GapRange& gap : gaps_) stream_printf(out, "(%d) (%u-%u)\n", number++, gap.start, gap.end);
}

void GapList::print() const { print(log_stream()); }
