// Proxy detection over 127.0.0.0/24 only. The full search on the real ports 1080 and 3128
// runs inside a user and network namespace that the test creates (the binary runs itself
// again under `unshare -rn`), where those ports and the subnet belong to the test alone;
// without one, the same search runs on free ports of the host's loopback addresses.
#include "proxy/proxy_detect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy/loopback_servers.h"
#include "proxy/recording_progress.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/scratch_dir.h"

namespace {

constexpr const char* kInsideVariable = "TN_PROXY_DETECT_NAMESPACE";

uint32_t ip(const char* text) { return inet_addr(text); }

// A listener on ip:port that is either a SOCKS 4 proxy refusing SOCKS 5 (it grants every
// SOCKS 4 request and then holds the connection), or no proxy at all (it closes at once).
class FakeProxy {
 public:
  enum Kind { kSocks4Only, kNotAProxy };
  FakeProxy(Kind kind, const std::string& address, uint16_t port) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~FakeProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  bool ok() const { return ok_; }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      unsigned char request[64];
      ssize_t n = kind_ == kSocks4Only ? ::recv(c, request, sizeof request, 0) : 0;
      // A SOCKS 4 request without a host name is 9 bytes and ends with the empty user id.
      if (n >= 9 && request[0] == 4) {
        const unsigned char granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
        if (::send(c, granted, sizeof granted, MSG_NOSIGNAL) == 8) {
          held_.push_back(c);
          continue;
        }
      }
      ::close(c);
    }
  }
  const Kind kind_;
  int fd_ = -1;
  bool ok_ = false;
  std::vector<int> held_;  // used by the accepting thread only, closed after it ended
  std::thread thread_;
};

bool icmpAvailable() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The search of 127.0.0.0/24 for proxies on `socks_port` and `https_port`: a SOCKS 5 proxy
// at 127.0.0.5 (already listed), a SOCKS 4-only one at 127.0.0.6, an HTTPS proxy at
// 127.0.0.7 and a listener at 127.0.0.8 that is no proxy.
void searchesTheSubnet(uint16_t socks_port, uint16_t https_port) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket can be opened here (neither unprivileged nor raw)";
  support::ScratchDir dir("tn-pdetect");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  EchoServer target;
  ProxyDaemon socks5, https;
  ASSERT_EQ(socks5.start({"microsocks", "-i", "127.0.0.5", "-p", std::to_string(socks_port)}, socks_port,
                         dir.file("microsocks.log"), "127.0.0.5"),
            "");
  dir.write("tinyproxy.conf", tinyproxyConfig(https_port, target.port(), "", "127.0.0.7"));
  ASSERT_EQ(https.start({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, https_port,
                        dir.file("tinyproxy.log"), "127.0.0.7"),
            "");
  FakeProxy socks4(FakeProxy::kSocks4Only, "127.0.0.6", socks_port);
  FakeProxy not_a_proxy(FakeProxy::kNotAProxy, "127.0.0.8", https_port);
  ASSERT_TRUE(socks4.ok() && not_a_proxy.ok());

  u9_pconfig c(dir.file("proxy.conf"), {});
  c.load();
  c.addEntry(ProxyEntry("127.0.0.5", "SOCKSV5", socks_port, false));
  c.setTestTarget("127.0.0.1", target.port());
  c.setUser("alice");
  DetectOptions options;
  options.localAddresses = [] { return std::vector<uint32_t>{ip("127.0.0.1"), ip("127.0.0.9")}; };
  options.socksPort = socks_port;
  options.httpsPort = https_port;
  RecordingProgress progress;
  ASSERT_EQ(detectProxies(c, progress, options), DetectResult::kFound);

  EXPECT_EQ(progress.lines, (std::vector<std::string>{
                                "Looking for Proxy Servers", "Scanning possible subnet addresses",
                                std::string("[Security Warning!?] ") + kSecurityWarningText,
                                "Testing ports 1080 and 3128 for proxy", "Looking for SOCKS proxies",
                                "Looking for HTTPS proxies"}));
  std::vector<std::string> entries;
  for (const ProxyEntry& e : c.entries()) entries.push_back(e.protocol + " " + e.host + ":" + std::to_string(e.port));
  const std::string s = std::to_string(socks_port), h = std::to_string(https_port);
  EXPECT_EQ(entries, (std::vector<std::string>{"HTTPS :3128", "SOCKSV5 127.0.0.5:" + s,
                                               "SOCKSV4 127.0.0.6:" + s, "HTTPS 127.0.0.7:" + h}))
      << "the listed proxy is not added twice; the listener that is no proxy is removed again";
  EXPECT_EQ(c.current().host, "127.0.0.7");
  for (size_t i = 1; i < progress.fractions.size(); ++i) {
    EXPECT_GE(progress.fractions[i], 0.0);
    EXPECT_LE(progress.fractions[i], 1.0);
  }
  EXPECT_EQ(progress.fractions.back(), 1.0);
}

TEST(ProxyDetection, NothingToScanOpensNoIcmpSocket) {
  SubnetScan scan = scanSubnets({}, nullptr, 2000);
  EXPECT_FALSE(scan.icmpOpened);
  EXPECT_TRUE(scan.answered.empty());
  scan = scanSubnets({0}, nullptr, 2000);
  EXPECT_FALSE(scan.icmpOpened) << "0.0.0.0 names no subnet";

  support::ScratchDir dir("tn-pdetect");
  u9_pconfig c(dir.file("proxy.conf"), {});
  c.load();
  RecordingProgress progress;
  DetectOptions options;
  options.localAddresses = [] { return std::vector<uint32_t>{}; };
  EXPECT_EQ(detectProxies(c, progress, options), DetectResult::kNoComputers);
  EXPECT_EQ(progress.lines.back(), "[Error] Couldn't locate any other computers");
}

TEST(ProxyDetection, ScanOfTheLoopbackSubnetFindsItsAddressesOnce) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket can be opened here (neither unprivileged nor raw)";
  // Two local addresses of one /24 scan it once.
  SubnetScan scan = scanSubnets({ip("127.0.0.1"), ip("127.0.0.2")}, nullptr, 2000);
  ASSERT_TRUE(scan.icmpOpened) << scan.error;
  std::vector<uint32_t> sorted = scan.answered;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "an address recorded twice";
  EXPECT_LE(scan.answered.size(), 256u);
  EXPECT_NE(std::find(scan.answered.begin(), scan.answered.end(), ip("127.0.0.1")), scan.answered.end());
  for (uint32_t a : scan.answered) EXPECT_EQ(ntohl(a) >> 8, 0x7F0000u) << "outside 127.0.0.0/24";
}

TEST(ProxyDetection, DeclinedSecurityWarningEndsBeforeAnyPortIsTried) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket can be opened here (neither unprivileged nor raw)";
  support::ScratchDir dir("tn-pdetect");
  u9_pconfig c(dir.file("proxy.conf"), {});
  c.load();
  c.setPassword("s3cret");
  RecordingProgress progress;
  progress.answer = false;
  DetectOptions options;
  options.localAddresses = [] { return std::vector<uint32_t>{ip("127.0.0.1")}; };
  EXPECT_EQ(detectProxies(c, progress, options), DetectResult::kDeclined);
  EXPECT_EQ(progress.lines.back(), std::string("[Security Warning!?] ") + kSecurityWarningText);
  EXPECT_EQ(c.entries().size(), 1u);
}

TEST(ProxyDetection, AtMostSixteenSubnetsAreScanned) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket can be opened here (neither unprivileged nor raw)";
  std::vector<uint32_t> local;
  for (uint32_t k = 0; k < 20; ++k) local.push_back(htonl(0x7F000001u | k << 8));  // 127.0.k.1
  SubnetScan scan = scanSubnets(local, nullptr, 500);
  ASSERT_TRUE(scan.icmpOpened) << scan.error;
  EXPECT_LE(scan.answered.size(), kMaxScannedSubnets * 256);
  for (uint32_t a : scan.answered) EXPECT_LT((ntohl(a) >> 8) & 0xFF, kMaxScannedSubnets) << ip_text(a);
}

TEST(ProxyDetection, CancelStopsTheSearch) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket can be opened here (neither unprivileged nor raw)";
  support::ScratchDir dir("tn-pdetect");
  u9_pconfig c(dir.file("proxy.conf"), {});
  c.load();
  RecordingProgress progress;
  progress.cancel = true;
  DetectOptions options;
  options.localAddresses = [] { return std::vector<uint32_t>{ip("127.0.0.1")}; };
  EXPECT_EQ(detectProxies(c, progress, options), DetectResult::kCancelled);
  EXPECT_EQ(progress.lines, (std::vector<std::string>{"Looking for Proxy Servers", "Scanning possible subnet addresses"}));
}

TEST(ProxyDetection, SearchesFreeLoopbackPorts) {
  searchesTheSubnet(support::freeTcpPort("127.0.0.5"), support::freeTcpPort("127.0.0.7"));
}

// Runs only inside the namespace that SearchesPorts1080And3128InANetworkNamespace makes.
TEST(ProxyDetection, InsideNamespace) {
  if (!std::getenv(kInsideVariable)) GTEST_SKIP() << "runs only inside the namespace of the next test";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  searchesTheSubnet(1080, 3128);
}

TEST(ProxyDetection, SearchesPorts1080And3128InANetworkNamespace) {
  if (std::getenv(kInsideVariable)) GTEST_SKIP() << "already inside";
  const std::string unshare = findProgram("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed: the search of ports 1080 and 3128 needs a namespace";
  support::ScratchDir dir("tn-pdetect-ns");
  // The probe: can this user make a user and network namespace at all?
  support::ChildProcess probe({unshare, "-rn", "true"}, {.merge_errors = true, .log_path = dir.file("probe.log")});
  std::optional<int> probed = probe.wait(std::chrono::seconds(30));
  if (!probed || *probed != 0) {
    GTEST_SKIP() << "user and network namespaces are not permitted here (unshare -rn: " << dir.readText("probe.log")
                 << "); the search of the real ports 1080 and 3128 is skipped";
  }
  ::setenv(kInsideVariable, "1", 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  support::ChildProcess inside({unshare, "-rn", self, "--gtest_filter=ProxyDetection.InsideNamespace"},
                               {.merge_errors = true, .log_path = dir.file("inside.log")});
  ::unsetenv(kInsideVariable);
  std::optional<int> status = inside.wait(std::chrono::seconds(120));
  const std::string log = dir.readText("inside.log");
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_EQ(*status, 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  EXPECT_EQ(log.find("SKIPPED"), std::string::npos) << log;
}

}  // namespace
