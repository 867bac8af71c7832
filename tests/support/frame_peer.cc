/*
 * Connects a blocking TCP socket, from a chosen local address when asked, and reads frames as a
 * 5-byte header followed by a body whose first byte is the opcode. Bytes 1 to 4 of the header hold
 * the body length, little-endian. read collects an exact count of bytes and records in timed_out_
 * whether it stopped for lack of time, which lets closedByPeer tell a closed connection from a
 * silent one.
 */
#include "support/frame_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

FramePeer::FramePeer(uint32_t ip, uint16_t port, uint32_t from_ip) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (from_ip != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from_ip;
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

FramePeer::~FramePeer() { close(fd_); }

bool FramePeer::sendAll(const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::optional<Frame> FramePeer::next(int timeout_ms) {
  Bytes header = read(5, timeout_ms);
  if (header.size() < 5) return std::nullopt;
  // Header bytes 1 to 4 of 05 00 00 00 give a body of 5: the opcode and 4 payload bytes. The last
  // byte is widened first so that the shift by 24 happens on an unsigned 32-bit value.
  const uint32_t length = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
  Bytes body = read(length, timeout_ms);
  // An empty body has no opcode byte, so it counts as no frame.
  if (length == 0 || body.size() < length) return std::nullopt;
  return Frame{body[0], Bytes(body.begin() + 1, body.end())};
}

bool FramePeer::closedByPeer(int timeout_ms) {
  for (;;) {
    // Frames are read and dropped until one fails; that failure means a close only when read did
    // not stop on a timeout.
    if (!next(timeout_ms)) return !timed_out_;
  }
}

Bytes FramePeer::read(size_t n, int timeout_ms) {
  Bytes out(n);
  size_t got = 0;
  timed_out_ = false;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout covers each wait for data, not the whole read, so a slow trickle can take longer
    // than timeout_ms.
    if (poll(&p, 1, timeout_ms) <= 0) {
      timed_out_ = true;
      break;
    }
    const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
    // 0 means the other side closed; the short result tells next that no frame came.
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

}  // namespace support
