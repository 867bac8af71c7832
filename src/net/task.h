// Task: an object that owns one library thread and calls run() over and over until it is
// told to stop. Every long-lived worker of the client (the socket pool, the worker tasks
// that make outgoing connections, the event loop, the download manager, the hasher) is one.
//
// Threads: start(), stop() and setPriority() are called by the owner (any thread but the
// task's own for stop()); run(), onFinished() run on the task's thread; wake() may run on
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "u9min/threads/threads.h"

class Task {
 public:
  // The stack every network task asks for. The thread library raises it to what the
  // platform's name look-up and sanitizer frames need.
  static constexpr uint32_t kStackBytes = 51200;
  // The priority level (0 highest .. 4 idle) given to every network task.
  static constexpr int kNetworkPriority = 3;

  enum State : int32_t { Running = 0, StopRequested = 1, Stopped = 2 };

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // REQUIRES: the task is stopped. A concrete task calls stop() in its own destructor,
  // while its run() can still be called safely; this destructor only joins the thread.
  virtual ~Task();

  // Starts the thread when the task is stopped; does nothing while it runs. A task that
  // stopped may be started again on a new thread. False when the OS refused the thread.
  virtual bool start();
  // Asks the loop to end after its current pass, wakes it, and waits until the thread has
  // ended. Returns at once on a task that is not running. Called from the task's own
  // thread it only asks (a thread cannot wait for itself).
  void stop();
  // Sets the thread's priority level; logs "Couldn't set priority?\n" when refused.
  bool setPriority(int level);

  State state() const { return State(state_.load()); }
  bool stopRequested() const { return stop_flag_.load(); }

 protected:
  // One pass of the task's work. Called while the state is Running.
  virtual void run() = 0;
  // Called on the task's thread when the loop ended without a stop() (see finish()).
  virtual void onFinished() {}
  // Cuts short whatever the thread waits on so that a stop is seen within a pass.
  // Called by stop() after the stop flag is set; may run on any thread.
  virtual void wake() {}
  // Ends the loop from inside run() without a stop request: onFinished() follows.
  void finish();

 private:
  static void entry(void* argument);
  void loop();
  void joinLocked() REQUIRES(control_);

  u9_mutex control_;                 // serialises start/stop/destruction by owners
  u9_thread_handle thread_ GUARDED_BY(control_) = nullptr;  // null until started
  std::atomic<int32_t> state_{Stopped};
  std::atomic<bool> stop_flag_{false};  // set by stop(): the owner ended the task
};
