// Helpers of the networking tests: the shared test support under the names these tests
// use, loopback pairs whose near end a pool can drive, a pool whose passes the test drives on
// its own thread with a clock it sets, and a connection that records what reaches it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/connection.h"
#include "net/st_socket_pool.h"
#include "support/log_capture.h"
#include "support/loopback_pair.h"
#include "support/wait.h"
#include "support/wire_bytes.h"
#include "u9min/socket.h"
#include "u9min/threads/error.h"

using support::Bytes;
using support::eventually;
using support::frame;
using support::join;
using support::LogCapture;
using support::loopbackListener;
using support::LoopbackPair;
using support::portOf;
using support::readExactly;

inline uint32_t loopbackIp(int last = 1) { return htonl(0x7F000000u | uint32_t(last)); }

// A connected pair on 127.0.0.1 whose near end is non-blocking, as a pool's connection
// needs; the far end (the test's) stays blocking.
inline LoopbackPair pooledPair() {
  LoopbackPair pair = support::loopbackPair();
  pair.near_end->set_blocking(false);
  return pair;
}

// Writes all of `bytes` on the test's blocking end; fails the test when the connection ends
// first.
inline void writeAll(u9_socket& socket, const Bytes& bytes) { ASSERT_TRUE(support::writeAll(socket, bytes)); }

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
    return eventually(
        [&] {
          if (condition()) return true;
          pass();
          return condition();
        },
        std::chrono::seconds(5));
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
