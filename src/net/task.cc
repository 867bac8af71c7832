#include "net/task.h"

#include "u9min/threads/error.h"

Task::~Task() {
  u9_lock_guard hold(control_);
  int32_t running = Running;
  if (state_.compare_exchange_strong(running, StopRequested)) stop_flag_ = true;
  joinLocked();
}

bool Task::start() {
  u9_lock_guard hold(control_);
  if (state_.load() != Stopped) return true;
  joinLocked();  // a thread that ended by itself is still to be released
  stop_flag_ = false;
  state_ = Running;
  thread_ = start_thread(&Task::entry, kStackBytes, this);
  if (!thread_) {
    state_ = Stopped;
    return false;
  }
  return true;
}

void Task::stop() {
  u9_lock_guard hold(control_);
  int32_t running = Running;
  if (state_.compare_exchange_strong(running, StopRequested)) {
    stop_flag_ = true;
    wake();
  }
  joinLocked();
}

void Task::joinLocked() {
  if (!thread_) return;
  if (thread_ == current_thread()) return;  // the loop ends after this pass
  u9_join_thread(thread_);
  thread_ = nullptr;
}

bool Task::setPriority(int level) {
  u9_thread_handle thread;
  {
    u9_lock_guard hold(control_);
    thread = thread_;
  }
  if (thread && set_thread_priority(thread, level)) return true;
  log_printf("Couldn't set priority?\n");
  return false;
}

void Task::finish() {
  int32_t running = Running;
  state_.compare_exchange_strong(running, StopRequested);
}

void Task::entry(void* argument) { static_cast<Task*>(argument)->loop(); }

void Task::loop() {
  while (state_.load() == Running) run();
  // onFinished runs before the state says Stopped, so that an owner who sees Stopped may
  // destroy the task.
  if (!stop_flag_.load()) onFinished();
  state_ = Stopped;
}
