// A message sink that records what the client shows, for tests to read or wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "settings/message_sink.h"

namespace support {

// Records each message (lines) and alert (alerts, or lines with `alerts_in_lines`) from any
// thread. With `install`, it is the process-wide sink for its life and puts the previous one
// back when it ends.
class CaptureSink : public MessageSink {
 public:
  struct Options {
    bool install = true;
    bool verbose = false;
    bool alerts_in_lines = false;
  };
  CaptureSink() : CaptureSink(Options{}) {}
  explicit CaptureSink(Options options);
  ~CaptureSink() override;

  std::vector<std::string> lines() const;
  std::vector<std::string> alerts() const;
  // The messages shown so far, leaving none.
  std::vector<std::string> take();
  void clear();
  // How many messages equal `text`.
  size_t count(const std::string& text) const;
  bool has(const std::string& text) const { return count(text) > 0; }
  // Waits until a message equal to `text` has been shown (true) or `limit` has passed.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  void show(const char* text) override;
  void showAlert(const char* text) override;

 private:
  MessageSink* previous_ = nullptr;
  bool installed_ = false;
  bool alerts_in_lines_ = false;
  mutable std::mutex lock_;
  std::condition_variable shown_;  // signalled with lock_ held: a message arrived
  std::vector<std::string> lines_;   // guarded by lock_
  std::vector<std::string> alerts_;  // guarded by lock_
};

}  // namespace support
