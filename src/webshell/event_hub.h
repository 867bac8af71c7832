// EventHub: the web shell's server-sent event streams. Each page that opens the stream is a
// subscriber with its own queue of event texts; publish() appends to every queue. Memory is
// bounded: at most kMaxSubscribers streams (a new one takes the place of the one that reads
// least, so that streams left open by pages that stopped reading never lock the owner out),
// and a subscriber whose queue passes kMaxQueuedBytes is dropped, never buffered without end.
//
// Threads: publish() from the shell's update thread and the notifier's callers; next() on
// the HTTP server's I/O thread, which the wake hook tells when a queue has text or a
// subscriber is gone. lock_ guards every queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "u9min/threads/threads.h"

class EventHub {
 public:
  static constexpr size_t kMaxSubscribers = 6;
  static constexpr size_t kMaxQueuedBytes = size_t(16) << 20;

  struct Subscriber;

  // Called, outside the lock, after text was queued or a subscriber was dropped or replaced.
  // REQUIRES: set before the first subscribe().
  void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

  // A new stream that starts with `first` (the state so far); null once the hub is closed.
  // With kMaxSubscribers streams open, the one with the most unread text (else the oldest)
  // is dropped to make room.
  std::shared_ptr<Subscriber> subscribe(std::string first) EXCLUDES(lock_);
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber) EXCLUDES(lock_);
  // One event: "event: TYPE\ndata: JSON\n\n" (the JSON holds no line end).
  void publish(const std::string& type, const std::string& json) EXCLUDES(lock_);
  // What waits for `subscriber`, all of it; "" after `wait` with nothing; none when the
  // subscriber was dropped or the hub closed.
  std::optional<std::string> next(Subscriber& subscriber, std::chrono::milliseconds wait) EXCLUDES(lock_);
  // Ends every stream (the shell stops).
  void close() EXCLUDES(lock_);
  size_t subscribers() EXCLUDES(lock_);
  // Subscribers dropped for not reading, or replaced by a newer stream, since start.
  size_t dropped() EXCLUDES(lock_);

  static std::string eventText(const std::string& type, const std::string& json);

 private:
  std::function<void()> wake_;  // set before any stream: read without the lock
  u9_mutex lock_;
  std::condition_variable_any changed_;  // with lock_: text queued, or closed
  std::vector<std::shared_ptr<Subscriber>> subscribers_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
  size_t dropped_ GUARDED_BY(lock_) = 0;
};

struct EventHub::Subscriber {
  std::deque<std::string> queue;  // guarded by the hub's lock_
  size_t bytes = 0;               // guarded by the hub's lock_
  bool gone = false;              // guarded by the hub's lock_: dropped or unsubscribed
};
