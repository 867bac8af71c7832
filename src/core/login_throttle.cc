#include "core/login_throttle.h"

#include <algorithm>

LoginThrottle::LoginThrottle() : now_([] { return Clock::now(); }) {}

std::chrono::milliseconds LoginThrottle::waitAfter(uint32_t failures) {
  if (failures == 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds wait = kFirstWait;
  for (uint32_t i = 1; i < failures && wait < kLongestWait; ++i) wait *= 2;
  return std::min(wait, kLongestWait);
}

void LoginThrottle::forgetOldFailures(Clock::time_point now) {
  while (!door_failures_.empty() && now - door_failures_.front() >= kDoorWindow) door_failures_.pop_front();
}

std::chrono::milliseconds LoginThrottle::doorWait(Clock::time_point now) {
  forgetOldFailures(now);
  if (door_failures_.size() < kDoorFailuresPerSecond) return std::chrono::milliseconds(0);
  // The window is full until its oldest failure leaves it; rounded up like waitLeft().
  return std::chrono::ceil<std::chrono::milliseconds>(door_failures_.front() + kDoorWindow - now);
}

bool LoginThrottle::admits(uint32_t ip) { return waitLeft(ip) == std::chrono::milliseconds(0); }

std::chrono::milliseconds LoginThrottle::waitLeft(uint32_t ip) {
  const Clock::time_point now = now_();
  u9_lock_guard hold(lock_);
  std::chrono::milliseconds wait = doorWait(now);
  auto at = entries_.find(ip);
  if (at != entries_.end() && now < at->second.released) {
    // Rounded up, so that a wait of that length always finds the address released.
    wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(at->second.released - now));
  }
  return wait;
}

size_t LoginThrottle::doorRoom() {
  const Clock::time_point now = now_();
  u9_lock_guard hold(lock_);
  forgetOldFailures(now);
  return kDoorFailuresPerSecond - door_failures_.size();
}

void LoginThrottle::failed(uint32_t ip) {
  const Clock::time_point now = now_();
  u9_lock_guard hold(lock_);
  forgetOldFailures(now);
  door_failures_.push_back(now);
  // Only the latest failures tell when the window has room again.
  while (door_failures_.size() > kDoorFailuresPerSecond) door_failures_.pop_front();
  auto at = entries_.find(ip);
  if (at == entries_.end()) {
    if (entries_.size() >= kMaxAddresses) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.released < b.second.released; });
      entries_.erase(oldest);
    }
    at = entries_.emplace(ip, Entry{}).first;
  }
  Entry& entry = at->second;
  if (entry.failures < 64) ++entry.failures;
  entry.released = now + waitAfter(entry.failures);
}

void LoginThrottle::succeeded(uint32_t ip) {
  u9_lock_guard hold(lock_);
  entries_.erase(ip);
}

std::chrono::milliseconds LoginThrottle::nextWait(uint32_t ip) {
  u9_lock_guard hold(lock_);
  auto at = entries_.find(ip);
  return waitAfter(at == entries_.end() ? 1 : at->second.failures + 1);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer string is looked at, whatever differs first; volatile keeps
  // the compiler from ending the loop early.
  const size_t n = std::max(a.size(), b.size());
  volatile uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < a.size() ? uint8_t(a[i]) : 0;
    const uint8_t y = i < b.size() ? uint8_t(b[i]) : 0;
    diff = uint8_t(diff | (x ^ y));
  }
  return diff == 0;
}
