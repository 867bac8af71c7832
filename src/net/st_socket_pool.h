// stsocketpool: the client's socket pool. It runs every connection's work on its own
// thread and shares out the upload and download bandwidth that the rate limits allow.
//
// A pass: take in the additions and removals of other threads; refill the two byte
// budgets from the time since the last pass; wait in poll on every socket and the
// wake-up channel (not at all after a busy pass, up to kMaxWaitMs when no connection has
// work, and only until the allowance is back when a limited direction ran dry); then serve
// each ready connection once, in order, spending the budgets, and rotate the active list.
// Every kRateStatisticsPeriodMs of pool time the rate-statistics hook runs.
//
// Threads: configure (setRateLimits, setRateStatisticsUpdate) before start(); the rest as
// socketpool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "net/rate_limits.h"
#include "net/socket_pool.h"
#include "net/transfer_budget.h"

class stsocketpool : public socketpool {
 public:
  static constexpr uint32_t kRateStatisticsPeriodMs = 4000;
  // Microseconds on a steady clock; the client clock unless a test drives its own.
  using Clock = std::function<uint64_t()>;

  explicit stsocketpool(Clock clock = nullptr);
  ~stsocketpool() override;

  // Restarts the stopwatch and the statistics, then starts as socketpool does.
  bool start() override;

  // REQUIRES: the pool thread is not running. Null limits mean no limit.
  void setRateLimits(std::shared_ptr<const RateLimits> limits);
  // REQUIRES: the pool thread is not running. Called on the pool thread.
  void setRateStatisticsUpdate(std::function<void()> update);

 protected:
  // One pass; a library error is caught and logged, and the next pass starts as usual.
  void run() override;
  // One pass without the catch, for the loop and for tests that drive passes themselves.
  void pass();

 private:
  // Adds the time since the last reading to the budgets and the statistics.
  void takeElapsed();

  Clock clock_;
  std::shared_ptr<const RateLimits> limits_;
  std::function<void()> statistics_update_;
  // Pool thread only.
  TransferBudget upload_;
  TransferBudget download_;
  uint64_t last_us_ = 0;        // the stopwatch: clock reading of the last refill
  uint64_t statistics_us_ = 0;  // pool time since the last statistics update
  bool busy_ = false;           // the last pass served a connection within its budgets
};
