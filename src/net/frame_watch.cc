/*
 * Gives each connection a key and keeps only a weak reference to it. Byte reports are stamped with
 * the injected clock and passed to a FrameLedger. Each drop list the ledger returns becomes close
 * requests, except for the reporting connection, which learns through progress()'s return value.
 */
#include "net/frame_watch.h"

#include <string>
#include <vector>

#include "net/connection.h"
#include "u9min/threads/error.h"

FrameWatch::FrameWatch(size_t ceiling_bytes, uint32_t stall_ms, Clock clock)
    : ceiling_bytes_(ceiling_bytes),
      clock_(clock ? std::move(clock) : Clock(client_clock_ms)),
      ledger_(ceiling_bytes, stall_ms) {}

uint32_t FrameWatch::join(const std::shared_ptr<Connection>& connection) {
  u9_lock_guard hold(lock_);
  uint32_t key = next_key_++;
  if (key == 0) key = next_key_++;  // after a wrap: 0 means "not watched"
  connections_[key] = connection;
  return key;
}

void FrameWatch::closeAll(const std::vector<uint32_t>& keys, uint32_t except) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    u9_lock_guard hold(lock_);
    for (uint32_t key : keys) {
      // Skipped because the reporting connection is dropped by its caller. Keys that have left, or
      // whose connection is already destroyed, are also skipped.
      if (key == except) continue;
      auto it = connections_.find(key);
      if (it == connections_.end()) continue;
      if (std::shared_ptr<Connection> c = it->second.lock()) victims.push_back(std::move(c));
    }
  }
  // Outside lock_: a close request wakes the pool.
  for (const std::shared_ptr<Connection>& c : victims) c->requestClose();
}

bool FrameWatch::progress(uint32_t key, size_t bytes) {
  const std::vector<uint32_t> drop = ledger_.update(key, bytes, clock_());
  bool keep = true;
  // keep turns false once `key` is among the drops and stays false.
  for (uint32_t victim : drop) keep = keep && victim != key;
  if (!drop.empty()) {
    log_printf("Unfinished messages past %s bytes: %u connection(s) with the largest dropped\n",
               std::to_string(ceiling_bytes_).c_str(), unsigned(drop.size()));
    closeAll(drop, key);
  }
  return keep;
}

// The connection keeps its key and its entry in connections_ for later frames.
void FrameWatch::ended(uint32_t key) { ledger_.release(key); }

void FrameWatch::left(uint32_t key) {
  // The ledger entry goes first, under the ledger's own lock, and then the weak reference goes
  // under lock_.
  ledger_.release(key);
  u9_lock_guard hold(lock_);
  connections_.erase(key);
}

size_t FrameWatch::dropStalled() {
  const std::vector<uint32_t> stalled = ledger_.stalled(clock_());
  // Passing 0 excludes no connection, since join() never hands out 0.
  if (!stalled.empty()) closeAll(stalled, 0);
  return stalled.size();
}

size_t FrameWatch::connections() const {
  // Counts keys not yet passed to left(), even when their connection has expired.
  u9_lock_guard hold(lock_);
  return connections_.size();
}
