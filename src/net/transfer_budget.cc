/*
 * A token bucket in bytes. refill adds the limit times elapsed milliseconds, capped at burst(),
 * and spend subtracts, floored at minus burst(). budget() hands out the whole tokens. Without a
 * limit each call does nothing or answers unlimited.
 */
#include "net/transfer_budget.h"

#include <algorithm>
#include <cmath>

void TransferBudget::setLimit(float bytes_per_ms) {
  // Negative values and NaN both fail the test and become 0.
  if (!(bytes_per_ms > 0)) bytes_per_ms = 0;
  if (bytes_per_ms == limit_) return;
  bool was_limited = limited();
  limit_ = bytes_per_ms;
  // Going from unlimited to limited starts empty; a change between two limits keeps the tokens,
  // capped at the new burst.
  if (!was_limited) tokens_ = 0;  // a new limit starts from an empty allowance
  tokens_ = std::min(tokens_, burst());
}

void TransferBudget::refill(uint64_t elapsed_us) {
  if (!limited()) return;
  // Limit 10 over 2500 µs adds 25 bytes, capped at 2000 (200 ms of 10).
  tokens_ = std::min(burst(), tokens_ + double(elapsed_us) * double(limit_) / 1000.0);
}

int32_t TransferBudget::budget() const {
  if (!limited()) return kUnlimited;
  if (tokens_ < 1) return 0;
  return int32_t(std::min<double>(std::floor(tokens_), kUnlimited));
}

void TransferBudget::spend(uint64_t bytes) {
  if (!limited()) return;
  tokens_ = std::max(-burst(), tokens_ - double(bytes));
}

// Both at least one byte, so that the smallest limit still moves its bytes.
double TransferBudget::burst() const { return std::max(1.0, double(limit_) * kBurstMs); }

double TransferBudget::quantum() const {
  return std::clamp(double(limit_) * kQuantumMs, 1.0, burst());
}

bool TransferBudget::open() const { return !limited() || tokens_ >= quantum(); }

uint32_t TransferBudget::msUntilOpen() const {
  if (open()) return 0;
  // Limit 10, tokens 20, quantum 50: ceil(30 / 10) gives 3 ms.
  double ms = std::ceil((quantum() - tokens_) / double(limit_));
  return uint32_t(std::clamp(ms, 1.0, double(kBurstMs)));
}
