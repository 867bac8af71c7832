/*
 * Chooses the next block for one source without reserving it: the counter's entries are sorted by
 * start, the parts the source has are listed and stable-sorted by how many known sources have
 * them, and the first part with a free byte gives its free run, cut to the block size.
 */
#include "downloads/block_choice.h"

#include <algorithm>

#include "formats/md4_hash.h"
#include "u9min/memory/bool_array.h"

namespace {

bool isFree(const GapCount& entry) { return entry.count < kGapRequested; }

}  // namespace

BlockRequest chooseBlock(BlockChoiceInput input) {
  std::vector<GapCount>& entries = input.counter;
  std::sort(entries.begin(), entries.end(), [](const GapCount& a, const GapCount& b) { return a.start < b.start; });
  const uint32_t size = input.file_size;
  // One more than the full parts: a size that is an exact multiple of the part size gets an empty
  // last part, which the start < size test below drops.
  const uint32_t parts = size / kPartSize + 1;
  auto has = [&input](uint32_t i) {
    const BoolArray* map = input.source_parts;
    return !map || map->size() == 0 || map->get(int32_t(i)) != 0;
  };
  std::vector<uint32_t> candidates;
  for (uint32_t i = 0; i < parts; ++i) {
    const uint64_t start = uint64_t(i) * kPartSize;
    if (start < size && has(i)) candidates.push_back(i);
  }
  auto sources = [&input](uint32_t i) { return i < input.part_sources.size() ? input.part_sources[i] : 0u; };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&sources](uint32_t a, uint32_t b) { return sources(a) < sources(b); });
  const uint32_t block = std::max<uint32_t>(input.block_size, 1);

  for (uint32_t i : candidates) {
    const uint32_t part_start = i * kPartSize;
    const uint32_t part_end = uint32_t(std::min<uint64_t>(uint64_t(i + 1) * kPartSize, size));
    // Disjoint entries sorted by start are sorted by end too: the first that reaches past
    // the part's start.
    auto it = std::upper_bound(entries.begin(), entries.end(), part_start,
                               [](uint32_t at, const GapCount& e) { return at < e.end; });
    uint32_t at = part_start;
    // Skips the requested or received entries that cover the part from its start; at stops on the
    // first free byte.
    for (; it != entries.end() && at < part_end; ++it) {
      if (it->start > at || isFree(*it)) break;  // an uncounted stretch, or a free entry
      at = std::max(at, it->end);
    }
    if (at >= part_end) continue;
    uint32_t free_end = part_end;
    for (; it != entries.end() && it->start < free_end; ++it) {
      if (it->end <= at || isFree(*it)) continue;
      free_end = std::max(at, it->start);
      break;
    }
    if (free_end <= at) continue;
    // For example, at 100, free_end 10000 and block 4096 give {100, 4196}.
    return {at, free_end - at > block ? at + block : free_end};
  }
  return {};
}
