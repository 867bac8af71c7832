/*
 * Runs the connect-back checks. begin() queues a check under lock_ after the per-address and total
 * bounds allow it, then wakes the task. Each run() pass opens the queued checks as non-blocking
 * connects and waits on the socket set for the nearest deadline, at most 100 ms. It then ends
 * checks that became writable, failed, or passed their deadline. Their in-flight slots and counts
 * are settled under lock_, and done_ is called only after the lock is released.
 */
#include "connect_back.h"

#include <algorithm>

#include "net/pool_waker.h"
#include "u9min/threads/threads.h"

namespace {

// The longest one wait lasts, so that new checks and stops are taken up promptly even if
// a wake-up were lost.
constexpr int kMaxWaitMs = 100;

}  // namespace

ConnectBack::ConnectBack(Done done, const Limits& limits, uint32_t bind_ip)
    : done_(std::move(done)), limits_(limits), bind_ip_(bind_ip), waker_(std::make_shared<PoolWaker>()) {
  // The waker's socket sits in the set so that begin() can cut a pass's select short.
  if (waker_->ok()) set_.add(waker_->socket(), U9_READABLE);
}

ConnectBack::~ConnectBack() { stop(); }

bool ConnectBack::begin(uint32_t ip, uint16_t port) {
  {
    u9_lock_guard hold(lock_);
    uint32_t& mine = per_ip_[ip];
    if (mine >= limits_.per_address || counts_.in_flight >= limits_.total) {
      // operator[] created the entry; a refused first check must not leave a zero count behind.
      if (mine == 0) per_ip_.erase(ip);
      ++counts_.refused;
      return false;
    }
    ++mine;
    ++counts_.in_flight;
    ++counts_.started;
    Check c;
    c.ip = ip;
    c.port = port;
    // The deadline starts at begin(), so time spent queued counts against the limit.
    c.deadline_ms = client_clock_ms() + limits_.timeout_ms;
    queued_.push_back(std::move(c));
  }
  waker_->wake();
  return true;
}

void ConnectBack::wake() { waker_->wake(); }

ConnectBack::Counts ConnectBack::counts() const {
  u9_lock_guard hold(lock_);
  return counts_;
}

void ConnectBack::finishedLocked(uint32_t ip) {
  auto it = per_ip_.find(ip);
  if (it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
  --counts_.in_flight;
}

void ConnectBack::openQueued(std::vector<Check>& ended) {
  std::deque<Check> fresh;
  {
    u9_lock_guard hold(lock_);
    // Swapping out the queue lets sockets be created and connected without holding lock_.
    fresh.swap(queued_);
  }
  for (Check& c : fresh) {
    auto socket = std::make_unique<u9_socket>();
    bool started = socket->create(U9_STREAM) && (bind_ip_ == 0 || socket->bind(u9_address(bind_ip_, 0)));
    if (started) {
      socket->set_blocking(false);
      started = socket->connect(u9_address(c.ip, c.port));
    }
    if (!started) {
      // A check whose socket cannot be created, bound or connected is reported as not reached
      // during this same pass.
      ended.push_back(std::move(c));  // not reached
      continue;
    }
    c.socket = std::move(socket);
    set_.add(*c.socket, U9_WRITABLE | U9_ERROR_EVENT);
    under_way_.push_back(std::move(c));
  }
}

void ConnectBack::run() {
  std::vector<Check> ended;  // checks that failed to start: not reached
  openQueued(ended);
  int wait_ms = kMaxWaitMs;
  const uint32_t now = client_clock_ms();
  for (const Check& c : under_way_) {
    // The signed difference keeps the wait right across a clock wrap; a passed deadline gives a
    // zero wait.
    const int32_t left = int32_t(c.deadline_ms - now);
    wait_ms = std::min(wait_ms, std::max(0, left));
  }
  const int hits = set_.select(wait_ms);
  if (stopRequested()) return;
  if (hits > 0 && waker_->ok() && set_.is_set(waker_->socket(), U9_READABLE)) waker_->drain();

  struct Report {
    uint32_t ip;
    uint16_t port;
    bool reached;
  };
  std::vector<Report> reports;
  Counts delta;
  for (Check& c : ended) {
    reports.push_back({c.ip, c.port, false});
    ++delta.failed;
  }
  const uint32_t after = client_clock_ms();
  std::erase_if(under_way_, [&](Check& c) {
    const int events = set_.is_set(*c.socket, U9_WRITABLE | U9_ERROR_EVENT);
    bool finished = false;
    bool reached = false;
    if (events) {
      finished = true;
      // A writable socket counts as reached only with no error event and no pending socket error.
      reached = !(events & U9_ERROR_EVENT) && c.socket->pending_error() == 0;
      ++(reached ? delta.reached : delta.failed);
    } else if (int32_t(after - c.deadline_ms) >= 0) {
      finished = true;
      ++delta.timed_out;
    }
    if (!finished) return false;
    set_.remove(*c.socket);
    c.socket->close();
    reports.push_back({c.ip, c.port, reached});
    return true;
  });
  if (reports.empty()) return;
  {
    u9_lock_guard hold(lock_);
    for (const Report& r : reports) finishedLocked(r.ip);
    counts_.reached += delta.reached;
    counts_.failed += delta.failed;
    counts_.timed_out += delta.timed_out;
  }
  // done_ runs outside lock_, so a callback may call begin() again without deadlock.
  for (const Report& r : reports) done_(r.ip, r.port, r.reached);
}
