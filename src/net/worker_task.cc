/*
 * Each run() call does one unit of work: it runs a job taken from the pool, or waits up to
 * kIdleWaitMs for one.
 */
#include "net/worker_task.h"

#include <exception>
#include <memory>

#include "net/socket_pool.h"
#include "u9min/threads/error.h"

void WorkerTask::run() {
  try {
    std::unique_ptr<Job> job = pool_.takeJob();
    if (job)
      job->run(pool_);
    else
      pool_.waitForJob(kIdleWaitMs);
  } catch (const std::exception&) {
    log_printf("*** Exception in Task\n");
  }
}

void WorkerTask::wake() { pool_.wakeWorkers(); }
