// FrameReceiver: the index server's own receive path for one client's TCP frames. The body
// buffer grows with the bytes that arrive, in steps bounded by kMaxStepBytes, never with the
// length a frame announces, so a client that announces a large body and sends little of it
// holds little memory; heldBytes() tells what the unfinished frame holds, for the server's
// ceiling over all connections.
//
// Frame: marker 0xE3, body length (u32, little-endian, 1 .. kMaxPacketBody), body.
// Threads: the pool thread that serves the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "u9min/socket.h"

class FrameReceiver {
 public:
  enum Result { Pending, Done, Broken };
  // The first body allocation, and the largest step by which the body buffer grows.
  static constexpr uint32_t kFirstStepBytes = 16 * 1024;
  static constexpr uint32_t kMaxStepBytes = 1024 * 1024;

  FrameReceiver() = default;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;

  // Reads what the socket has of the current frame, at most `budget` body bytes. `moved`
  // gets the bytes taken. Broken: a wrong marker, a body length of 0 or above the largest
  // body, or a socket that failed or was closed. After Done, body() holds the whole body;
  // call reset() before the next frame.
  Result receive(u9_socket& socket, uint32_t& moved, uint32_t budget);
  // Same as receive, from bytes already read (tests and fuzzers): takes what it needs of
  // bytes[0..size) and tells how many it took in `used`.
  Result take(const uint8_t* bytes, size_t size, size_t& used);

  void reset();
  // True once a byte of the current frame has arrived and until reset().
  bool started() const { return header_count_ > 0; }
  // Bytes the unfinished frame holds: its header and its body buffer.
  size_t heldBytes() const { return header_count_ + capacity_; }
  uint32_t bodyLength() const { return body_length_; }
  uint32_t bodyCount() const { return body_count_; }
  uint8_t* body() { return body_.get(); }

 private:
  // Makes room for at least one more body byte: the buffer grows by a quarter of what has
  // arrived (at least kFirstStepBytes, at most kMaxStepBytes) and never past the announced
  // length, so it holds at most about 1.25 times the bytes received.
  void grow();
  // After 5 header bytes: checks them. False when the frame is not one.
  bool headerDone();

  uint8_t header_[5] = {};
  uint32_t header_count_ = 0;
  uint32_t body_length_ = 0;
  uint32_t body_count_ = 0;
  uint32_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> body_;
};
