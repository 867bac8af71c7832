// WorkerTask: a task that runs the jobs its socket pool queues (outgoing connection
// attempts), so that a slow connect never stalls the pool thread. The client runs one.
//
// Threads: its own; the pool's job queue is the only state it shares.
#pragma once

#include <cstdint>

#include "net/task.h"

class socketpool;

class WorkerTask : public Task {
 public:
  // How long an idle worker waits for a job before it looks again.
  static constexpr uint32_t kIdleWaitMs = 100;

  explicit WorkerTask(socketpool& pool) : pool_(pool) {}
  ~WorkerTask() override { stop(); }

  socketpool& pool() const { return pool_; }

 protected:
  // Runs the first queued job, or waits for one. A library error raised by the job is
  // logged as "*** Exception in Task\n".
  void run() override;
  void wake() override;

 private:
  socketpool& pool_;
};
