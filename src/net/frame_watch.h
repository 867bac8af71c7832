// FrameWatch: the frame memory rule of one door over the connections it made. Every
// connection reports what its unfinished frame holds as its bytes arrive (a FrameLedger
// keeps the sum); when the sum would pass the ceiling, the connections with the largest
// unfinished frames are dropped until the rest fit, and a frame that gains no byte for the
// stall limit is dropped by dropStalled().
//
// Over the ceiling a connection is dropped rather than left unread: a connection that is
// no longer read still holds its buffer, so only dropping gives the memory back, and the
// largest unfinished frame goes first because it frees the most at the cost of one peer
// (honest messages are small next to the ceiling; one that is not can be sent again).
//
// Ownership: the door and each connection it made hold it (std::shared_ptr). The clock is
// injected (milliseconds, wrapping like the client clock) so that stalls are decided on
// times a test gives. Threads: progress/ended/left on the pool thread; dropStalled and
// counts from any thread; lock_ guards the connections, the ledger has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "net/frame_ledger.h"
#include "u9min/threads/threads.h"

class Connection;

class FrameWatch {
 public:
  using Clock = std::function<uint32_t()>;
  static constexpr uint32_t kDefaultStallMs = 30000;

  // `clock` null: the client clock.
  FrameWatch(size_t ceiling_bytes, uint32_t stall_ms = kDefaultStallMs, Clock clock = nullptr);
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  // `connection` comes under the watch; returns its key (never 0).
  uint32_t join(const std::shared_ptr<Connection>& connection);
  // The unfinished frame of `key` holds `bytes` now and has just gained bytes. The others
  // that must go for the sum to fit are asked to close; false when `key` itself must go
  // (the caller drops it).
  bool progress(uint32_t key, size_t bytes);
  // The frame of `key` ended (complete or broken): it holds nothing any more.
  void ended(uint32_t key);
  // The connection of `key` closed.
  void left(uint32_t key);
  // Asks every connection whose unfinished frame gained no byte for the stall limit to
  // close; returns how many.
  size_t dropStalled();

  FrameLedger::Counts counts() const { return ledger_.counts(); }
  size_t ceilingBytes() const { return ceiling_bytes_; }
  // Connections under the watch now.
  size_t connections() const;

 private:
  void closeAll(const std::vector<uint32_t>& keys, uint32_t except);

  const size_t ceiling_bytes_;
  const Clock clock_;
  FrameLedger ledger_;
  mutable u9_mutex lock_;
  uint32_t next_key_ GUARDED_BY(lock_) = 1;
  std::unordered_map<uint32_t, std::weak_ptr<Connection>> connections_ GUARDED_BY(lock_);
};
