// Proxy detection: finds the computers of the local /24 subnets that answer an ICMP echo,
// then tries each of them for a SOCKS proxy (port 1080: SOCKS 5, else SOCKS 4) and an HTTPS
// proxy (port 3128), testing each candidate quietly (proxy_tester.h). Working candidates are
// added to the model and the last one found becomes current; failing ones are removed again.
//
// ICMP: an unprivileged ICMP socket (SOCK_DGRAM, IPPROTO_ICMP) where the kernel allows it
// for the user's group (/proc/sys/net/ipv4/ping_group_range), else a raw socket (root or
// CAP_NET_RAW); without either the detection says so and ends.
//
// Runs on the caller's thread and blocks it; `progress` shows its texts and fractions, and
// its cancel ends the detection at the next check.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proxy/proxy_config.h"
#include "proxy/proxy_progress.h"

struct DetectOptions {
  // The local IPv4 addresses (network order) whose /24 subnets are scanned. By default the
  // addresses of the machine's interfaces that are up.
  std::function<std::vector<uint32_t>()> localAddresses;
  uint16_t socksPort = 1080;
  uint16_t httpsPort = 3128;
  // How long replies are still collected after the last echo request.
  int replyWaitMs = 2000;
};

enum class DetectResult {
  kFound,          // at least one working proxy was added and made current
  kNoProxy,        // computers answered, but none carries a working proxy on the two ports
  kNoComputers,    // "Couldn't locate any other computers"
  kNoIcmp,         // no ICMP socket could be opened
  kDeclined,       // the security warning was answered with Cancel
  kCancelled,      // the progress object's cancel
};

// The whole detection, with the texts and messages of the settings page.
DetectResult detectProxies(u9_pconfig& config, ProxyProgress& progress,
                           const DetectOptions& options = {});

// The subnet scan alone.
struct SubnetScan {
  std::vector<uint32_t> answered;  // network order, each once, in the order of the replies
  bool icmpOpened = false;         // whether an ICMP socket was opened at all
  std::string error;               // why no ICMP socket could be opened ("" otherwise)
};
// Scans the /24 subnet of each distinct prefix among `local` (network order; 0.0.0.0 is
// skipped; at most kMaxScannedSubnets subnets). With no subnet, no socket is opened.
SubnetScan scanSubnets(const std::vector<uint32_t>& local, ProxyProgress* progress, int reply_wait_ms);

inline constexpr size_t kMaxScannedSubnets = 16;
// Non-blocking connection attempts at once, and select rounds that watch one batch.
inline constexpr size_t kPortBatch = 64;
inline constexpr int kPortRounds = 30;
inline constexpr int kPortRoundMs = 100;

// The message of the detection when a user name or password is filled in.
inline constexpr const char* kSecurityWarningText =
    "You have entered a username/password.  The auto detection\n"
    "process will send this information to other computers on\n"
    "your local network.  If you are not on a secure network this could\n"
    "be a security risks and you should hit cancel.\n";
