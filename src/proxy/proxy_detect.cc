#include "proxy/proxy_detect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include "proxy/proxy_tester.h"
#include "u9min/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
// Echo requests are 8 bytes; a reply is read into this much and the rest, if any, dropped.
constexpr size_t kReplyBuffer = 1500;
constexpr int kRequestsPerCollect = 8;

// Closes the descriptor when the scan ends.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

uint32_t prefixOf(uint32_t ip_network_order) { return ntohl(ip_network_order) & 0xFFFFFF00u; }

uint16_t internetChecksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (n & 1) sum += uint32_t(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

std::string pingGroupRange() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  std::string line;
  std::getline(in, line);
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  return line;
}

class IcmpScanner {
 public:
  // Opens the unprivileged kind first, then the raw kind.
  bool open(std::string& error) {
    socket_.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket_.fd >= 0) return true;
    const int dgram_errno = errno;
    socket_.fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket_.fd >= 0) {
      raw_ = true;
      return true;
    }
    error = "Cannot send ICMP echo requests: unprivileged ICMP sockets are not allowed for this "
            "user's group (";
    error += std::strerror(dgram_errno);
    error += "; /proc/sys/net/ipv4/ping_group_range is \"" + pingGroupRange() +
             "\") and raw sockets need root or CAP_NET_RAW.";
    return false;
  }

  void send(uint32_t ip_network_order, uint16_t sequence) {
    uint8_t packet[8] = {kEchoRequest, 0, 0, 0, uint8_t(id_ >> 8), uint8_t(id_), uint8_t(sequence >> 8),
                         uint8_t(sequence)};
    const uint16_t sum = internetChecksum(packet, sizeof packet);
    packet[2] = uint8_t(sum >> 8);
    packet[3] = uint8_t(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip_network_order;
    // A full send buffer is waited out briefly; other errors (unreachable, a broadcast
    // address) leave that address unanswered.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::sendto(socket_.fd, packet, sizeof packet, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) >= 0 ||
          (errno != EAGAIN && errno != ENOBUFS)) {
        return;
      }
      pollfd p{socket_.fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }

  // Takes every reply waiting now (limit_ms 0) or arriving within limit_ms; the sources
  // whose /24 prefix is in `prefixes` are added to `answered` once each.
  void collect(int limit_ms, const std::set<uint32_t>& prefixes, std::set<uint32_t>& seen,
               std::vector<uint32_t>& answered) {
    pollfd p{socket_.fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return;
    uint8_t buffer[kReplyBuffer];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t n = ::recvfrom(socket_.fd, buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 0) return;
      if (!isEchoReply(buffer, size_t(n))) continue;
      const uint32_t ip = from.sin_addr.s_addr;
      if (!prefixes.count(prefixOf(ip)) || !seen.insert(ip).second) continue;
      answered.push_back(ip);
    }
  }

 private:
  bool isEchoReply(const uint8_t* data, size_t n) const {
    if (raw_) {
      // A raw socket hands over the IP header too, and every ICMP message that arrives
      // (our own requests on loopback among them).
      if (n < 20 || (data[0] >> 4) != 4) return false;
      const size_t header = size_t(data[0] & 0x0F) * 4;
      if (header < 20 || n < header + 8) return false;
      data += header;
      if (uint16_t(data[4] << 8 | data[5]) != id_) return false;
    } else if (n < 8) {
      return false;
    }
    // An unprivileged socket's identifier is the kernel's; it delivers only our replies.
    return data[0] == kEchoReply && data[1] == 0;
  }

  Descriptor socket_;
  bool raw_ = false;
  const uint16_t id_ = uint16_t(::getpid());
};

double fractionOf(Clock::time_point start, int limit_ms) {
  const double elapsed =
      double(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return std::min(1.0, (elapsed + 1) / (limit_ms + 1));
}

std::vector<uint32_t> defaultLocalAddresses() {
  std::vector<uint32_t> ips;
  for (const u9_address& a : local_host_addresses()) ips.push_back(a.ip());
  return ips;
}

// Which of `ips` accept a TCP connection on `port`: batches of at most kPortBatch
// non-blocking attempts, each batch watched for at most kPortRounds rounds. Empty after a
// cancel.
std::vector<uint32_t> acceptingAddresses(const std::vector<uint32_t>& ips, uint16_t port,
                                         ProxyProgress& progress, double from, double to) {
  std::vector<uint32_t> accepting;
  for (size_t start = 0; start < ips.size(); start += kPortBatch) {
    if (progress.cancelled()) return {};
    const size_t end = std::min(ips.size(), start + kPortBatch);
    std::vector<std::unique_ptr<u9_socket>> sockets;
    std::vector<uint32_t> batch_ips;
    u9_socket_set set;
    for (size_t i = start; i < end; ++i) {
      auto socket = std::make_unique<u9_socket>();
      if (!socket->create(U9_STREAM)) continue;
      socket->set_blocking(false);
      if (!socket->connect(u9_address(ips[i], port))) continue;
      set.add(*socket, U9_WRITABLE | U9_ERROR_EVENT);
      sockets.push_back(std::move(socket));
      batch_ips.push_back(ips[i]);
    }
    std::vector<bool> decided(sockets.size(), false);
    size_t open = sockets.size();
    for (int round = 0; round < kPortRounds && open > 0; ++round) {
      if (progress.cancelled()) return {};
      if (set.select(kPortRoundMs) <= 0) continue;
      for (size_t i = 0; i < sockets.size(); ++i) {
        if (decided[i]) continue;
        const int events = set.is_set(*sockets[i], U9_WRITABLE | U9_ERROR_EVENT);
        if (!events) continue;
        decided[i] = true;
        --open;
        set.remove(*sockets[i]);
        if ((events & U9_WRITABLE) && !(events & U9_ERROR_EVENT) && sockets[i]->pending_error() == 0) {
          accepting.push_back(batch_ips[i]);
        }
      }
    }
    progress.progress(from + (to - from) * double(end) / double(ips.size()));
  }
  return accepting;
}

// Adds `protocol` at ip:port unless it is there already, tests it quietly, and keeps it
// (made current) when it works. An entry that was there before is never removed.
bool tryCandidate(u9_pconfig& config, const std::string& protocol, uint32_t ip, uint16_t port,
                  ProxyProgress& progress) {
  const std::string host = ip_text(ip);
  size_t index = config.findEntry(protocol, host, port);
  const bool existed = index < config.entries().size();
  if (!existed) index = config.addEntry(ProxyEntry(host, protocol, port, false));
  const ProxyTestResult result = testProxySettings(config.entrySettings(index), config.testHost(),
                                                   config.testPort(), &progress, true);
  if (result == ProxyTestResult::kSuccess) {
    config.setCurrentIndex(index);
    return true;
  }
  if (!existed) config.removeEntry(index);
  return false;
}

}  // namespace

SubnetScan scanSubnets(const std::vector<uint32_t>& local, ProxyProgress* progress, int reply_wait_ms) {
  SubnetScan scan;
  std::set<uint32_t> prefix_set;
  std::vector<uint32_t> prefixes;  // in the order of `local`
  for (uint32_t ip : local) {
    if (ip == 0 || prefixes.size() >= kMaxScannedSubnets) continue;
    if (prefix_set.insert(prefixOf(ip)).second) prefixes.push_back(prefixOf(ip));
  }
  if (prefixes.empty()) return scan;

  IcmpScanner scanner;
  if (!scanner.open(scan.error)) return scan;
  scan.icmpOpened = true;
  std::set<uint32_t> seen;
  const size_t total = prefixes.size() * 256;
  size_t sent = 0;
  for (uint32_t prefix : prefixes) {
    for (uint32_t host = 0; host < 256; ++host) {
      if (progress && progress->cancelled()) return scan;
      scanner.send(htonl(prefix | host), uint16_t(sent));
      ++sent;
      if (sent % kRequestsPerCollect == 0) {
        scanner.collect(0, prefix_set, seen, scan.answered);
        if (progress) progress->progress(0.5 * double(sent) / double(total));
      }
    }
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(reply_wait_ms);
  // Every scanned address has answered once all of them are seen; nothing more can come.
  while (seen.size() < total) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (progress && progress->cancelled()) return scan;
    scanner.collect(int(std::min<long long>(left, 100)), prefix_set, seen, scan.answered);
    if (progress) progress->progress(0.5 + 0.5 * fractionOf(start, reply_wait_ms));
  }
  return scan;
}

DetectResult detectProxies(u9_pconfig& config, ProxyProgress& progress, const DetectOptions& options) {
  progress.status("Looking for Proxy Servers");
  progress.status("Scanning possible subnet addresses");
  const std::vector<uint32_t> local =
      options.localAddresses ? options.localAddresses() : defaultLocalAddresses();
  SubnetScan scan = scanSubnets(local, &progress, options.replyWaitMs);
  if (progress.cancelled()) return DetectResult::kCancelled;
  if (!scan.error.empty()) {
    progress.message("Error", scan.error);
    return DetectResult::kNoIcmp;
  }
  if (scan.answered.empty()) {
    progress.message("Error", "Couldn't locate any other computers");
    return DetectResult::kNoComputers;
  }
  if (!config.user().empty() || !config.password().empty()) {
    if (!progress.confirm("Security Warning!", kSecurityWarningText)) return DetectResult::kDeclined;
  }

  progress.status("Testing ports 1080 and 3128 for proxy");
  bool found = false;
  progress.status("Looking for SOCKS proxies");
  for (uint32_t ip : acceptingAddresses(scan.answered, options.socksPort, progress, 0.0, 0.25)) {
    if (progress.cancelled()) return DetectResult::kCancelled;
    if (tryCandidate(config, "SOCKSV5", ip, options.socksPort, progress) ||
        tryCandidate(config, "SOCKSV4", ip, options.socksPort, progress)) {
      found = true;
    }
  }
  if (progress.cancelled()) return DetectResult::kCancelled;
  progress.progress(0.5);
  progress.status("Looking for HTTPS proxies");
  for (uint32_t ip : acceptingAddresses(scan.answered, options.httpsPort, progress, 0.5, 0.75)) {
    if (progress.cancelled()) return DetectResult::kCancelled;
    if (tryCandidate(config, "HTTPS", ip, options.httpsPort, progress)) found = true;
  }
  if (progress.cancelled()) return DetectResult::kCancelled;
  progress.progress(1.0);
  return found ? DetectResult::kFound : DetectResult::kNoProxy;
}
