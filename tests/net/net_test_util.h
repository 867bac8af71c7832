// Helpers shared by the networking tests: a log capture, loopback socket pairs, a pool
// whose passes the test drives on its own thread with a clock it sets, and waits on a
// condition with a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/connection.h"
#include "net/st_socket_pool.h"
#include "u9min/file/stream.h"
#include "u9min/socket.h"
#include "u9min/threads/error.h"

using Bytes = std::vector<uint8_t>;

inline uint32_t loopbackIp(int last = 1) { return htonl(0x7F000000u | uint32_t(last)); }

// Everything logged while the capture lives; readable from any thread.
class LogCapture : public u9_stream {
 public:
  LogCapture() { set_log_stream(this); }
  ~LogCapture() override { set_log_stream(nullptr); }
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void* buffer, uint32_t count) override {
    std::lock_guard<std::mutex> hold(lock_);
    text_.append(static_cast<const char*>(buffer), count);
    return count;
  }
  std::string text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// Polls `condition` until it holds or five seconds have passed; returns its last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A TCP socket listening on 127.0.0.1 at a port the system picks.
inline std::unique_ptr<u9_socket> loopbackListener() {
  auto listener = std::make_unique<u9_socket>();
  EXPECT_TRUE(listener->create(U9_STREAM));
  EXPECT_TRUE(listener->bind(u9_address(loopbackIp(), 0)));
  EXPECT_TRUE(listener->listen());
  return listener;
}

inline uint16_t portOf(const u9_socket& socket) { return socket.local_address()->port(); }

// A connected TCP pair on loopback: `near` is non-blocking (for a pool), `far` is
// blocking (the test's end).
struct LoopbackPair {
  std::unique_ptr<u9_socket> near_end = std::make_unique<u9_socket>();
  std::unique_ptr<u9_socket> far_end = std::make_unique<u9_socket>();
};

inline LoopbackPair loopbackPair() {
  LoopbackPair pair;
  std::unique_ptr<u9_socket> listener = loopbackListener();
  EXPECT_TRUE(pair.far_end->create(U9_STREAM));
  EXPECT_TRUE(pair.far_end->connect(u9_address(loopbackIp(), portOf(*listener))));
  EXPECT_TRUE(listener->accept(*pair.near_end));
  pair.near_end->set_blocking(false);
  return pair;
}

// Writes all of `bytes` on a blocking socket.
inline void writeAll(u9_socket& socket, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int put = socket.write(bytes.data() + done, int(bytes.size() - done));
    ASSERT_GT(put, 0);
    done += size_t(put);
  }
}

// Reads exactly `n` bytes from a blocking socket, giving up after five seconds.
inline Bytes readExactly(u9_socket& socket, size_t n) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    if (socket.wait(U9_READABLE, 5000) == 0) break;
    int got = socket.read(out.data() + done, int(n - done));
    if (got <= 0) break;
    done += size_t(got);
  }
  out.resize(done);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A frame as it travels: E3, the body length (little-endian), the body.
inline Bytes frame(const Bytes& body) {
  uint32_t n = uint32_t(body.size());
  Bytes out{0xE3, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A packet holding `body` (opcode first).
inline std::unique_ptr<Packet> packetOf(const Bytes& body) {
  auto packet = std::make_unique<Packet>(uint32_t(body.size()));
  packet->body().write(body.data(), uint32_t(body.size()));
  return packet;
}

// The clock of a SteppedPool; a base of its own so that it exists before the pool reads it.
struct SteppedClock {
  uint64_t now_us_ = 1'000'000;
};

// A pool whose passes the test runs itself, on the test's thread, with a clock that the
// test advances (microseconds).
class SteppedPool : private SteppedClock, public stsocketpool {
 public:
  SteppedPool() : stsocketpool([this] { return now_us_; }) { open(); }
  void advanceMs(uint64_t ms) { now_us_ += ms * 1000; }
  void advanceUs(uint64_t us) { now_us_ += us; }
  void step() { pass(); }
  // Passes until `condition` holds (at most five seconds); true when it did.
  bool stepUntil(const std::function<bool()>& condition) {
    return waitUntil([&] {
      if (condition()) return true;
      pass();
      return condition();
    });
  }
  size_t activeCount() const { return activeList().size(); }
  bool isActive(const Connection* c) const {
    for (const auto& a : activeList())
      if (a.get() == c) return true;
    return false;
  }
};

// A connection that records what reaches it.
class RecordingConnection : public Connection {
 public:
  using Connection::Connection;

  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override {
    std::lock_guard<std::mutex> hold(record_lock);
    Bytes payload(body.size() - body.position());
    if (!payload.empty()) body.read(payload.data(), uint32_t(payload.size()));
    messages.push_back({opcode, payload});
    return keep;
  }
  bool handleFirstMessage(uint8_t opcode, u9_memory_stream& body) override {
    {
      std::lock_guard<std::mutex> hold(record_lock);
      ++first_messages;
    }
    return Connection::handleFirstMessage(opcode, body);
  }
  void onConnected() override { connected = true; }
  void onConnectFailed() override {
    connect_failed = true;
    Connection::onConnectFailed();
  }
  void onClosed() override { ended = true; }

  size_t messageCount() {
    std::lock_guard<std::mutex> hold(record_lock);
    return messages.size();
  }

  std::mutex record_lock;
  std::vector<std::pair<uint8_t, Bytes>> messages;  // guarded by record_lock
  int first_messages = 0;                           // guarded by record_lock
  bool keep = true;
  std::atomic<bool> connected{false};
  std::atomic<bool> connect_failed{false};
  std::atomic<bool> ended{false};
};
