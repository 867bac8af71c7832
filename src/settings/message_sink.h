// MessageSink: where the client's user-visible messages go. One sink is current at a time
// (standard output until a front end installs its own); every subsystem prints through
// messageSink(). Each call shows one message: the text is formatted with the C library's
// printf rules into a line of at most 255 characters; a trailing "\n" in a format is part of
// the message's text.
// Sinks are called from any thread (GUI, socket pool, EventLoop, download worker); a
// concrete sink serialises its own output.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "u9min/threads/threads.h"

class MessageSink {
 public:
  static constexpr size_t kMaxLine = 255;

  MessageSink() = default;
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;
  virtual ~MessageSink() = default;

  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void alert(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Shown only while the verbose flag is set.
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vprint(const char* format, va_list args);

  uint8_t verbose() const { return verbose_.load(std::memory_order_relaxed); }
  void setVerbose(uint8_t value) { verbose_.store(value, std::memory_order_relaxed); }

 protected:
  // One formatted message (without a terminator added: the text as formatted).
  virtual void show(const char* text) = 0;
  virtual void showAlert(const char* text) { show(text); }

 private:
  std::atomic<uint8_t> verbose_{0};
};

// Writes each message as one line on a C stream: the text, then a line feed unless the
// text already ends with one. Alerts go to the same stream.
class StreamSink : public MessageSink {
 public:
  explicit StreamSink(FILE* out) : out_(out) {}

 protected:
  void show(const char* text) override;

 private:
  u9_mutex lock_;  // one message at a time on out_
  FILE* out_;
};

// The current sink. Never null: with no sink installed it is the standard-output sink.
MessageSink& messageSink();
// Installs `sink` as the current one (null restores standard output) and returns the
// previous one. REQUIRES: `sink` outlives its time as the current sink and every call that
// may still be running on it.
MessageSink* setMessageSink(MessageSink* sink);
