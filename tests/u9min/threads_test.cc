#include "u9min/threads/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

#include "u9min/threads/error.h"

namespace {

// Entry functions talk to the test through this block.
struct rendezvous {
  u9_semaphore entered;  // released by the thread once it runs
  u9_semaphore go;       // released by the test to let the thread finish
  std::atomic<bool> after_exit{false};
  std::atomic<u9_thread_handle> seen_self{nullptr};
};

void wait_for_go(void* raw) {
  auto* r = static_cast<rendezvous*>(raw);
  r->seen_self = current_thread();
  r->entered.release();
  r->go.wait(0);
}

void exit_from_inside(void* raw) {
  auto* r = static_cast<rendezvous*>(raw);
  r->entered.release();
  r->go.wait(0);
  exit_thread();
  r->after_exit = true;  // never reached
}

// Waits (up to 10 s) until the registry holds `n` threads: a thread that nobody joins
// leaves the registry on its own as it ends, which nothing else signals.
bool registry_settles_at(int n) {
  uint32_t started = client_clock_ms();
  while (registered_thread_count() != n) {
    if (client_clock_ms() - started > 10000) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

TEST(ThreadRegistry, StartedThreadIsRegisteredUntilItEnds) {
  int before = registered_thread_count();
  rendezvous r;
  u9_thread_handle h = start_thread(wait_for_go, 51200, &r);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(registered_thread_count(), before + 1);  // registered when start_thread returns
  EXPECT_NE(u9_thread_id(h), 0u);
  r.entered.wait(0);
  EXPECT_EQ(r.seen_self.load(), h);
  EXPECT_EQ(current_thread(), nullptr);  // the test's thread is not a library thread
  r.go.release();
  u9_join_thread(h);
  EXPECT_EQ(registered_thread_count(), before);
}

TEST(ThreadRegistry, ExitThreadLeavesLikeAReturn) {
  int before = registered_thread_count();
  rendezvous r;
  u9_thread_handle h = start_thread(exit_from_inside, 51200, &r);
  ASSERT_NE(h, nullptr);
  r.entered.wait(0);
  EXPECT_EQ(registered_thread_count(), before + 1);
  r.go.release();
  u9_join_thread(h);
  EXPECT_EQ(registered_thread_count(), before);
  EXPECT_FALSE(r.after_exit);
}

TEST(ThreadRegistry, DetachedThreadLeavesTheRegistry) {
  int before = registered_thread_count();
  rendezvous r;
  u9_thread_handle h = start_thread(wait_for_go, 51200, &r);
  ASSERT_NE(h, nullptr);
  u9_detach_thread(h);
  r.entered.wait(0);
  r.go.release();
  EXPECT_TRUE(registry_settles_at(before));
}

TEST(ThreadPriority, LevelsMapOntoNiceAndIdle) {
  rendezvous r;
  u9_thread_handle h = start_thread(wait_for_go, 51200, &r);
  ASSERT_NE(h, nullptr);
  r.entered.wait(0);
  pid_t tid = pid_t(u9_thread_id(h));
  EXPECT_FALSE(set_thread_priority(h, 5));
  EXPECT_FALSE(set_thread_priority(h, -1));
  EXPECT_FALSE(set_thread_priority(nullptr, 2));
  EXPECT_TRUE(set_thread_priority(h, 2));
  int nice_at_2 = getpriority(PRIO_PROCESS, id_t(tid));
  EXPECT_TRUE(set_thread_priority(h, 3));
  EXPECT_GT(getpriority(PRIO_PROCESS, id_t(tid)), nice_at_2);  // lower priority, higher nice
  EXPECT_TRUE(set_thread_priority(h, 4));
  EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
  r.go.release();
  u9_join_thread(h);
}

TEST(ThreadPriority, EndedThreadIsNotRegistered) {
  rendezvous r;
  u9_thread_handle h = start_thread(wait_for_go, 51200, &r);
  ASSERT_NE(h, nullptr);
  r.entered.wait(0);
  int before = registered_thread_count();
  r.go.release();
  ASSERT_TRUE(registry_settles_at(before - 1));
  EXPECT_FALSE(set_thread_priority(h, 2));  // handle still held, thread gone
  u9_join_thread(h);
}

namespace {

void raise_positioned(void*) { U9_ERROR_AT("u9min/test/worker", "boom %d", 7); }

void raise_without_position(void*) {
  clear_error_position();
  throw u9_err("plain failure");
}

}  // namespace

TEST(UnrecoverableErrorDeathTest, EscapingErrorEndsProcessWithCaption) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        u9_thread_handle h = start_thread(raise_positioned, 51200, nullptr);
        u9_join_thread(h);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "Unrecoverable error at u9min/test/worker:[0-9]+\nboom 7\n");
  EXPECT_EXIT(
      {
        u9_thread_handle h = start_thread(raise_without_position, 51200, nullptr);
        u9_join_thread(h);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "^Unrecoverable error\nplain failure\n");
}

namespace {

// Watches the library's own modules from level 5: what has started before it and what
// has stopped before it.
class probe_module : public u9_module {
 public:
  int level() const override { return 5; }
  void start() override {
    started_flag = library_started();
    main_registered_at_start = current_thread() != nullptr;
    pipe_ignored_at_start = pipe_disposition() == SIG_IGN;
  }
  void stop() override {
    main_registered_at_stop = current_thread() != nullptr;
    pipe_restored_at_stop = pipe_disposition() == SIG_DFL;
  }
  static sighandler_t pipe_disposition() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler;
  }

  bool started_flag = false;
  bool main_registered_at_start = false;
  bool pipe_ignored_at_start = true;
  bool main_registered_at_stop = false;
  bool pipe_restored_at_stop = false;
};

class level0_module : public u9_module {
 public:
  int level() const override { return 0; }
  void start() override { flag_during_level0 = library_started(); }
  bool flag_during_level0 = true;
};

// Each failed check gives its own exit code.
[[noreturn]] void check_module_order() {
  signal(SIGPIPE, SIG_DFL);
  probe_module probe;
  level0_module first;
  int before = registered_thread_count();
  library_start();
  if (first.flag_during_level0) std::_Exit(10);
  if (!probe.started_flag) std::_Exit(11);             // flag set after level 0
  if (!probe.main_registered_at_start) std::_Exit(12);  // threads (1) before 5
  if (probe.pipe_ignored_at_start) std::_Exit(13);     // sockets (9) after 5
  if (probe.pipe_disposition() != SIG_IGN) std::_Exit(14);
  if (registered_thread_count() != before + 1) std::_Exit(15);
  library_stop();
  if (!probe.pipe_restored_at_stop) std::_Exit(16);    // sockets stopped before 5
  if (!probe.main_registered_at_stop) std::_Exit(17);  // threads stopped after 5
  if (current_thread() != nullptr || registered_thread_count() != before) std::_Exit(18);
  if (library_started()) std::_Exit(19);
  std::_Exit(0);
}

}  // namespace

TEST(LibraryModulesDeathTest, StartAndStopByLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_module_order(), ::testing::ExitedWithCode(0), "");
}

// Enters the section twice on one thread, which the lock analysis (knowing no re-entrant
// locks) cannot follow.
void enterTwiceAndTryFromOthers() NO_THREAD_SAFETY_ANALYSIS {
  u9_critical_section cs;
  cs.enter();
  {
    u9_lock_guard again(cs);  // the same thread enters again
    bool other_got_in = true;
    std::thread other([&] { other_got_in = cs.try_enter(); });
    other.join();
    EXPECT_FALSE(other_got_in);
  }
  cs.leave();
  bool other_got_in = false;
  std::thread other([&]() NO_THREAD_SAFETY_ANALYSIS {
    other_got_in = cs.try_enter();
    if (other_got_in) cs.leave();
  });
  other.join();
  EXPECT_TRUE(other_got_in);
}

TEST(CriticalSection, IsReentrantAndExcludesOthers) { enterTwiceAndTryFromOthers(); }

TEST(Semaphore, CountsReleases) {
  u9_semaphore s;
  EXPECT_FALSE(s.wait(1));
  s.release();
  s.release();
  EXPECT_TRUE(s.wait(1));
  EXPECT_TRUE(s.wait(0));
  EXPECT_FALSE(s.wait(1));
}

TEST(Time, ArithmeticWrapsLikeTickCounts) {
  u9_time late(5);
  u9_time early(0xFFFFFFF0u);  // 21 ms before `late`, across the wrap
  EXPECT_EQ(late.minus(early), 21);
  EXPECT_TRUE(early.earlier_than(late));
  EXPECT_TRUE(late.later_than(early));
  EXPECT_TRUE(late.later_or_equal(late));
  EXPECT_TRUE(late.earlier_or_equal(late));
  early.advance(21);
  EXPECT_EQ(early.ms(), 5u);
}

TEST(Time, ClockRunsFromProgramStart) {
  uint32_t ms = client_clock_ms();
  uint64_t us = client_clock_us();
  EXPECT_LE(uint64_t(ms), us / 1000 + 1);
  u9_time t = u9_time::current();
  sleep_ms(2);
  EXPECT_GE(t.elapsed_ms(), 2u);
  EXPECT_GE(client_clock_us(), us + 2000);
}
