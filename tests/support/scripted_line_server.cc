/*
 * Runs a test-controlled TCP server on the loopback address. The constructor binds port 0, and
 * port() reports the port the system picked. accept() must succeed before send, readUntil, hangUp
 * or reset can use the peer. received_ keeps bytes across readUntil calls and is never cleared.
 */
#include "support/scripted_line_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace support {

ScriptedLineServer::ScriptedLineServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 1);
  socklen_t n = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
  port_ = ntohs(a.sin_port);
}

ScriptedLineServer::~ScriptedLineServer() {
  if (peer_ >= 0) ::close(peer_);
  ::close(listener_);
}

bool ScriptedLineServer::accept() {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  peer_ = ::accept(listener_, nullptr, nullptr);
  return peer_ >= 0;
}

void ScriptedLineServer::send(const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the test
    // process.
    const ssize_t n = ::send(peer_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += size_t(n);
  }
}

std::string ScriptedLineServer::readUntil(const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Text that arrived during an earlier call is found at once, with no waiting.
  while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{peer_, POLLIN, 0};
    // The 100 ms poll lets the loop recheck the deadline when nothing arrives.
    if (::poll(&p, 1, 100) != 1) continue;
    char buffer[4096];
    const ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received_.append(buffer, size_t(n));
  }
  return received_;
}

void ScriptedLineServer::hangUp() {
  if (peer_ >= 0) ::close(peer_);
  peer_ = -1;
}

void ScriptedLineServer::reset() {
  if (peer_ < 0) return;
  // A linger time of zero makes close send a reset instead of an orderly shutdown.
  const linger abort{1, 0};
  ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(peer_);
  peer_ = -1;
}

}  // namespace support
