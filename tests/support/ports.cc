#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace support {
namespace {

constexpr int kLowest = 20000;  // below: ports that well-known local services tend to use
constexpr int kHighest = 65535 - 4;  // room for the UDP port + 4 of a pair

struct Span {
  int first = kLowest;
  int count = 0;
};

// The ports outside the ephemeral range that are tried, largest free stretch first.
Span candidates() {
  int low = 32768, high = 60999;  // the kernel's default range
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int l = 0, h = 0;
  if (range >> l >> h && l > 0 && h >= l) {
    low = l;
    high = h;
  }
  // The +4 partner of a pair must stay outside the range as well.
  const Span below{kLowest, std::max(0, low - 4 - kLowest)};
  const Span above{std::max(kLowest, high + 1), std::max(0, kHighest - std::max(kLowest, high + 1) + 1)};
  return below.count >= above.count ? below : above;
}

bool canBind(uint32_t ip, int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

uint16_t pick(uint32_t ip, bool pair) {
  static std::atomic<unsigned> counter{0};
  static const Span span = candidates();
  if (span.count <= 0) return 0;
  // Each process starts at its own place (ids of parallel tests are near each other, so
  // they are spread far apart) and walks on from the last port it handed out.
  const unsigned start = unsigned(::getpid()) * 7919u;
  for (int attempt = 0; attempt < 500; ++attempt) {
    const unsigned n = counter.fetch_add(pair ? 5 : 1);
    const uint16_t port = uint16_t(span.first + int((start + n) % unsigned(span.count)));
    if (!canBind(ip, SOCK_STREAM, port)) continue;
    if (pair && !canBind(ip, SOCK_DGRAM, uint16_t(port + 4))) continue;
    return port;
  }
  return 0;
}

}  // namespace

uint32_t ipv4(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return a.s_addr;
}

uint16_t freeTcpPort(uint32_t ip) { return pick(ip, false); }
uint16_t freeTcpPort(const std::string& ip) { return freeTcpPort(ipv4(ip)); }
uint16_t freeServerPortPair(uint32_t ip) { return pick(ip, true); }
uint16_t freeServerPortPair(const std::string& ip) { return freeServerPortPair(ipv4(ip)); }

}  // namespace support
