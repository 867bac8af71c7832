// LoginThrottle: how long a controller's address waits before its next login attempt is
// looked at. Each failed login from an address doubles its wait (kFirstWait, then twice
// that, up to kLongestWait); an attempt that arrives before the address's release time is
// not compared until then (the door holds it), so guessing costs the guesser time. A
// successful login forgets the address.
//
// Memory is bounded: at most kMaxAddresses addresses are remembered; when full, the one
// released longest ago goes first.
//
// Threads: any; the table has its own lock. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "u9min/threads/threads.h"

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kLongestWait{60000};
  static constexpr size_t kMaxAddresses = 4096;

  LoginThrottle();

  // REQUIRES: no attempt is being looked at (set before the door opens).
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // The throttle's clock, which the door's other login times are read from too.
  Clock::time_point now() const { return now_(); }
  // Whether an attempt from `ip` (network order) may be compared now.
  bool admits(uint32_t ip);
  // How long an attempt from `ip` must wait until it may be compared; zero when now.
  std::chrono::milliseconds waitLeft(uint32_t ip);
  // A compared attempt from `ip` failed: its wait doubles from now.
  void failed(uint32_t ip);
  // A login from `ip` succeeded: the address starts afresh.
  void succeeded(uint32_t ip);
  // The wait that the next failure of `ip` would start (for the logs and the tests).
  std::chrono::milliseconds nextWait(uint32_t ip);

 private:
  struct Entry {
    Clock::time_point released;
    uint32_t failures = 0;
  };
  static std::chrono::milliseconds waitAfter(uint32_t failures);

  std::function<Clock::time_point()> now_;
  u9_mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(lock_);
};

// Whether `a` and `b` are equal, in time that depends only on their lengths, never on
// where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
