#include "net/pool_waker.h"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Whether the channel's reading end turns readable within `limit_ms`.
bool readable(const PoolWaker& waker, int limit_ms) {
  pollfd entry{waker.socket().handle(), POLLIN, 0};
  return ::poll(&entry, 1, limit_ms) == 1 && (entry.revents & POLLIN);
}

TEST(PoolWaker, AWakeUpMakesTheChannelReadableOnceUntilDrained) {
  PoolWaker waker;
  ASSERT_TRUE(waker.ok());
  EXPECT_FALSE(readable(waker, 0));
  waker.wake();
  waker.wake();  // coalesced with the first
  EXPECT_TRUE(readable(waker, 0));
  waker.drain();
  EXPECT_FALSE(readable(waker, 0));
  waker.wake();
  EXPECT_TRUE(readable(waker, 0));
}

// A wake() that lands while the pool drains the channel must not leave the waker believing
// a byte is in flight when none is: every later wake() would then be skipped, and the pool
// would sleep out its whole wait with work queued.
TEST(PoolWaker, WakeUpsThatRaceWithDrainsNeverSilenceTheChannel) {
  PoolWaker waker;
  ASSERT_TRUE(waker.ok());
  std::atomic<bool> done{false};
  std::thread waking([&] {
    while (!done.load()) waker.wake();
  });
  // The pool's side of the storm. A silenced channel stops turning readable; the loop
  // then ends early and the check below fails.
  for (int i = 0; i < 200000; ++i) {
    if (!readable(waker, 1000)) break;
    waker.drain();
  }
  done = true;
  waking.join();

  // Quiet now: whatever the storm left, one wake-up reaches a pool that waits.
  if (readable(waker, 0)) waker.drain();
  EXPECT_FALSE(readable(waker, 0));
  waker.wake();
  EXPECT_TRUE(readable(waker, 5000));
}

}  // namespace
