/*
 * One listener is opened per loopback address, bound to a port the system picks, with the ports
 * kept in the order of ips_. A wake pipe is then created and run() starts on one thread. run()
 * polls the listeners, the pipe and every accepted connection together. It accepts everything
 * pending, reads and discards whatever arrives, and closes a connection once its other end has.
 * The destructor writes a byte to the pipe, joins the thread and closes the remaining descriptors.
 */
#include "support/silent_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

SilentPeers::SilentPeers(const std::vector<uint32_t>& ips) : ips_(ips) {
  // A throwing constructor runs no destructor, so this lambda closes the listeners opened so far.
  auto fail = [this](const char* what) {
    for (int fd : listeners_) ::close(fd);
    throw std::runtime_error(what);
  };
  for (uint32_t ip : ips_) {
    // In network order, the low byte holds the first octet.
    if ((ip & 0xFF) != 127) fail("SilentPeers: not a loopback address");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("SilentPeers: no socket");
    listeners_.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    socklen_t length = sizeof a;
    // The port was 0 in the zeroed address, so getsockname reads back the port the system picked.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      fail("SilentPeers: cannot listen");
    }
    ports_.push_back(ntohs(a.sin_port));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) fail("SilentPeers: no pipe");
  // The thread starts last, once every descriptor it polls exists.
  thread_ = std::thread([this] { run(); });
}

SilentPeers::~SilentPeers() {
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // Joining happens before the closes, so run() never polls a closed descriptor.
  thread_.join();
  for (int fd : listeners_) ::close(fd);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void SilentPeers::run() {
  // listeners_, then the wake pipe, then the accepted connections.
  std::vector<pollfd> watched;
  for (int fd : listeners_) watched.push_back({fd, POLLIN, 0});
  watched.push_back({wake_[0], POLLIN, 0});
  const size_t first_connection = watched.size();
  for (;;) {
    // A failed poll, such as an interrupted one, is retried.
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    // Any event on the wake pipe ends the loop, even with connections still pending.
    if (watched[listeners_.size()].revents) break;
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (!(watched[i].revents & POLLIN)) continue;
      // Accepting goes on until the nonblocking accept4 fails, which takes a burst of connections
      // in one wakeup.
      for (int fd; (fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        // A new entry has revents 0, so the drain loop below skips it until the next poll.
        watched.push_back({fd, POLLIN, 0});
        ++accepted_;
      }
    }
    for (size_t i = first_connection; i < watched.size();) {
      if (!watched[i].revents) {
        ++i;
        continue;
      }
      char sink[4096];
      ssize_t got;
      while ((got = ::read(watched[i].fd, sink, sizeof sink)) > 0) {
      }
      // An end of stream or an error or hang-up closes the connection. After the erase, i is not
      // advanced, since the next entry now sits at i.
      if (got == 0 || (watched[i].revents & (POLLERR | POLLHUP))) {
        ::close(watched[i].fd);
        ++closed_by_peer_;
        watched.erase(watched.begin() + ptrdiff_t(i));
      } else {
        ++i;
      }
    }
  }
  // Connections still open when the loop ends are closed here.
  for (size_t i = first_connection; i < watched.size(); ++i) ::close(watched[i].fd);
}

}  // namespace support
