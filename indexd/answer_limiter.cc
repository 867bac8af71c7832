/*
 * Per-source accounting for the limiter. received() and allow() both go through touch() under
 * lock_. touch() finds or creates the source's record, moves it to the front of recent_, and
 * restarts its window once window_ms has passed. allow() weighs the window's sent bytes plus the
 * new answer against the earned limit. counts() copies the totals and adds the current number of
 * sources.
 */
#include "answer_limiter.h"

#include <algorithm>

AnswerLimiter::Source& AnswerLimiter::touch(uint32_t ip, uint32_t now_ms) {
  auto it = sources_.find(ip);
  if (it == sources_.end()) {
    // recent_.back() is the source heard longest ago, so it is the one forgotten to make room.
    if (sources_.size() >= limits_.max_sources && !recent_.empty()) {
      sources_.erase(recent_.back());
      recent_.pop_back();
      ++counts_.sources_forgotten;
    }
    recent_.push_front(ip);
    it = sources_.emplace(ip, Source{}).first;
    it->second.window_start_ms = now_ms;
    it->second.order = recent_.begin();
  } else if (it->second.order != recent_.begin()) {
    recent_.splice(recent_.begin(), recent_, it->second.order);
  }
  Source& s = it->second;
  // Unsigned subtraction keeps the elapsed time right across a wrap of the 32-bit clock.
  if (now_ms - s.window_start_ms >= limits_.window_ms) {
    s.window_start_ms = now_ms;
    s.received = 0;
    s.sent = 0;
  }
  return s;
}

void AnswerLimiter::received(uint32_t ip, uint32_t bytes, uint32_t now_ms) {
  u9_lock_guard hold(lock_);
  touch(ip, now_ms).received += bytes;
  ++counts_.datagrams_received;
  counts_.bytes_received += bytes;
}

bool AnswerLimiter::allow(uint32_t ip, uint32_t bytes, uint32_t now_ms) {
  u9_lock_guard hold(lock_);
  Source& s = touch(ip, now_ms);
  // With the default limits, 100 bytes received earns max(2048, 1000) = 2048, and 3000 bytes
  // received earns 30000, which the next line caps at 16384.
  const uint64_t earned = std::max<uint64_t>(limits_.grant_bytes, s.received * limits_.ratio);
  const uint64_t limit = std::min<uint64_t>(limits_.max_bytes, earned);
  // A refused answer adds nothing to sent, so later smaller answers may still fit.
  if (s.sent + bytes > limit) {
    ++counts_.answers_refused;
    counts_.bytes_refused += bytes;
    return false;
  }
  s.sent += bytes;
  ++counts_.answers_sent;
  counts_.bytes_sent += bytes;
  return true;
}

AnswerLimiter::Counts AnswerLimiter::counts() const {
  u9_lock_guard hold(lock_);
  Counts c = counts_;
  c.sources = sources_.size();
  return c;
}
