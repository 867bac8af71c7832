// Helpers of the shared-directory and known-file tests: a scratch directory, byte
// literals, file bytes, and a sink that records what the client shows.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "settings/message_sink.h"

namespace share_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tn-share-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Records messages and alerts while installed; restores the previous sink when destroyed.
class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(bool verbose = false) {
    setVerbose(verbose);
    previous_ = setMessageSink(this);
  }
  ~RecordingSink() override { setMessageSink(previous_); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  std::vector<std::string> alerts() {
    std::lock_guard<std::mutex> hold(lock_);
    return alerts_;
  }
  // Takes the messages shown so far, leaving none.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  // Waits until a message equal to `text` has been shown (true), or until `limit` passes.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return shown_.wait_for(hold, limit, [&] {
      for (const std::string& line : lines_)
        if (line == text) return true;
      return false;
    });
  }

 protected:
  void show(const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(text);
    shown_.notify_all();
  }
  void showAlert(const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    alerts_.emplace_back(text);
  }

 private:
  MessageSink* previous_;
  std::mutex lock_;
  std::condition_variable shown_;  // signalled with lock_ held: a message arrived
  std::vector<std::string> lines_;
  std::vector<std::string> alerts_;
};

}  // namespace share_test
