/*
 * Holds three cross-thread lists (additions, removals, jobs), each under its own lock, plus
 * pool-thread state: the active list, the socket set and the byte budgets. Other threads append to
 * the addition or removal list and wake the pool. The pool thread swaps those lists out in
 * applyPendingChanges. Then updateInterest sets each connection's registration, waitForEvents
 * polls, and servicePass runs the ready connections. Workers block in waitForJob until queueJob or
 * wakeWorkers signals the condition variable.
 */
#include "net/socket_pool.h"

#include <algorithm>

#include "net/connection.h"
#include "net/pool_waker.h"
#include "proxy/connector.h"
#include "u9min/threads/error.h"

socketpool::socketpool() : waker_(std::make_shared<PoolWaker>()) {}

socketpool::~socketpool() {
  // stop() comes first so the thread has ended before destroyAll, which requires that, closes the
  // connections.
  stop();
  destroyAll();
}

bool socketpool::open() {
  if (set_) return true;
  set_ = Connector::makeSocketSet();
  if (!set_) return false;
  // A refused channel is left out of the set; wake-ups then do nothing and only the wait's time
  // limit ends a wait.
  if (waker_->ok()) set_->add(waker_->socket(), U9_READABLE);
  return true;
}

bool socketpool::start() {
  if (!open()) return false;
  return Task::start();
}

void socketpool::add(std::shared_ptr<Connection> connection) {
  if (!connection) return;
  {
    u9_lock_guard hold(addition_lock_);
    // A connection already waiting for addition is ignored and not counted again; one already
    // active is still appended and counted, and applyPendingChanges takes that count back.
    if (std::find(addition_.begin(), addition_.end(), connection) != addition_.end()) return;
    addition_.push_back(std::move(connection));
    ++connection_count_;
  }
  wakeUp();
}

void socketpool::remove(std::shared_ptr<Connection> connection) {
  if (!connection) return;
  {
    u9_lock_guard hold(removal_lock_);
    if (std::find(removal_.begin(), removal_.end(), connection) != removal_.end()) return;
    removal_.push_back(std::move(connection));
  }
  wakeUp();
}

void socketpool::queueJob(std::unique_ptr<Job> job) {
  if (!job) return;
  {
    u9_lock_guard hold(job_lock_);
    jobs_.push_back(std::move(job));
  }
  job_queued_.notify_one();
}

std::unique_ptr<Job> socketpool::takeJob() {
  u9_lock_guard hold(job_lock_);
  if (jobs_.empty()) return nullptr;
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void socketpool::waitForJob(uint32_t timeout_ms) {
  u9_unique_lock hold(job_lock_);
  uint64_t wakeups = worker_wakeups_;
  // The wake-up counter is sampled under the lock before waiting, so a wakeWorkers() during the
  // wait ends it even with no job queued; the predicate also absorbs spurious wake-ups.
  job_queued_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                       [&]() REQUIRES(job_lock_) { return !jobs_.empty() || worker_wakeups_ != wakeups; });
}

void socketpool::wakeWorkers() {
  {
    u9_lock_guard hold(job_lock_);
    // Incremented under the lock, so a waiter cannot test its predicate between the increment and
    // the notify and miss it.
    ++worker_wakeups_;
  }
  job_queued_.notify_all();
}

void socketpool::wakeUp() { waker_->wake(); }

void socketpool::destroyAll() {
  std::vector<std::shared_ptr<Connection>> doomed;
  // Taken without a lock: only the pool thread touches the active list, and that thread is not
  // running here.
  doomed.swap(active_);
  {
    u9_lock_guard hold(addition_lock_);
    doomed.insert(doomed.end(), addition_.begin(), addition_.end());
    addition_.clear();
  }
  {
    u9_lock_guard hold(removal_lock_);
    doomed.insert(doomed.end(), removal_.begin(), removal_.end());
    removal_.clear();
  }
  connection_count_ = 0;
  // close() runs only after both list locks are released.
  for (const std::shared_ptr<Connection>& connection : doomed) connection->close();
  std::deque<std::unique_ptr<Job>> jobs;
  {
    u9_lock_guard hold(job_lock_);
    jobs.swap(jobs_);
  }
  // Jobs are destroyed outside the lock: a job's end may touch its connection's owner.
  jobs.clear();
}

void socketpool::applyPendingChanges() {
  std::vector<std::shared_ptr<Connection>> added;
  {
    u9_lock_guard hold(addition_lock_);
    // Swapped out under the lock so attachPool and registration run without holding it; a
    // connection added meanwhile waits for the next call.
    added.swap(addition_);
  }
  for (std::shared_ptr<Connection>& connection : added) {
    if (std::find(active_.begin(), active_.end(), connection) != active_.end()) {
      --connection_count_;
      log_printf("ERROR: connection already on list\n");
      continue;
    }
    connection->attachPool(*this);
    if (set_) connection->registerWith(*set_);
    active_.push_back(std::move(connection));
  }

  std::vector<std::shared_ptr<Connection>> removed;
  {
    u9_lock_guard hold(removal_lock_);
    removed.swap(removal_);
  }
  // Additions were applied first, so an add and a remove in the same interval leave the connection
  // off the list and closed; one never made active is closed anyway, with the count untouched.
  for (const std::shared_ptr<Connection>& connection : removed) {
    auto at = std::find(active_.begin(), active_.end(), connection);
    if (at != active_.end()) {
      active_.erase(at);
      --connection_count_;
    }
    connection->close();
  }
}

socketpool::Interest socketpool::updateInterest(bool send_open, bool receive_open) {
  Interest interest;
  for (const std::shared_ptr<Connection>& connection : active_) {
    int events = connection->wantedEvents();
    // Interest is recorded before the masking, so the caller learns that a closed direction still
    // has work and can time its wait; connections outside the budgets keep every event they ask
    // for.
    if (connection->usesBudgets()) {
      if (events & U9_WRITABLE) interest.sending = true;
      if (events & U9_READABLE) interest.receiving = true;
      if (!send_open) events &= ~U9_WRITABLE;
      if (!receive_open) events &= ~U9_READABLE;
    }
    if (set_) connection->updateRegistration(*set_, events);
  }
  return interest;
}

int socketpool::waitForEvents(int timeout_ms) {
  if (!set_) return 0;
  int hits = set_->select(timeout_ms);
  waits_.fetch_add(1, std::memory_order_relaxed);
  // A zero-timeout look that finds nothing is not counted as a time-out.
  if (hits == 0 && timeout_ms != 0) timed_out_waits_.fetch_add(1, std::memory_order_relaxed);
  // The waker's own readiness counts in hits, so a wait ended only by wakeUp() still returns more
  // than 0 and leads to a service pass.
  if (hits > 0 && set_->is_set(waker_->socket(), U9_READABLE)) waker_->drain();
  return hits;
}

bool socketpool::servicePass() {
  bool idle = true;
  pass_sent_ = 0;
  pass_received_ = 0;
  for (size_t i = 0; i < active_.size(); ++i) {
    Connection& connection = *active_[i];
    if (!connection.isReady()) continue;
    uint32_t sent_before = connection.bytesSent();
    uint32_t received_before = connection.bytesReceived();
    connection.doTask(*this);
    // A connection that reset its counters while it worked spent nothing.
    uint32_t sent_after = connection.bytesSent();
    uint32_t received_after = connection.bytesReceived();
    uint32_t sent = sent_after >= sent_before ? sent_after - sent_before : 0;
    uint32_t received = received_after >= received_before ? received_after - received_before : 0;
    // A connection outside the budgets (a controller, a door, the datagram socket) spends
    // nothing of them, in this pass or in the allowance carried to the next.
    if (connection.usesBudgets()) {
      pass_sent_ += sent;
      pass_received_ += received;
      // Computed in 64 bits and floored at 0, so header overspend cannot go negative: budget 100,
      // sent 150 leaves 0 for the connections served later in this pass.
      send_budget_ = int32_t(std::max<int64_t>(0, int64_t(send_budget_) - sent));
      receive_budget_ = int32_t(std::max<int64_t>(0, int64_t(receive_budget_) - received));
    }
    // Any ready connection makes the pass non-idle, budgeted or not and whether or not it moved
    // bytes.
    idle = false;
  }
  // Rotating by one puts a different connection first each pass, so the fresh budget does not
  // always go to the same one: A,B,C becomes B,C,A.
  if (!active_.empty()) std::rotate(active_.begin(), active_.begin() + 1, active_.end());
  return idle;
}
