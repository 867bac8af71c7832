// Job: a unit of slow work (an outgoing connection attempt) that a socket pool queues for
// its worker tasks, so that the pool's own thread never blocks on it.
#pragma once

class socketpool;

class Job {
 public:
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  virtual ~Job() = default;

  // Runs on a worker task's thread. A library error raised here is caught by the worker.
  virtual void run(socketpool& pool) = 0;
};
