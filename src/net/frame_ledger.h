// FrameLedger: the bytes that unfinished TCP frames hold over a set of connections (the
// index server's clients, or the connections of one of the client's doors), with a ceiling
// and a stall limit. Each connection reports what its frame holds as bytes arrive; when the
// total passes the ceiling, the ledger names the connections with the largest unfinished
// frames, largest first, until the rest fit; a frame that made no progress for the stall
// limit is named by stalled().
//
// A named connection is forgotten at once (its bytes no longer count) and must be dropped
// by the caller; it is never named twice.
//
// Threads: any; lock_ guards everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "u9min/threads/threads.h"

class FrameLedger {
 public:
  struct Counts {
    uint64_t held_bytes = 0;        // held now by unfinished frames
    uint64_t peak_held_bytes = 0;   // the most ever held at once
    uint64_t unfinished_frames = 0; // connections with an unfinished frame now
    uint64_t dropped_over_ceiling = 0;
    uint64_t dropped_stalled = 0;
  };

  FrameLedger(size_t ceiling_bytes, uint32_t stall_ms) : ceiling_(ceiling_bytes), stall_ms_(stall_ms) {}
  FrameLedger(const FrameLedger&) = delete;
  FrameLedger& operator=(const FrameLedger&) = delete;

  // Connection `key`'s unfinished frame holds `bytes` and made progress at `now_ms`.
  // Returns the connections to drop (possibly `key` itself) so that the total fits.
  std::vector<uint32_t> update(uint32_t key, size_t bytes, uint32_t now_ms);
  // The connection's frame ended (complete, broken, or the connection closed).
  void release(uint32_t key);
  // The connections whose frame made no progress for the stall limit, to drop.
  std::vector<uint32_t> stalled(uint32_t now_ms);
  Counts counts() const;

 private:
  struct Entry {
    size_t bytes = 0;
    uint32_t progress_ms = 0;
  };
  void forget(std::unordered_map<uint32_t, Entry>::iterator it) REQUIRES(lock_);

  const size_t ceiling_;
  const uint32_t stall_ms_;
  mutable u9_mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(lock_);
  std::set<std::pair<size_t, uint32_t>> by_size_ GUARDED_BY(lock_);  // (bytes, key) of entries_
  Counts counts_ GUARDED_BY(lock_);
};
