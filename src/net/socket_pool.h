// socketpool: a task that watches a set of connections with one socket set, decides which
// of them need service, and keeps the queue of jobs (outgoing connection attempts) for the
// worker tasks. Its subclass stsocketpool (st_socket_pool.h) runs the passes.
//
// Ownership: the pool holds a reference to every connection on its lists; a connection is
// closed only by the pool thread (when it applies the removals) or by destroyAll() after
// the pool has stopped. Other threads may keep references of their own (std::shared_ptr):
// the object then lives on, closed, until they let go.
//
// Threads: add(), remove(), queueJob(), takeJob() and wakeUp() may be called from any
// thread. The active list, the socket set and the transfer budgets belong to the pool
// thread. Each of the three lists that other threads touch has its own lock, and no two
// of them are ever held at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/job.h"
#include "net/task.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"

class Connection;
class PoolWaker;

class socketpool : public Task {
 public:
  // The budget of a direction without a rate limit (bytes per pass).
  static constexpr int32_t kNoLimit = 0x0FFFFFFF;
  // The longest the pool waits in poll when no connection has work.
  static constexpr int kMaxWaitMs = 200;

  socketpool();
  ~socketpool() override;

  // Opens the socket set and the wake-up channel, then starts the thread.
  bool start() override;

  // Puts the connection on the addition list (once); the pool thread makes it active
  // between passes. The connection count grows by 1 when it was appended.
  void add(std::shared_ptr<Connection> connection);
  // Puts the connection on the removal list (once); the pool thread takes it off the
  // active list between passes and closes it, even when it never became active.
  void remove(std::shared_ptr<Connection> connection);
  void queueJob(std::unique_ptr<Job> job);
  // The first queued job, or null.
  std::unique_ptr<Job> takeJob();
  // Worker side: waits up to `timeout_ms` for a job to be queued or for wakeWorkers().
  void waitForJob(uint32_t timeout_ms);
  void wakeWorkers();
  // The connections on, or about to be on, the active list.
  int32_t connectionCount() const { return connection_count_.load(); }
  // Closes every connection on the pool's lists and drops the queued jobs.
  // REQUIRES: the pool thread is not running.
  void destroyAll();

  // Cuts the pool's wait short. Callable from any thread.
  void wakeUp();
  // Waits in poll (one per pass, a look without waiting after a busy pass included), and
  // those with a time limit that ran to it with nothing to report. While data moves, a
  // wait ends by an event or a wake-up; one that runs out then is a stall. Readable from
  // any thread.
  uint64_t waitCount() const { return waits_.load(std::memory_order_relaxed); }
  uint64_t timedOutWaitCount() const { return timed_out_waits_.load(std::memory_order_relaxed); }
  const std::shared_ptr<PoolWaker>& waker() const { return waker_; }

  // Pool thread only: the set that the last wait filled, and the byte budgets of the
  // current pass. A connection's work reads the budgets; a connection that must not be
  // limited may raise them while it works and restore them afterwards.
  u9_socket_set& socketSet() { return *set_; }
  int32_t sendBudget() const { return send_budget_; }
  int32_t receiveBudget() const { return receive_budget_; }
  void setSendBudget(int32_t bytes) { send_budget_ = bytes; }
  void setReceiveBudget(int32_t bytes) { receive_budget_ = bytes; }

 protected:
  // What the connections wait for, after updateInterest().
  struct Interest {
    bool sending = false;    // a budgeted connection has packets to send
    bool receiving = false;  // a budgeted connection could receive
  };

  void wake() override { wakeUp(); }

  // Creates the socket set (through the connector) and joins the wake-up channel to it.
  // start() calls it; idempotent.
  bool open();
  // The longest idle wait (kMaxWaitMs). A test may lengthen it so that a lost wake-up
  // shows as a hang rather than as a short delay. REQUIRES: the pool thread is not running.
  int maxWaitMs() const { return max_wait_ms_; }
  void setMaxWaitMs(int ms) { max_wait_ms_ = ms; }
  // Takes the additions and removals of other threads into the active list.
  void applyPendingChanges();
  // Asks the socket set, for every active connection, for the events it waits for now.
  // A budgeted direction that is closed is not waited for.
  Interest updateInterest(bool send_open, bool receive_open);
  // poll on the socket set; empties the wake-up channel. Returns the number of hits.
  // After it the caller looks at all its work again before the next wait (see
  // PoolWaker::drain).
  int waitForEvents(int timeout_ms);
  // Serves every ready connection once, in order, spending the budgets; then rotates the
  // active list. Returns idle: true when no connection was served.
  bool servicePass();
  // Bytes that the budgeted connections moved in the last service pass, headers that no
  // budget stops included: what the pass spent of the allowances.
  uint64_t passSent() const { return pass_sent_; }
  uint64_t passReceived() const { return pass_received_; }
  const std::vector<std::shared_ptr<Connection>>& activeList() const { return active_; }

 private:
  std::shared_ptr<PoolWaker> waker_;
  std::unique_ptr<u9_socket_set> set_;  // pool thread; made by open()

  u9_mutex addition_lock_;
  std::vector<std::shared_ptr<Connection>> addition_ GUARDED_BY(addition_lock_);
  u9_mutex removal_lock_;
  std::vector<std::shared_ptr<Connection>> removal_ GUARDED_BY(removal_lock_);
  u9_mutex job_lock_;
  std::condition_variable_any job_queued_;                 // signalled with job_lock_
  std::deque<std::unique_ptr<Job>> jobs_ GUARDED_BY(job_lock_);
  uint64_t worker_wakeups_ GUARDED_BY(job_lock_) = 0;

  std::atomic<int32_t> connection_count_{0};
  std::atomic<uint64_t> waits_{0};            // written by the pool thread only
  std::atomic<uint64_t> timed_out_waits_{0};  // written by the pool thread only
  int max_wait_ms_ = kMaxWaitMs;

  // Pool thread only.
  std::vector<std::shared_ptr<Connection>> active_;
  int32_t send_budget_ = kNoLimit;
  int32_t receive_budget_ = kNoLimit;
  uint64_t pass_sent_ = 0;
  uint64_t pass_received_ = 0;
};
