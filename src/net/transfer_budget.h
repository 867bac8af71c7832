// TransferBudget: the byte allowance of one direction (upload or download) for a pass of
// the socket pool. The allowance grows by the elapsed time times the rate limit, measured
// in microseconds so that a limit holds however often the pool passes; a fraction of a
// byte is carried to the next pass, and so is a little unspent or overspent allowance, up
// to the allowance of kBurstMs (a pool that was idle may then send one burst of that size).
//
// Not thread-safe: owned by the pool thread.
#pragma once

#include <cstdint>

class TransferBudget {
 public:
  // The budget of a pass without a limit.
  static constexpr int32_t kUnlimited = 0x0FFFFFFF;
  // Allowance that a direction holds at most, in milliseconds of its limit.
  static constexpr uint32_t kBurstMs = 200;
  // A direction that ran dry waits until it has this many milliseconds of its limit
  // again, so that a limited transfer moves in pieces of a useful size.
  static constexpr uint32_t kQuantumMs = 5;

  // bytes_per_ms: the limit in KB/s (1 KB/s = 1 byte per ms); 0 or less means no limit.
  void setLimit(float bytes_per_ms);
  float limit() const { return limit_; }
  bool limited() const { return limit_ > 0; }

  // Adds the allowance of `elapsed_us`.
  void refill(uint64_t elapsed_us);
  // The whole bytes that this pass may move: kUnlimited without a limit.
  int32_t budget() const;
  // Takes the bytes that a pass moved (headers, which no budget stops, included).
  void spend(uint64_t bytes);
  // True without a limit, or when at least a quantum is available.
  bool open() const;
  // Milliseconds until open() becomes true (0 when it is), at least 1 otherwise.
  uint32_t msUntilOpen() const;

 private:
  double burst() const;
  double quantum() const;

  float limit_ = 0;
  double tokens_ = 0;  // bytes; may dip below 0 by what headers overspent
};
