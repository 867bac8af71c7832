// A peer made of a plain TCP socket that writes and reads frames byte for byte: the tests'
// controller, hostile peers and benchmark peers all talk to a running client through it.
#pragma once

#include <cstdint>
#include <optional>

#include "support/wire_bytes.h"

namespace support {

struct Frame {
  uint8_t opcode = 0;
  Bytes payload;
};

class FramePeer {
 public:
  // Connects to (ip, port), from `from_ip` when not 0 (so that the other side sees the
  // address the test names). Addresses in network order.
  FramePeer(uint32_t ip, uint16_t port, uint32_t from_ip = 0);
  ~FramePeer();
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  bool connected() const { return connected_; }
  // Writes all of `bytes`; false when the other side ended the connection first.
  bool sendAll(const Bytes& bytes);
  // The next frame, or nothing when the connection ended or no byte came for `timeout_ms`.
  std::optional<Frame> next(int timeout_ms = 10000);
  // True when the other side ends the connection (whatever it sent before) before a wait of
  // `timeout_ms` without a byte.
  bool closedByPeer(int timeout_ms = 10000);

 private:
  Bytes read(size_t n, int timeout_ms);

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
};

}  // namespace support
