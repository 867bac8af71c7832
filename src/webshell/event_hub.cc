/*
 * Keeps one text queue per open event stream under a single lock. subscribe() adds a stream seeded
 * with its first text, publish() formats one event and appends it to every queue, and next() hands
 * a reader everything queued so far in one string. A stream is dropped by marking it gone and
 * emptying its queue, which next() then reports as none. Each change notifies the condition
 * variable and then calls the wake hook outside the lock, so both a waiting next() and the hook's
 * owner learn of it.
 */
#include "webshell/event_hub.h"

#include <algorithm>

std::string EventHub::eventText(const std::string& type, const std::string& json) {
  std::string text;
  text.reserve(type.size() + json.size() + 16);
  text += "event: ";
  text += type;
  text += "\ndata: ";
  text += json;
  text += "\n\n";
  return text;
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(std::string first) {
  auto subscriber = std::make_shared<Subscriber>();
  {
    u9_lock_guard hold(lock_);
    if (closed_) return nullptr;
    if (subscribers_.size() >= kMaxSubscribers) {
      // Oldest first: among equals, max_element keeps the first.
      auto victim = std::max_element(subscribers_.begin(), subscribers_.end(),
                                     [](const auto& a, const auto& b) { return a->bytes < b->bytes; });
      (*victim)->gone = true;
      (*victim)->queue.clear();
      (*victim)->bytes = 0;
      // The victim is marked gone and emptied before it leaves the vector, so its reader's next()
      // returns none instead of waiting on a stream nobody feeds.
      subscribers_.erase(victim);
      ++dropped_;
    }
    if (!first.empty()) {
      subscriber->bytes = first.size();
      subscriber->queue.push_back(std::move(first));
    }
    subscribers_.push_back(subscriber);
  }
  changed_.notify_all();
  if (wake_) wake_();
  return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  u9_lock_guard hold(lock_);
  subscriber->gone = true;
  subscriber->queue.clear();
  subscriber->bytes = 0;
  std::erase(subscribers_, subscriber);
}

void EventHub::publish(const std::string& type, const std::string& json) {
  const std::string text = eventText(type, json);
  {
    u9_lock_guard hold(lock_);
    if (closed_ || subscribers_.empty()) return;
    for (const auto& subscriber : subscribers_) {
      // The limit is checked before appending: a subscriber holding 16 MiB minus 50 bytes is
      // dropped by a 100-byte event rather than grown past kMaxQueuedBytes.
      if (subscriber->bytes + text.size() > kMaxQueuedBytes) {
        subscriber->gone = true;
        subscriber->queue.clear();
        subscriber->bytes = 0;
        ++dropped_;
        continue;
      }
      subscriber->queue.push_back(text);
      subscriber->bytes += text.size();
    }
    // Dropped subscribers are erased after the loop, so the range-for over subscribers_ is never
    // invalidated.
    std::erase_if(subscribers_, [](const std::shared_ptr<Subscriber>& s) { return s->gone; });
  }
  changed_.notify_all();
  if (wake_) wake_();
}

std::optional<std::string> EventHub::next(Subscriber& subscriber, std::chrono::milliseconds wait) {
  u9_unique_lock hold(lock_);
  // The predicate is rechecked on every wakeup; on a timeout with nothing queued, the code below
  // returns an empty string.
  changed_.wait_for(hold, wait, [&]() REQUIRES(lock_) { return closed_ || subscriber.gone || !subscriber.queue.empty(); });
  if (closed_ || subscriber.gone) return std::nullopt;
  std::string text;
  // bytes always equals the summed size of the queued texts, so one reservation holds them all.
  text.reserve(subscriber.bytes);
  for (std::string& part : subscriber.queue) text += part;
  subscriber.queue.clear();
  subscriber.bytes = 0;
  return text;
}

void EventHub::close() {
  {
    u9_lock_guard hold(lock_);
    closed_ = true;
    // Readers blocked in next() wake on the notify below and see closed_, returning none.
    for (const auto& subscriber : subscribers_) subscriber->gone = true;
    subscribers_.clear();
  }
  changed_.notify_all();
  if (wake_) wake_();
}

size_t EventHub::subscribers() {
  u9_lock_guard hold(lock_);
  return subscribers_.size();
}

size_t EventHub::dropped() {
  u9_lock_guard hold(lock_);
  return dropped_;
}
