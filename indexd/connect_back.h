// ConnectBack: the connect-back checks of logins. Each check is a non-blocking connect to
// the client's own address and port; all checks under way are watched together on one
// thread, so a port that never answers holds up only its own login, and only for the
// time limit. Checks in flight are bounded per source address and in total: a check
// beyond either bound is not started (the login then counts as not reachable).
//
// Lifetime: start() once, stop() once (the destructor stops too); checks still under way
// at stop() end without a report.
//
// Threads: begin() from any thread; the checks run and `done` is called on the task's own
// thread, never under lock_.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/task.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"

class PoolWaker;

class ConnectBack : public Task {
 public:
  struct Limits {
    uint32_t timeout_ms = 5000;
    uint32_t per_address = 4;
    uint32_t total = 1024;
  };
  struct Counts {
    uint64_t started = 0;
    uint64_t reached = 0;
    uint64_t failed = 0;     // refused or broken
    uint64_t timed_out = 0;
    uint64_t refused = 0;    // not started: over a bound in flight
    uint64_t in_flight = 0;
  };
  // Told the end of each check: the client's address and port, and whether it answered.
  using Done = std::function<void(uint32_t ip, uint16_t port, bool reached)>;

  // Checks connect from `bind_ip` (network order; 0: any address).
  ConnectBack(Done done, const Limits& limits, uint32_t bind_ip);
  ~ConnectBack() override;

  // Starts a check of (ip, port). False, with nothing started and no report to come,
  // when the address or the whole set already has its bound of checks in flight.
  bool begin(uint32_t ip, uint16_t port);
  Counts counts() const;

 protected:
  void run() override;
  void wake() override;

 private:
  struct Check {
    uint32_t ip = 0;
    uint16_t port = 0;
    uint32_t deadline_ms = 0;
    std::unique_ptr<u9_socket> socket;
  };
  // Task thread: opens the sockets of the checks begun since the last pass.
  void openQueued(std::vector<Check>& ended);
  // One check of `ip` fewer in flight.
  void finishedLocked(uint32_t ip) REQUIRES(lock_);

  const Done done_;
  const Limits limits_;
  const uint32_t bind_ip_;
  std::shared_ptr<PoolWaker> waker_;
  u9_socket_set set_;                  // task thread
  std::vector<Check> under_way_;       // task thread

  mutable u9_mutex lock_;
  std::deque<Check> queued_ GUARDED_BY(lock_);  // begun, not opened
  std::unordered_map<uint32_t, uint32_t> per_ip_ GUARDED_BY(lock_);  // in flight per ip
  Counts counts_ GUARDED_BY(lock_);
};
