// PoolWaker: the wake-up channel of a socket pool. The pool waits in poll on its sockets
// and on the reading end of this channel; any thread that gives the pool new work (a
// connection to add or remove, a packet to send, a close request, a stop) writes one byte
// to cut the wait short.
//
// Shared (std::shared_ptr) between the pool and its connections, so that a connection
// that outlives its pool can still be sent to without touching freed memory.
#pragma once

#include <atomic>

#include "u9min/socket.h"

class PoolWaker {
 public:
  PoolWaker();
  PoolWaker(const PoolWaker&) = delete;
  PoolWaker& operator=(const PoolWaker&) = delete;

  // False when the OS refused the channel; wake() then does nothing.
  bool ok() const { return ok_; }
  // Callable from any thread. At most one byte is in flight at a time.
  void wake();
  // Pool thread: empties the channel after a wait that it ended. A wake() that races
  // with the drain may be absorbed by it, so the caller must look at all its work after
  // drain() returns and before it waits again.
  void drain();
  // The end the pool waits on (readable while a wake-up is pending).
  const u9_socket& socket() const { return read_end_; }

 private:
  u9_socket read_end_;
  u9_socket write_end_;
  bool ok_ = false;
  std::atomic<bool> pending_{false};  // a byte is in the channel or about to be
};
