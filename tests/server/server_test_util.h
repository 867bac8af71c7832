// Helpers shared by the server-link tests: a scratch directory, a message sink that
// records what the client prints, byte-string literals and waits on a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/message_sink.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace server_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes streamBytes(u9_memory_stream& s) { return Bytes(s.data(), s.data() + s.length()); }

// A memory stream holding `bytes`, positioned at 0.
inline std::unique_ptr<u9_memory_stream> streamOf(const Bytes& bytes) {
  auto s = std::make_unique<u9_memory_stream>();
  if (!bytes.empty()) s->write(bytes.data(), uint32_t(bytes.size()));
  s->seek(0);
  return s;
}

inline Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A fresh directory under the system's temporary directory, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tn_server_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Records every message (prints and alerts) and lets a test wait for one.
// Captures log_printf output for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() { set_log_stream(&stream_); }
  ~LogCapture() { set_log_stream(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return std::string(reinterpret_cast<const char*>(stream_.data()), stream_.length()); }
  // How often `line` (with its line feed) was logged.
  size_t count(const std::string& line) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size())) ++n;
    return n;
  }

 private:
  u9_memory_stream stream_;
};

class RecordingSink : public MessageSink {
 public:
  RecordingSink() { previous_ = setMessageSink(this); }
  ~RecordingSink() override { setMessageSink(previous_); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  size_t countOf(const std::string& line) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  // Waits until `line` has been shown (true) or the time limit passes (false).
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }

 protected:
  void show(const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.emplace_back(text);
    changed_.notify_all();
  }

 private:
  MessageSink* previous_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls `done` until it holds or the limit passes; for state changed by other threads
// that offer no notification of their own.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace server_test
