/*
 * Tracks bytes per key in a hash map, with a set ordered by (bytes, key) so that the largest entry
 * is the set's last element. update() replaces a key's entry and then evicts from the large end
 * until the total fits the ceiling. stalled() evicts by age, and every eviction goes through
 * forget().
 */
#include "net/frame_ledger.h"

// Keeps the map, the ordered set and held_bytes in step; the caller holds lock_.
void FrameLedger::forget(std::unordered_map<uint32_t, Entry>::iterator it) {
  by_size_.erase({it->second.bytes, it->first});
  counts_.held_bytes -= it->second.bytes;
  entries_.erase(it);
}

std::vector<uint32_t> FrameLedger::update(uint32_t key, size_t bytes, uint32_t now_ms) {
  u9_lock_guard hold(lock_);
  auto [it, added] = entries_.try_emplace(key);
  // A known key's old size leaves the set and the total first: key 7 at 100 then 300 counts 300,
  // not 400.
  if (!added) {
    by_size_.erase({it->second.bytes, key});
    counts_.held_bytes -= it->second.bytes;
  }
  it->second.bytes = bytes;
  it->second.progress_ms = now_ms;
  by_size_.insert({bytes, key});
  counts_.held_bytes += bytes;
  if (counts_.held_bytes > counts_.peak_held_bytes) counts_.peak_held_bytes = counts_.held_bytes;

  std::vector<uint32_t> drop;
  // Ceiling 1000, with key 1 at 600 and key 2 at 500: the total of 1100 drops key 1, leaving 500.
  // Equal sizes drop the higher key first.
  while (counts_.held_bytes > ceiling_ && !by_size_.empty()) {
    const uint32_t victim = std::prev(by_size_.end())->second;
    forget(entries_.find(victim));
    drop.push_back(victim);
    ++counts_.dropped_over_ceiling;
  }
  return drop;
}

void FrameLedger::release(uint32_t key) {
  u9_lock_guard hold(lock_);
  auto it = entries_.find(key);
  if (it != entries_.end()) forget(it);
}

std::vector<uint32_t> FrameLedger::stalled(uint32_t now_ms) {
  u9_lock_guard hold(lock_);
  std::vector<uint32_t> drop;
  for (const auto& [key, entry] : entries_) {
    // Signed: progress recorded after the caller read its clock is not in the past.
    if (int32_t(now_ms - entry.progress_ms) >= int32_t(stall_ms_)) drop.push_back(key);
  }
  // Keys are erased only after the loop, since erasing while iterating would invalidate the
  // range-for.
  for (uint32_t key : drop) {
    forget(entries_.find(key));
    ++counts_.dropped_stalled;
  }
  return drop;
}

FrameLedger::Counts FrameLedger::counts() const {
  u9_lock_guard hold(lock_);
  Counts c = counts_;
  c.unfinished_frames = entries_.size();
  return c;
}
