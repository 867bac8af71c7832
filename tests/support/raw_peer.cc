/*
 * Speaks frames on a blocking socket bound to its own loopback address. receive reads a 5-byte
 * header, marker 0xE3 and a little-endian body length, then the body, whose first byte is the
 * opcode. take gathers a byte count with a poll before each chunk. closedByPeer and
 * drainUntilClosed tell a closed stream from a silent one by whether recv or poll ended the wait.
 */
#include "support/raw_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.h"

namespace support {

namespace {
// A frame body above this is no message of the protocol (and is not allocated).
constexpr uint32_t kMaxFrameBody = 16 * 1024 * 1024;
}  // namespace

void PrintTo(const PeerMessage& message, std::ostream* out) {
  // Two hex digits per byte, so opcode 0x3a prints "3a"; at most 32 payload bytes are shown.
  static const char kHex[] = "0123456789abcdef";
  *out << "opcode 0x" << kHex[message.opcode >> 4] << kHex[message.opcode & 15] << ", " << message.payload.size()
       << " payload bytes:";
  for (size_t i = 0; i < message.payload.size() && i < 32; ++i) {
    *out << ' ' << kHex[message.payload[i] >> 4] << kHex[message.payload[i] & 15];
  }
  if (message.payload.size() > 32) *out << " ...";
}

RawPeer::RawPeer(const std::string& own_ip, uint32_t ip, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{}, to{};
  own.sin_family = to.sin_family = AF_INET;
  own.sin_addr.s_addr = ipv4(own_ip);
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(port);
  // Binding before connect fixes the source address the far side sees; a failed socket, bind or
  // connect all leave connected_ false.
  connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
               ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawPeer::send(const Bytes& bytes) {
  // A single send call, so a partial send counts as failure; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

std::optional<PeerMessage> RawPeer::receive(int timeout_ms) {
  Bytes header = take(5, timeout_ms);
  if (header.size() < 5 || header[0] != 0xE3) return std::nullopt;
  const uint32_t length = header[1] | header[2] << 8 | header[3] << 16 | uint32_t(header[4]) << 24;
  // The length is checked before take allocates it, so a huge length is turned down without
  // allocating; 0 is turned down because it has no opcode byte.
  if (length == 0 || length > kMaxFrameBody) return std::nullopt;
  Bytes body = take(length, timeout_ms);
  if (body.size() < length) return std::nullopt;
  return PeerMessage{body[0], Bytes(body.begin() + 1, body.end())};
}

bool RawPeer::closedByPeer(int timeout_ms) {
  uint8_t b;
  pollfd p{fd_, POLLIN, 0};
  // Readable with recv giving 0 or an error means closed; data that arrives first counts as not
  // closed, and that byte is consumed.
  return ::poll(&p, 1, timeout_ms) == 1 && ::recv(fd_, &b, 1, 0) <= 0;
}

std::optional<size_t> RawPeer::drainUntilClosed(int timeout_ms) {
  size_t total = 0;
  uint8_t buffer[65536];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error gives none; each chunk starts the timeout afresh.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // recv of 0 marks the close; the bytes counted so far are the result.
    if (got <= 0) return total;
    total += size_t(got);
  }
}

Bytes RawPeer::take(size_t count, int timeout_ms) {
  Bytes out(count);
  size_t done = 0;
  while (done < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) break;
    const ssize_t got = ::recv(fd_, out.data() + done, count - done, 0);
    if (got <= 0) break;
    done += size_t(got);
  }
  out.resize(done);
  return out;
}

}  // namespace support
