/*
 * Records each message and alert shown through the message sink under one mutex, so tests can
 * read, take, count or wait for lines. When installed it replaces the current sink, and the
 * destructor puts the previous one back; show and showAlert wake any waitFor caller.
 */
#include "support/capture_sink.h"

#include <algorithm>

namespace support {

CaptureSink::CaptureSink(Options options) : alerts_in_lines_(options.alerts_in_lines) {
  setVerbose(options.verbose ? 1 : 0);
  if (options.install) {
    previous_ = setMessageSink(this);
    installed_ = true;
  }
}

CaptureSink::~CaptureSink() {
  if (installed_) setMessageSink(previous_);
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

std::vector<std::string> CaptureSink::alerts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return alerts_;
}

// Swapping hands over the lines and leaves lines_ empty; alerts stay.
std::vector<std::string> CaptureSink::take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
  alerts_.clear();
}

size_t CaptureSink::count(const std::string& text) const {
  std::lock_guard<std::mutex> hold(lock_);
  return size_t(std::count(lines_.begin(), lines_.end(), text));
}

// The predicate is checked before waiting, so a line shown earlier returns true at once; false
// means the limit passed with no equal line.
bool CaptureSink::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  return shown_.wait_for(hold, limit, [&] { return std::find(lines_.begin(), lines_.end(), text) != lines_.end(); });
}

void CaptureSink::show(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.emplace_back(text);
  shown_.notify_all();
}

void CaptureSink::showAlert(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  (alerts_in_lines_ ? lines_ : alerts_).emplace_back(text);
  shown_.notify_all();
}

}  // namespace support
