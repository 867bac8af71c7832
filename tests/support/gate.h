// A point where a test holds another thread: the held thread calls pass(), the test waits
// until it is there (waitReached) and lets it go (open). A generous limit ends the hold
// should the test fail before it opens the gate, so that a failing test still ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace support {

class Gate {
 public:
  // Held thread: waits until the gate is open (or the limit has passed).
  void pass() {
    std::unique_lock<std::mutex> hold(lock_);
    ++reached_;
    changed_.notify_all();
    changed_.wait_for(hold, std::chrono::seconds(30), [this] { return open_; });
  }
  // True once a thread has come to pass(), within `limit`.
  bool waitReached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return reached_ > 0; });
  }
  bool reached() {
    std::lock_guard<std::mutex> hold(lock_);
    return reached_ > 0;
  }
  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;  // with lock_: a thread came, or the gate opened
  int reached_ = 0;                  // guarded by lock_
  bool open_ = false;                // guarded by lock_
};

}  // namespace support
