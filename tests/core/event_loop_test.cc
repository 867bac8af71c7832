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

// The hooks' times come from a clock that only the events move: each event takes
// kEventMs of it. Two hooks record, in the order they run, how many events had run and the
// time they were given.
class TickingLoop : public RecordingLoop {
 protected:
  static constexpr uint32_t kEventMs = 100;
  struct Tick {
    char hook;
    size_t events_before;
    uint32_t elapsed_ms;
    bool operator==(const Tick&) const = default;
  };

  void SetUp() override {
    loop_.setClock([this] { return now_ms_.load(); });
    loop_.setHandler(EventCode(4), [this](EventArgument&) {
      now_ms_ += kEventMs;
      ++events_;
    });
    for (char hook : {'u', 's'}) {
      loop_.addIdleHook([this, hook](uint32_t elapsed_ms) {
        std::lock_guard<std::mutex> hold(lock_);
        ticks_.push_back({hook, events_.load(), elapsed_ms});
      });
    }
  }
  std::vector<Tick> ticks() {
    std::lock_guard<std::mutex> hold(lock_);
    return ticks_;
  }

  std::atomic<uint32_t> now_ms_{5000};
  std::atomic<size_t> events_{0};
  std::vector<Tick> ticks_;  // guarded by lock_
};

TEST_F(TickingLoop, ABurstOfEventsDoesNotHoldTheHooksBackAndNoTimeIsLostOrCountedTwice) {
  const size_t burst = 20;
  for (size_t i = 0; i < burst; ++i) loop_.post(EventCode(4));
  ASSERT_TRUE(loop_.start());
  // The queue is empty only after the last event: the idle pass ends the record.
  ASSERT_TRUE(support::eventually([&] {
    std::vector<Tick> got = ticks();
    return !got.empty() && got.back().events_before == burst;
  }));
  loop_.stop();
  std::vector<Tick> expected;
  const size_t period_events = EventLoop::kTickPeriodMs / kEventMs;
  for (size_t ran = period_events; ran <= burst; ran += period_events) {
    expected.push_back({'u', ran, EventLoop::kTickPeriodMs});
    expected.push_back({'s', ran, EventLoop::kTickPeriodMs});
  }
  const uint32_t rest_ms = uint32_t(burst % period_events) * kEventMs;
  expected.push_back({'u', burst, rest_ms});
  expected.push_back({'s', burst, rest_ms});
  std::vector<Tick> got = ticks();
  // Later idle passes, if the loop made any before it stopped, are given no time.
  ASSERT_GE(got.size(), expected.size());
  for (size_t i = expected.size(); i < got.size(); ++i) EXPECT_EQ(got[i].elapsed_ms, 0u);
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(TickingLoop, AnIdleLoopTicksAtEveryPassAndEventsInBetweenAreCountedInTheNextTick) {
  // Code 6 queues two events at once and takes no time itself.
  loop_.setHandler(EventCode(6), [this](EventArgument&) {
    loop_.post(EventCode(4));
    loop_.post(EventCode(4));
  });
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return ticks().size() >= 2; }));
  EXPECT_EQ(ticks()[0], (Tick{'u', 0, 0}));
  EXPECT_EQ(ticks()[1], (Tick{'s', 0, 0}));
  // Two events, shorter together than the period: no tick between them, and the idle pass
  // after them is given their time (and the 7 ms before them, unless an idle pass that
  // came first took those).
  now_ms_ += 7;
  loop_.post(EventCode(6));
  ASSERT_TRUE(support::eventually([&] {
    std::vector<Tick> got = ticks();
    return got.back().events_before == 2 && got.back().hook == 's';
  }));
  loop_.stop();
  uint32_t total_ms = 0;
  for (const Tick& tick : ticks()) {
    if (tick.hook == 'u') total_ms += tick.elapsed_ms;
    EXPECT_TRUE(tick.events_before == 0 || tick.events_before == 2) << tick.events_before;
  }
  EXPECT_EQ(total_ms, 7 + 2 * kEventMs);
}

TEST_F(TickingLoop, HooksRunWhileTheQueueNeverEmpties) {
  // A handler that posts itself again keeps the queue from ever being empty; the hooks
  // still run, each time once a period has passed, given exactly that period.
  std::atomic<bool> queue_was_empty{false};
  loop_.setHandler(EventCode(5), [this](EventArgument&) {
    now_ms_ += kEventMs;
    ++events_;
    loop_.post(EventCode(5));
  });
  loop_.addIdleHook([&](uint32_t) {
    if (loop_.pending() == 0) queue_was_empty = true;
  });
  loop_.post(EventCode(5));
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return ticks().size() >= 6; }));
  loop_.stop();
  EXPECT_FALSE(queue_was_empty.load());
  const size_t period_events = EventLoop::kTickPeriodMs / kEventMs;
  std::vector<Tick> got = ticks();
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].elapsed_ms, EventLoop::kTickPeriodMs);
    EXPECT_EQ(got[i].events_before, (i / 2 + 1) * period_events);
  }
}

TEST_F(RecordingLoop, AHandlerMayPostAndAPostEndsTheIdleWait) {
  record(8);
  loop_.setHandler(EventCode(7), [this](EventArgument&) { loop_.post(EventCode(8), 42); });
  // An idle wait far longer than the test's patience: only the post can end it.
  loop_.setIdleWaitMs(10 * 60 * 1000);
  ASSERT_TRUE(loop_.start());
  ASSERT_TRUE(support::eventually([&] { return loop_.pending() == 0; }));
  loop_.post(EventCode(7));
  ASSERT_TRUE(support::eventually([&] { return ran().size() == 1; }));
  loop_.stop();
  EXPECT_EQ(ran()[0], (std::pair<uint32_t, int>(8, 42)));
  EXPECT_EQ(loop_.timedOutWaits(), 0u);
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

TEST(EventLoop, DiscardedEventsReleaseWhatTheyHoldUnrun) {
  EventLoop loop;
  bool ran = false;
  loop.setHandler(EventCode(10), [&](EventArgument&) { ran = true; });
  auto held = std::make_shared<int>(3);
  std::weak_ptr<int> watch = held;
  loop.post(EventCode(10), std::move(held));
  loop.post(EventCode(10));
  EXPECT_EQ(loop.discardPending(), 2u);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_FALSE(loop.Process());
  EXPECT_FALSE(ran);
}

TEST(EventLoop, StopEndsTheIdleWaitAtOnce) {
  EventLoop loop;
  // An idle wait of a minute: a stop that did not end it would run it out, and count it.
  loop.setIdleWaitMs(60 * 1000);
  std::atomic<int> idle_passes{0};
  loop.addIdleHook([&](uint32_t) { ++idle_passes; });
  ASSERT_TRUE(loop.start());
  ASSERT_TRUE(support::eventually([&] { return idle_passes >= 1; }));
  loop.stop();
  EXPECT_EQ(loop.state(), Task::Stopped);
  EXPECT_EQ(loop.timedOutWaits(), 0u);
  EXPECT_EQ(idle_passes.load(), 1);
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
