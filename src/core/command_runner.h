// CommandRunner: the thread where command lines run. The console hands it each line it
// reads and waits for it; the remote-control door posts its controller's lines to it and
// sends their output back when they are done. A command line may block for a while (a
// host-name look-up, a walk of a directory tree, hashing a collection), so lines run
// neither on the socket pool's thread, which serves every connection, nor on the
// EventLoop, which must keep ticking; and they run one at a time, in the order they came.
//
// Owned by the Client: started by start() before the remote-control door opens, stopped
// first by stop(). A job that runs when the runner is told to stop is finished; the jobs
// still waiting are dropped (a waiting runAndWait() then returns false).
//
// Threads: post() and runAndWait() from any thread; jobs on the runner's thread. queue_lock_
// guards the queue; jobs run without it, so a job may post further jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "net/task.h"
#include "u9min/threads/threads.h"

class CommandRunner : public Task {
 public:
  using Job = std::function<void()>;

  CommandRunner() = default;
  ~CommandRunner() override;

  // Starts the thread and takes jobs from now on.
  bool start() override;
  // Takes no more jobs, ends the thread once the job in progress has returned, and drops
  // the jobs still waiting. REQUIRES: not called from a job.
  void shutdown() EXCLUDES(queue_lock_);

  // Queues `job` behind the others. False, and the job dropped, while the runner is not
  // running.
  bool post(Job job) EXCLUDES(queue_lock_);
  // Runs `job` on the runner and returns when it is done: true when it ran, false when the
  // runner was not running or was stopped before it came to the job. Run from a job, it
  // runs the job at once, on the same thread (a job cannot wait for a later one).
  bool runAndWait(Job job) EXCLUDES(queue_lock_);

  // Jobs waiting (the one in progress not counted).
  size_t pending() const EXCLUDES(queue_lock_);
  // True on the runner's own thread, while it runs.
  bool onRunnerThread() const EXCLUDES(queue_lock_);

 protected:
  void run() override;
  void wake() override;

 private:
  mutable u9_mutex queue_lock_;
  std::condition_variable_any queue_changed_;  // with queue_lock_: a job came, or stop
  std::deque<Job> queue_ GUARDED_BY(queue_lock_);
  bool accepting_ GUARDED_BY(queue_lock_) = false;
  std::thread::id runner_ GUARDED_BY(queue_lock_);  // the thread running jobs, while one does
};
