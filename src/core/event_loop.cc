/*
 * Runs the event queue: post() adds an event under the lock and wakes the waiter, and each run()
 * on the loop thread takes one event and calls its handler outside the lock. It then runs the
 * periodic hooks if they are due, and pauses. An exception derived from std::exception in a
 * handler or a hook is logged and does not end the loop.
 */
#include "core/event_loop.h"

#include <exception>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

EventLoop::EventLoop() : clock_(client_clock_ms) {}

EventLoop::~EventLoop() { stop(); }

size_t EventLoop::discardPending() {
  std::deque<Event> dropped;
  {
    u9_lock_guard hold(queue_lock_);
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a held object's destructor may post.
  return dropped.size();
}

bool EventLoop::start() {
  // Only a start from Stopped resets the hooks' reference time.
  if (state() == Stopped) last_tick_ms_ = clock_();
  return Task::start();
}

void EventLoop::setHandler(EventCode code, Handler handler) {
  if (!handlers_.emplace(code, std::move(handler)).second) {
    U9_ERROR("second handler for event %u", unsigned(code));
  }
}

void EventLoop::addIdleHook(IdleHook hook) { idle_hooks_.push_back(std::move(hook)); }

// An empty clock falls back to the client clock.
void EventLoop::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(client_clock_ms); }

void EventLoop::post(EventCode code, EventArgument argument, bool urgent) {
  {
    u9_lock_guard hold(queue_lock_);
    if (urgent)
      queue_.push_front(Event{code, std::move(argument)});
    else
      queue_.push_back(Event{code, std::move(argument)});
    // Counted so that a waiting pause() sees a post even when the queue is empty again by the time
    // it checks.
    ++posts_;
  }
  queue_changed_.notify_all();
}

size_t EventLoop::pending() const {
  u9_lock_guard hold(queue_lock_);
  return queue_.size();
}

uint64_t EventLoop::posted() const {
  u9_lock_guard hold(queue_lock_);
  return posts_;
}

bool EventLoop::Process() {
  Event event;
  {
    u9_lock_guard hold(queue_lock_);
    if (queue_.empty()) return false;
    event = std::move(queue_.front());
    queue_.pop_front();
  }
  auto handler = handlers_.find(event.code);
  if (handler == handlers_.end() || !handler->second) {
    log_printf("ERROR: Unknown message in Process\n");
    return true;
  }
  try {
    handler->second(event.argument);
  } catch (const std::exception&) {
    log_printf("*** Exception in Task\n");
  }
  return true;
}

void EventLoop::run() {
  const bool ran = Process();
  const uint32_t now = clock_();
  // An idle pass always ticks; a busy one once the period is up, so that a long queue
  // holds them back by the period and one event at most. The difference wraps with the
  // clock.
  if (!ran || now - last_tick_ms_ >= kTickPeriodMs) runHooks(now);
  if (ran) {
    pause(kEventPauseMs, false);
  } else {
    pause(idle_wait_ms_, true);
  }
}

void EventLoop::runHooks(uint32_t now_ms) {
  const uint32_t elapsed = now_ms - last_tick_ms_;
  last_tick_ms_ = now_ms;
  for (const IdleHook& hook : idle_hooks_) {
    try {
      hook(elapsed);
    } catch (const std::exception&) {
      log_printf("*** Exception in Task\n");
    }
  }
}

void EventLoop::pause(uint32_t ms, bool for_post) {
  u9_unique_lock hold(queue_lock_);
  // Read under the lock before the wait, so a post made during the wait changes posts_ and ends
  // it.
  uint64_t posts = posts_;
  const bool ended = queue_changed_.wait_for(hold, std::chrono::milliseconds(ms), [&]() REQUIRES(queue_lock_) {
    // A pause after an event is ended early only by a stop, while an idle wait is also ended by a
    // post.
    return state() != Running || (for_post && (posts_ != posts || !queue_.empty()));
  });
  // Only the idle waits are counted.
  if (!ended && for_post) timed_out_waits_.fetch_add(1, std::memory_order_relaxed);
}

void EventLoop::wake() {
  {
    // Taking the lock orders the state change before the waiter's next check.
    u9_lock_guard hold(queue_lock_);
  }
  queue_changed_.notify_all();
}
