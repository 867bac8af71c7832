/*
 * Each run() is one pass. It applies list changes, refills both budgets, picks the poll time
 * limit, waits, refills again for the waiting time, serves ready connections with the new budgets,
 * then applies changes once more. busy_ carries from one pass to the next and turns the following
 * wait into a zero-timeout look.
 */
#include "net/st_socket_pool.h"

#include <algorithm>

#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

stsocketpool::stsocketpool(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(client_clock_us)), last_us_(clock_()) {}

stsocketpool::~stsocketpool() { stop(); }

bool stsocketpool::start() {
  // Reset only from Stopped, so time spent stopped is not credited to the budgets; start() on a
  // running pool changes nothing here.
  if (state() == Stopped) {
    last_us_ = clock_();
    statistics_us_ = 0;
    busy_ = false;
  }
  return socketpool::start();
}

void stsocketpool::setRateLimits(std::shared_ptr<const RateLimits> limits) {
  limits_ = std::move(limits);
}

void stsocketpool::setRateStatisticsUpdate(std::function<void()> update) {
  statistics_update_ = std::move(update);
}

void stsocketpool::run() {
  try {
    pass();
  } catch (const std::exception&) {
    log_printf("*** Exception in stsocketpool::run()\n");
  }
}

void stsocketpool::takeElapsed() {
  uint64_t now = clock_();
  // A clock reading that goes backwards adds no time.
  uint64_t elapsed_us = now > last_us_ ? now - last_us_ : 0;
  last_us_ = now;
  upload_.setLimit(limits_ ? limits_->uploadLimit() : 0);
  download_.setLimit(limits_ ? limits_->downloadLimit() : 0);
  upload_.refill(elapsed_us);
  download_.refill(elapsed_us);
  statistics_us_ += elapsed_us;
  // The period passes only once more than 4,000,000 µs have built up; the surplus is dropped, not
  // carried.
  if (statistics_us_ > uint64_t(kRateStatisticsPeriodMs) * 1000) {
    statistics_us_ = 0;
    if (statistics_update_) statistics_update_();
  }
}

void stsocketpool::pass() {
  if (!open()) return;
  applyPendingChanges();
  takeElapsed();
  bool send_open = upload_.open();
  bool receive_open = download_.open();
  Interest interest = updateInterest(send_open, receive_open);
  int timeout_ms = maxWaitMs();
  if (busy_) {
    timeout_ms = 0;
  } else {
    // A direction that ran dry is not waited for; wake up when its allowance is back.
    if (!send_open && interest.sending)
      timeout_ms = std::min<int>(timeout_ms, int(upload_.msUntilOpen()));
    if (!receive_open && interest.receiving)
      timeout_ms = std::min<int>(timeout_ms, int(download_.msUntilOpen()));
  }
  int hits = waitForEvents(timeout_ms);
  // Credits the time spent in poll before the budgets are handed to the connections.
  takeElapsed();
  busy_ = false;
  if (hits > 0) {
    setSendBudget(upload_.budget());
    setReceiveBudget(download_.budget());
    bool idle = servicePass();
    upload_.spend(passSent());
    download_.spend(passReceived());
    // An exhausted budget makes the next wait a normal one, so the pool waits for allowance
    // instead of spinning with zero timeouts.
    if (sendBudget() == 0 || receiveBudget() == 0) idle = true;
    busy_ = !idle;
  }
  applyPendingChanges();
}
