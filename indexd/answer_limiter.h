// AnswerLimiter: bounds the datagram answers the server sends to one source address, so
// that requests with a forged source cannot turn the server into an amplifier against a
// third party. Per source and per window, the answer bytes may reach
//   min(max_bytes, max(grant_bytes, ratio * bytes received from that source)),
// so a flood gets back at most `ratio` times what it sends, while a client's occasional
// request gets its answer (up to the grant).
//
// Sources are kept in least-recently-heard order; past max_sources the longest silent one
// is forgotten (it starts a fresh window when heard again).
//
// Threads: any; lock_ guards the state.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>

#include "u9min/threads/threads.h"

class AnswerLimiter {
 public:
  struct Limits {
    uint32_t window_ms = 60000;
    uint32_t ratio = 10;
    uint32_t grant_bytes = 2048;
    uint32_t max_bytes = 16384;
    uint32_t max_sources = 65536;
  };
  struct Counts {
    uint64_t datagrams_received = 0;
    uint64_t bytes_received = 0;
    uint64_t answers_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t answers_refused = 0;
    uint64_t bytes_refused = 0;
    uint64_t sources = 0;          // sources remembered now
    uint64_t sources_forgotten = 0;  // forgotten early to stay within max_sources
  };

  AnswerLimiter() : AnswerLimiter(Limits()) {}
  explicit AnswerLimiter(const Limits& limits) : limits_(limits) {}

  // A datagram of `bytes` arrived from `ip` (network order).
  void received(uint32_t ip, uint32_t bytes, uint32_t now_ms);
  // True, and the bytes are counted, when an answer of `bytes` to `ip` fits the window;
  // false (counted as refused) otherwise.
  bool allow(uint32_t ip, uint32_t bytes, uint32_t now_ms);
  Counts counts() const;

 private:
  struct Source {
    uint32_t window_start_ms = 0;
    uint64_t received = 0;
    uint64_t sent = 0;
    std::list<uint32_t>::iterator order;  // position in recent_
  };
  // The source's record with its window current, made when new. Moves it to the front.
  Source& touch(uint32_t ip, uint32_t now_ms) REQUIRES(lock_);

  const Limits limits_;
  mutable u9_mutex lock_;
  std::unordered_map<uint32_t, Source> sources_ GUARDED_BY(lock_);
  std::list<uint32_t> recent_ GUARDED_BY(lock_);  // most recently heard first
  Counts counts_ GUARDED_BY(lock_);
};
