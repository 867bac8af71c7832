#include "core/event_loop.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/wait.h"
#include "u9min/threads/error.h"

namespace {

// Records the events it runs and the idle passes it sees.
class RecordingLoop : public ::testing::Test {
 protected:
  void record(uint32_t code) {
    loop_.setHandler(EventCode(code), [this, code](EventArgument& argument) {
      int* value = argument.get<int>();
      std::lock_guard<std::mutex> hold(lock_);
      ran_.push_back({code, value ? *value : -1});
    });
  }
  std::vector<std::pair<uint32_t, int>> ran() {
    std::lock_guard<std::mutex> hold(lock_);
    return ran_;
  }

  std::mutex lock_;
  std::vector<std::pair<uint32_t, int>> ran_;  // guarded by lock_
  EventLoop loop_;
};

TEST_F(RecordingLoop, EventsPostedFromSeveralThreadsRunInTheOrderPosted) {
  record(5);
  ASSERT_TRUE(loop_.start());
  // The threads take turns through one lock, so the order of posting is the order of
  // the numbers they post.
  std::mutex turn;
  int next = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::lock_guard<std::mutex> hold(turn);
        loop_.post(EventCode(5), next++);
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 40; }));
  loop_.stop();
  std::vector<std::pair<uint32_t, int>> got = ran();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(got[size_t(i)].second, i);
}

TEST_F(RecordingLoop, AnUrgentEventGoesBeforeTheWaitingOnes) {
  record(1);
  record(2);
  loop_.post(EventCode(1), 1);
  loop_.post(EventCode(1), 2);
  loop_.post(EventCode(2), 3, true);
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 3; }));
  loop_.stop();
  EXPECT_EQ(ran(), (std::vector<std::pair<uint32_t, int>>{{2, 3}, {1, 1}, {1, 2}}));
}

TEST_F(RecordingLoop, AnEventWithoutAHandlerIsLoggedAndDropped) {
  support::LogCapture log;
  record(3);
  loop_.post(EventCode(77), 1);
  loop_.post(EventCode(3), 2);
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 1; }));
  loop_.stop();
  EXPECT_EQ(log.text(), "ERROR: Unknown message in Process\n");
  EXPECT_EQ(ran()[0], (std::pair<uint32_t, int>(3, 2)));
  EXPECT_EQ(loop_.pending(), 0u);
}

TEST_F(RecordingLoop, ABurstRunsWithoutPeriodicWorkWhichThenGetsTheWholeElapsedTime) {
  record(4);
  std::vector<std::pair<size_t, uint32_t>> idle;  // (events run before, elapsed)
  loop_.addIdleHook([&](uint32_t elapsed_ms) {
    std::vector<std::pair<uint32_t, int>> seen = ran();
    std::lock_guard<std::mutex> hold(lock_);
    idle.push_back({seen.size(), elapsed_ms});
  });
  const int burst = 6;
  for (int i = 0; i < burst; ++i) loop_.post(EventCode(4), i);
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] {
    std::lock_guard<std::mutex> hold(lock_);
    return !idle.empty();
  }));
  loop_.stop();
  std::lock_guard<std::mutex> hold(lock_);
  EXPECT_EQ(idle[0].first, size_t(burst));
  // Each event is followed by its pause; the first idle pass is given all of that time.
  EXPECT_GE(idle[0].second, burst * EventLoop::kEventPauseMs);
}

TEST_F(RecordingLoop, AHandlerMayPostAndAPostEndsTheIdleWait) {
  record(8);
  loop_.setHandler(EventCode(7), [this](EventArgument&) { loop_.post(EventCode(8), 42); });
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return loop_.pending() == 0; }));
  auto before = std::chrono::steady_clock::now();
  loop_.post(EventCode(7));
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 1; }));
  // Well inside the idle wait: the post woke the loop.
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(EventLoop::kIdleWaitMs));
  loop_.stop();
  EXPECT_EQ(ran()[0], (std::pair<uint32_t, int>(8, 42)));
}

TEST(EventLoop, TheArgumentIsHandedOverAndDestroyedWithTheEvent) {
  EventLoop loop;
  auto owned = std::make_shared<int>(9);
  std::weak_ptr<int> watch = owned;
  std::unique_ptr<std::shared_ptr<int>> taken;
  loop.setHandler(EventCode(10), [&](EventArgument& argument) {
    auto* box = argument.get<std::unique_ptr<std::shared_ptr<int>>>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(argument.get<int>(), nullptr);
    taken = std::move(*box);
  });
  loop.setHandler(EventCode(11), [](EventArgument& argument) { EXPECT_TRUE(argument.empty()); });
  loop.post(EventCode(10), std::make_unique<std::shared_ptr<int>>(std::move(owned)));
  loop.post(EventCode(11));
  loop.post(EventCode(12), std::make_unique<std::shared_ptr<int>>(std::make_shared<int>(1)));
  EXPECT_TRUE(loop.Process());
  EXPECT_TRUE(loop.Process());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(**taken, 9);
  taken.reset();
  EXPECT_TRUE(watch.expired());
  support::LogCapture log;
  EXPECT_TRUE(loop.Process());  // no handler for 12: its argument goes with it
  EXPECT_FALSE(loop.Process());
}

TEST(EventLoop, StopEndsTheIdleWaitAtOnce) {
  EventLoop loop;
  std::atomic<int> idle_passes{0};
  loop.addIdleHook([&](uint32_t) { ++idle_passes; });
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(support::eventually([&] { return idle_passes >= 1; }));
  auto before = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(EventLoop::kIdleWaitMs));
  EXPECT_EQ(loop.state(), Task::Stopped);
}

TEST(EventLoop, AHandlerErrorIsLoggedAndTheLoopGoesOn) {
  support::LogCapture log;
  EventLoop loop;
  std::atomic<bool> second{false};
  loop.setHandler(EventCode(1), [](EventArgument&) { U9_ERROR("bad record"); });
  loop.setHandler(EventCode(2), [&](EventArgument&) { second = true; });
  loop.post(EventCode(1));
  loop.post(EventCode(2));
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(support::eventually([&] { return second.load(); }));
  loop.stop();
  EXPECT_EQ(log.text(), "*** Exception in Task\n");
}

}  // namespace

TEST_F(RecordingLoop, ASecondHandlerForACodeIsRefusedAndTheFirstStays) {
  record(3);
  EXPECT_THROW(loop_.setHandler(EventCode(3), [](EventArgument&) {}), u9_err);
  ASSERT_TRUE(loop_.start());
  loop_.post(EventCode(3), 9);
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 1; }));
  loop_.stop();
  EXPECT_EQ(ran()[0], (std::pair<uint32_t, int>(3, 9)));
}
