/*
 * Tests the command runner: `post` queues jobs that run one at a time, in order, on the runner's
 * own thread, and `runAndWait` blocks until its job has run. A job that calls `runAndWait` from
 * inside the runner gets its inner job run at once. `shutdown` lets the running job finish, drops
 * queued jobs so their waiters get false, and refuses new posts until `start` is called again.
 */
#include "core/command_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/wait.h"

namespace {

using support::Gate;

TEST(CommandRunner, JobsRunOneAtATimeInOrderOnTheRunnersThread) {
  CommandRunner runner;
  ASSERT_TRUE(runner.start());
  std::mutex lock;
  std::vector<int> order;  // guarded by lock
  std::atomic<bool> off_thread{true};
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(runner.post([&, i] {
      // Each job clears the flag if it ran on the test's thread or the runner does not report it
      // as its own thread.
      if (std::this_thread::get_id() == caller || !runner.onRunnerThread()) off_thread = false;
      std::lock_guard<std::mutex> hold(lock);
      order.push_back(i);
    }));
  }
  // runAndWait returns once its job, queued behind the others, has run.
  int last = -1;
  EXPECT_TRUE(runner.runAndWait([&] {
    std::lock_guard<std::mutex> hold(lock);
    // With 50 jobs queued ahead, `order` already holds all of them here, so `last` is 50.
    last = int(order.size());
  }));
  EXPECT_EQ(last, 50);
  EXPECT_TRUE(off_thread.load());
  EXPECT_FALSE(runner.onRunnerThread());
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(order, expected);
}

TEST(CommandRunner, AJobThatWaitsForAnotherRunsItAtOnce) {
  CommandRunner runner;
  ASSERT_TRUE(runner.start());
  std::vector<int> order;
  EXPECT_TRUE(runner.runAndWait([&] {
    order.push_back(1);
    // Queueing this job behind the running outer job would wait forever, so it must run inline,
    // putting 2 between 1 and 3.
    EXPECT_TRUE(runner.runAndWait([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(CommandRunner, ShutdownFinishesTheRunningJobDropsTheWaitingOnesAndTakesNoMore) {
  CommandRunner runner;
  EXPECT_FALSE(runner.post([] {}));  // not started
  ASSERT_TRUE(runner.start());
  Gate gate;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(runner.post([&] {
    gate.pass();
    first_done = true;
  }));
  // The first job now blocks at the gate, so later jobs stay queued.
  ASSERT_TRUE(gate.waitReached());
  // A caller waits on a job behind the running one.
  auto waiter = std::async(std::launch::async, [&] { return runner.runAndWait([&] { second_ran = true; }); });
  ASSERT_TRUE(support::eventually([&] { return runner.pending() == 1; }));
  auto stopper = std::async(std::launch::async, [&] { runner.shutdown(); });
  // `shutdown` is blocked on the gated job, so the refused post is checked while the stop is in
  // effect.
  ASSERT_TRUE(support::eventually([&] { return runner.stopRequested(); }));
  EXPECT_FALSE(runner.post([] {}));
  gate.open();
  stopper.get();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(second_ran.load());
  EXPECT_FALSE(runner.runAndWait([] {}));
  // A stopped runner may be started again.
  ASSERT_TRUE(runner.start());
  EXPECT_TRUE(runner.runAndWait([] {}));
}

}  // namespace
