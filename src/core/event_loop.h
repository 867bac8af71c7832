// EventLoop: the worker that runs the client's posted actions one after the other on its
// own thread, and between them the periodic work. Connect, disconnect, searches, download
// and share changes are posted here as numbered events from any thread, so that they are
// serialised without further locking between them.
//
// Each subsystem registers the handlers of its event codes and its periodic hooks before
// the loop starts. A pass runs the first queued event, then pauses kEventPauseMs; when the
// queue is empty it is an idle pass instead, and the loop then waits up to kIdleWaitMs (a
// post ends the wait at once). The periodic hooks (the upload pool's tick, the server
// list's probes, auto-connect) run at every idle pass and, while events keep the queue
// busy, after an event once kTickPeriodMs have passed since they last ran: a burst of
// events holds them back past their period by the event in progress at most. They run in
// the order registered, each given the milliseconds since the hooks last ran, so the times
// they are given add up to the time that passed.
//
// Threads: post() from any thread; handlers and hooks on the loop's thread, without the
// queue's lock, so a handler may post further events. Register before start().
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/event_codes.h"
#include "net/task.h"
#include "u9min/threads/threads.h"

// The argument of an event: nothing, or one value of any movable type that the handler
// takes over (an address, a path, an owned or shared object).
class EventArgument {
 public:
  EventArgument() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, EventArgument>>>
  EventArgument(T&& value)  // NOLINT: any value converts to an argument
      : held_(std::make_unique<Held<std::decay_t<T>>>(std::forward<T>(value))) {}

  bool empty() const { return !held_; }
  // The value when it is a T, else null.
  template <class T>
  T* get() {
    auto* held = dynamic_cast<Held<T>*>(held_.get());
    return held ? &held->value : nullptr;
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Held : Base {
    explicit Held(T&& v) : value(std::move(v)) {}
    explicit Held(const T& v) : value(v) {}
    T value;
  };
  std::unique_ptr<Base> held_;
};

class EventLoop : public Task {
 public:
  static constexpr uint32_t kEventPauseMs = 10;
  static constexpr uint32_t kIdleWaitMs = 300;
  // The longest the periodic hooks wait while events keep coming: the period at which an
  // idle loop runs them.
  static constexpr uint32_t kTickPeriodMs = kIdleWaitMs;

  using Handler = std::function<void(EventArgument& argument)>;
  using IdleHook = std::function<void(uint32_t elapsed_ms)>;
  // Milliseconds on a clock that wraps like the client clock.
  using Clock = std::function<uint32_t()>;

  EventLoop();
  ~EventLoop() override;

  // Starts the thread; the hooks' first elapsed time is measured from here.
  bool start() override;

  // REQUIRES: the loop is not running. Each code has one handler: a second registration
  // for a code is a programming error, refused with the library error "second handler for
  // event %u" (the first handler stays).
  void setHandler(EventCode code, Handler handler);
  // REQUIRES: the loop is not running. A periodic hook (see the header comment).
  void addIdleHook(IdleHook hook);
  // REQUIRES: the loop is not running. The clock the hooks' times are read from: the client
  // clock unless a test drives its own.
  void setClock(Clock clock);

  // REQUIRES: the loop is not running. The longest idle wait (kIdleWaitMs): a test may
  // lengthen it, so that a post or a stop that failed to end the wait shows as a hang and
  // in timedOutWaits(), not as a delay that cannot be told from scheduling noise.
  void setIdleWaitMs(uint32_t ms) { idle_wait_ms_ = ms; }
  // Idle waits that ran their whole time (nothing ended them early).
  uint64_t timedOutWaits() const { return timed_out_waits_.load(std::memory_order_relaxed); }

  // Appends the event, or puts it first when `urgent`. Callable from any thread.
  void post(EventCode code, EventArgument argument = {}, bool urgent = false);
  // Runs the first queued event, if any, and destroys it; true when one was run. A code
  // without a handler logs "ERROR: Unknown message in Process\n".
  bool Process();
  // Events waiting.
  size_t pending() const;
  // Destroys every waiting event unrun (at shut-down, after stop(), so that what they hold,
  // downloads and connections, goes before the objects that own those); the number dropped.
  size_t discardPending();
  // Events posted since the loop was made.
  uint64_t posted() const;

 protected:
  void run() override;
  void wake() override;

 private:
  struct Event {
    EventCode code = EventCode::kLoad;
    EventArgument argument;
  };

  // Waits up to `ms`, ended early by stop() and, when `for_post`, by a post.
  void pause(uint32_t ms, bool for_post);
  // Runs the periodic hooks with the time since they last ran.
  void runHooks(uint32_t now_ms);

  std::unordered_map<EventCode, Handler> handlers_;  // fixed while the loop runs
  std::vector<IdleHook> idle_hooks_;                // fixed while the loop runs
  Clock clock_;                                      // fixed while the loop runs
  uint32_t idle_wait_ms_ = kIdleWaitMs;              // fixed while the loop runs
  std::atomic<uint64_t> timed_out_waits_{0};

  mutable u9_mutex queue_lock_;
  std::condition_variable_any queue_changed_;  // signalled with queue_lock_: post or stop
  std::deque<Event> queue_ GUARDED_BY(queue_lock_);
  uint64_t posts_ GUARDED_BY(queue_lock_) = 0;  // counts posts

  uint32_t last_tick_ms_ = 0;  // loop thread: clock_ when the hooks last ran (or the start)
};
