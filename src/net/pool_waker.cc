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
  // Read first, clear after. Cleared first, the flag could be set again by a wake()
  // whose byte this loop then reads as well: the flag would stay set with the channel
  // empty, every later wake() would write nothing, and the pool would sleep out its whole
  // wait with work queued. A wake() that comes before the clear writes nothing and loses
  // nothing: the pool looks at all its work after every drain, before it waits again.
  char bytes[64];
  while (read_end_.read(bytes, sizeof bytes) > 0) {
  }
  pending_ = false;
}
