// UiFanout: remove() waits for the calls in progress in the listener it removes and for no
// other call, so that it returns under steady traffic; once it has returned no call reaches
// that listener; a listener may remove itself from inside a call.
#include "core/ui_fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "support/gate.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kNormal = UserInterface::StatusKind::kNormal;
// How long a remove() may take before it counts as waiting for good.
constexpr auto kRemoveLimit = 10s;

// Counts its calls (and the status calls that began once `removed` was set); a status call
// may hold at `gate` or run `inside`, a connected() call hold at `connect_gate`.
class CountingListener : public UserInterface {
 public:
  void statusMessage(const std::string&, StatusKind) override {
    calls.fetch_add(1);
    if (removed.load()) late_calls.fetch_add(1);
    if (gate) gate->pass();
    if (inside) inside();
    ended.fetch_add(1);
  }
  void connected(const std::string&) override {
    connects.fetch_add(1);
    if (connect_gate) connect_gate->pass();
  }

  std::atomic<int> calls{0}, late_calls{0}, ended{0}, connects{0};
  std::atomic<bool> removed{false};  // set once remove() has returned
  support::Gate* gate = nullptr;     // set before the listener is added
  support::Gate* connect_gate = nullptr;
  std::function<void()> inside;      // likewise
};

// remove() on a thread of its own; `returned` tells whether it came back within the limit.
// A remove() that waits for good is let go by whatever `release` opens.
bool removeReturns(UiFanout& fanout, CountingListener& listener, const std::function<void()>& release) {
  auto removing = std::async(std::launch::async, [&] {
    fanout.remove(&listener);
    listener.removed.store(true);
  });
  const bool returned = removing.wait_for(kRemoveLimit) == std::future_status::ready;
  release();
  removing.wait();
  return returned;
}

TEST(UiFanout, RemoveDoesNotWaitForACallHeldInAnotherListener) {
  UiFanout fanout;
  support::Gate gate;
  CountingListener busy, leaving;
  busy.gate = &gate;
  fanout.add(&busy);
  fanout.add(&leaving);
  std::thread caller([&] { fanout.statusMessage("held", kNormal); });
  ASSERT_TRUE(gate.waitReached());
  EXPECT_TRUE(removeReturns(fanout, leaving, [&] { gate.open(); }));
  caller.join();
  // The held call had not come to `leaving` yet: removed before its turn, it never does.
  EXPECT_EQ(leaving.calls.load(), 0);
  EXPECT_EQ(busy.ended.load(), 1);
}

TEST(UiFanout, RemoveReturnsOnlyOnceTheRemovedListenersCallHasEnded) {
  UiFanout fanout;
  support::Gate gate;
  CountingListener held;
  held.gate = &gate;
  fanout.add(&held);
  std::thread caller([&] { fanout.statusMessage("held", kNormal); });
  ASSERT_TRUE(gate.waitReached());
  std::atomic<int> ended_at_return{-1};
  std::thread remover([&] {
    fanout.remove(&held);
    ended_at_return.store(held.ended.load());
  });
  // Once remove() has unlisted the listener, new calls pass it by; it still waits for the
  // held one.
  ASSERT_TRUE(support::eventually([&] {
    const int before = held.connects.load();
    fanout.connected("server");
    return held.connects.load() == before;
  }));
  EXPECT_EQ(ended_at_return.load(), -1);
  gate.open();
  remover.join();
  caller.join();
  EXPECT_EQ(ended_at_return.load(), 1);
}

TEST(UiFanout, RemoveUnderSteadyTrafficReturnsAndNoCallComesAfter) {
  UiFanout fanout;
  CountingListener steady, leaving;
  fanout.add(&steady);
  fanout.add(&leaving);
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      // Bounded: ends by itself should the test fail before it says stop.
      for (int n = 0; n < 2000000 && !stop.load(); ++n) fanout.statusMessage("traffic", kNormal);
    });
  }
  ASSERT_TRUE(support::eventually([&] { return leaving.calls.load() > 100; }));
  const bool returned = removeReturns(fanout, leaving, [] {});
  // More traffic after the removal, all of it to the listener that stays.
  const int steady_at_removal = steady.calls.load();
  EXPECT_TRUE(support::eventually([&] { return steady.calls.load() > steady_at_removal + 100; }));
  stop.store(true);
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(leaving.late_calls.load(), 0);
  EXPECT_EQ(leaving.calls.load(), leaving.ended.load());
}

// A listener that removes itself from inside a call: remove() cannot wait for that call,
// which goes on once it has returned; nor does it wait for another thread's call held in
// another listener.
TEST(UiFanout, ListenerRemovingItselfFromInsideACall) {
  struct Row {
    const char* name;
    bool other_call_held;  // another thread's call holds in another listener meanwhile
  } rows[] = {{"alone", false}, {"while another thread's call is held elsewhere", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UiFanout fanout;
    support::Gate gate;
    CountingListener busy, leaving;
    busy.connect_gate = &gate;
    leaving.inside = [&] { fanout.remove(&leaving); };
    fanout.add(&busy);
    fanout.add(&leaving);
    std::thread held_caller;
    if (row.other_call_held) {
      held_caller = std::thread([&] { fanout.connected("server"); });
      if (!gate.waitReached()) {
        gate.open();
        held_caller.join();
        FAIL() << "the held call never came";
      }
    }
    // The listener is called, removes itself and returns: the call ends.
    auto calling = std::async(std::launch::async, [&] { fanout.statusMessage("bye", kNormal); });
    const bool returned = calling.wait_for(kRemoveLimit) == std::future_status::ready;
    gate.open();
    calling.wait();
    if (held_caller.joinable()) held_caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(leaving.ended.load(), 1);
    fanout.statusMessage("after", kNormal);
    EXPECT_EQ(leaving.calls.load(), 1);
  }
}

}  // namespace
