#include "support/loopback_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

namespace support {
namespace {

uint32_t loopbackIp() { return htonl(INADDR_LOOPBACK); }

void setNoDelay(u9_socket& socket) {
  int on = 1;
  ::setsockopt(socket.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

std::unique_ptr<u9_socket> loopbackListener() {
  auto listener = std::make_unique<u9_socket>();
  // With port 0 the system picks a free port, which portOf reads back.
  if (!listener->create(U9_STREAM) || !listener->bind(u9_address(loopbackIp(), 0)) || !listener->listen())
    throw std::runtime_error("no loopback listener");
  return listener;
}

uint16_t portOf(const u9_socket& socket) {
  std::unique_ptr<u9_address> local = socket.local_address();
  // 0 when the local address cannot be read.
  return local ? local->port() : 0;
}

LoopbackPair loopbackPair(bool no_delay) {
  LoopbackPair pair{std::make_unique<u9_socket>(), std::make_unique<u9_socket>()};
  std::unique_ptr<u9_socket> listener = loopbackListener();
  // A blocking connect completes against the listen backlog before accept is called, so one thread
  // can do both.
  if (!pair.far_end->create(U9_STREAM) || !pair.far_end->connect(u9_address(loopbackIp(), portOf(*listener))) ||
      !listener->accept(*pair.near_end))
    throw std::runtime_error("no loopback connection");
  if (no_delay) {
    setNoDelay(*pair.near_end);
    setNoDelay(*pair.far_end);
  }
  return pair;
}

bool writeAll(u9_socket& socket, const uint8_t* data, size_t count) {
  while (count > 0) {
    const int put = socket.write(data, int(count));
    // A result of 0 or less ends the loop, so a closed connection cannot make it spin.
    if (put <= 0) return false;
    data += put;
    count -= size_t(put);
  }
  return true;
}

std::vector<uint8_t> readExactly(u9_socket& socket, size_t count, int timeout_ms) {
  std::vector<uint8_t> out(count);
  size_t done = 0;
  while (done < count) {
    // The timeout covers each wait, so a steady trickle may take longer than timeout_ms in total.
    if (socket.wait(U9_READABLE, timeout_ms) == 0) break;
    const int got = socket.read(out.data() + done, int(count - done));
    if (got <= 0) break;
    done += size_t(got);
  }
  out.resize(done);
  return out;
}

}  // namespace support
