// A TCP port taken on one loopback address by a socket that is bound and never listens:
// nobody else can listen there, and a connection to it is refused. A client whose peer port
// is blocked has no door, so an index server's check of that port fails and the client
// gets a low ID. The port is freed by the destructor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace support {

class BlockedPort {
 public:
  // `ip` in network order (first octet in the low byte).
  BlockedPort(uint32_t ip, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BlockedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlockedPort(const BlockedPort&) = delete;
  BlockedPort& operator=(const BlockedPort&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace support
