// RawPeer: another client's end of a peer connection on a plain blocking socket, bound to a
// loopback address of its own, for tests that speak the peer protocol byte by byte to an
// uploader (a client, or the scripted uploader) and check every answer.
//
// One thread uses it at a time; the socket closes with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/wire_bytes.h"

namespace support {

// One frame as it arrived: its opcode and the payload after it.
struct PeerMessage {
  uint8_t opcode = 0;
  Bytes payload;
  bool operator==(const PeerMessage&) const = default;
};
// For test failures: the opcode, the payload's length and its first bytes in hex.
void PrintTo(const PeerMessage& message, std::ostream* out);

class RawPeer {
 public:
  // Connects from `own_ip` (dotted, 127.x.y.z) to (ip, port) (network order); see connected().
  RawPeer(const std::string& own_ip, uint32_t ip, uint16_t port);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  // False when not every byte could be sent.
  bool send(const Bytes& bytes);
  bool send(uint8_t opcode, const Bytes& payload) { return send(frame(opcode, payload)); }

  // The next whole message, or none when nothing came within the time, the stream ended, or
  // what came is not a frame (marker other than 0xE3, empty body).
  std::optional<PeerMessage> receive(int timeout_ms = 5000);
  // True when the other side ends the connection within the time.
  bool closedByPeer(int timeout_ms = 5000);
  // Reads until the other side ends the connection: the bytes read, or none when it has not
  // ended within the time.
  std::optional<size_t> drainUntilClosed(int timeout_ms = 10000);

 private:
  // Up to `count` bytes, fewer when the time runs out or the stream ends first.
  Bytes take(size_t count, int timeout_ms);

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace support
