#include "net/pool_waker.h"

#include <sys/socket.h>

PoolWaker::PoolWaker() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) return;
  read_end_.wrap(ends[0], U9_STREAM);
  write_end_.wrap(ends[1], U9_STREAM);
  ok_ = true;
}

void PoolWaker::wake() {
  if (!ok_ || pending_.exchange(true)) return;
  const char byte = 1;
  write_end_.write(&byte, 1);
}

void PoolWaker::drain() {
  if (!ok_) return;
  // Cleared before reading: a wake() that races with the drain writes a fresh byte, so a
  // wake-up is never lost (at worst one pass too many).
  pending_ = false;
  char bytes[64];
  while (read_end_.read(bytes, sizeof bytes) > 0) {
  }
}
