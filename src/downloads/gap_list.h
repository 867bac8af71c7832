// GapList: the byte ranges still missing from a partial download (its gaps). Saved with
// the partial file's record and shrinking as data arrives.
//
// Ranges are half-open [start, end) byte offsets into the file. Offsets are unsigned 32-bit,
// like every file position and size of the client, so a file of up to 4 GiB - 1 bytes is
// described without wrapping. Gaps are kept disjoint and never touching (addGap merges);
// list order is not sorted: pieces split off by fill go to the end.
//
// Thread safety: every public operation takes the list's own lock, so the download
// threads, the network handlers and the record writer may share one list.
#pragma once

#include <cstdint>
#include <vector>

#include "u9min/threads/threads.h"

class u9_stream;

struct GapRange {
  uint32_t start = 0;  // first byte inside
  uint32_t end = 0;    // first byte after

  friend bool operator==(const GapRange&, const GapRange&) = default;
};

// `sorted` (disjoint, by start) with the narrowest stretches between gaps counted missing
// too, until at most `max_gaps` gaps are left (at least one when any was given). Received
// bytes given up this way are only fetched again; a record within its reader's ceilings
// is what keeps the download.
std::vector<GapRange> coarsenGaps(std::vector<GapRange> sorted, size_t max_gaps);

class GapList {
 public:
  GapList() = default;
  GapList(const GapList&) = delete;
  GapList& operator=(const GapList&) = delete;

  // Marks [start, end) as missing. Nothing changes when one gap already contains the range;
  // otherwise every gap overlapping or touching it is merged with it into the first such
  // gap (the others are removed); with none, the range is appended. An empty range
  // (start >= end) is not a gap and changes nothing.
  void addGap(uint32_t start, uint32_t end);
  // Marks [start, end) as received: gaps inside it are removed, gaps reaching into it are
  // trimmed, and a gap holding it strictly inside is split, its second piece appended.
  void fill(uint32_t start, uint32_t end);
  // True when some gap contains start, or contains end - 1 (end in (gap.start, gap.end]),
  // or lies wholly inside [start, end].
  bool overlaps(uint32_t start, uint32_t end) const;
  // The first missing byte in [start, end), or end when none is.
  uint32_t firstMissing(uint32_t start, uint32_t end) const;
  bool isEmpty() const;
  size_t count() const;
  // Bytes missing: the sum of the gaps' lengths.
  uint64_t missingBytes() const;

  // Replaces the list by `ranges` in any order, overlapping or touching ones merged and
  // empty ones left out; the result is sorted by start. One sort and one walk: a record's
  // tens of thousands of gaps load in O(n log n), not one merge scan per gap.
  void assign(std::vector<GapRange> ranges);
  // Replaces this list by a copy of other's gaps, in order.
  void copyFrom(const GapList& other);
  // Appends every gap, in list order.
  void appendTo(std::vector<GapRange>& out) const;
  std::vector<GapRange> ranges() const;
  // Replaces the list by its complement over [0, fileSize): what has been received.
  void invert(uint32_t fileSize);
  void clear();

  // "\n#   (start- end)\n", then "(%d) (%u-%u)\n" per gap: its number from 1, start, end.
  void print(u9_stream& out) const;
  void print() const;  // onto the log stream

 private:
  void fillLocked(uint32_t start, uint32_t end) REQUIRES(lock_);

  mutable u9_mutex lock_;
  std::vector<GapRange> gaps_ GUARDED_BY(lock_);
};
