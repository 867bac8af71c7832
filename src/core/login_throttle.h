// LoginThrottle: how long a controller's address waits before its next login attempt is
// looked at. Each failed login from an address doubles its wait (kFirstWait, then twice
// that, up to kLongestWait); an attempt that arrives before the address's release time is
// not compared until then (the door holds it), so guessing costs the guesser time. A
// successful login forgets the address.
//
// Beside the per-address waits the door as a whole admits at most kDoorFailuresPerSecond
// failed logins in any window of kDoorWindow, whichever addresses they come from: while the
// window is full, every attempt waits (is held, like one that comes too soon from its own
// address) until the oldest failure in it has left the window.
//
// Memory is bounded: at most kMaxAddresses addresses are remembered; when full, the one
// released longest ago goes first.
//
// Threads: any; the table has its own lock. The clock is injectable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
  static constexpr size_t kDoorFailuresPerSecond = 20;
  static constexpr std::chrono::milliseconds kDoorWindow{1000};

  LoginThrottle();

  // REQUIRES: no attempt is being looked at (set before the door opens).
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // The throttle's clock, which the door's other login times are read from too.
  Clock::time_point now() const { return now_(); }
  // Whether an attempt from `ip` (network order) may be compared now: its address is
  // released and the door's window has room for one more failure.
  bool admits(uint32_t ip);
  // How long an attempt from `ip` must wait until it may be compared; zero when now.
  std::chrono::milliseconds waitLeft(uint32_t ip);
  // How many attempts may be compared now before the door's window is full (each may fail).
  size_t doorRoom();
  // A compared attempt from `ip` failed: its wait doubles from now, and the failure counts
  // in the door's window.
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
  // The door's wait at `now`: zero while its window has room.
  std::chrono::milliseconds doorWait(Clock::time_point now) REQUIRES(lock_);
  void forgetOldFailures(Clock::time_point now) REQUIRES(lock_);

  std::function<Clock::time_point()> now_;
  u9_mutex lock_;
  std::unordered_map<uint32_t, Entry> entries_ GUARDED_BY(lock_);
  // The times of the door's latest failures, oldest first; at most kDoorFailuresPerSecond,
  // none older than kDoorWindow once forgetOldFailures() has run.
  std::deque<Clock::time_point> door_failures_ GUARDED_BY(lock_);
};

// Whether `a` and `b` are equal, in time that depends only on their lengths, never on
// where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);
