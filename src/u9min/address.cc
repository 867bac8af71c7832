/*
 * Holds an IPv4 address as a network-order IP, a port kept in network order, and optional host
 * text, and turns between text and addresses. Text output prefers the host text over the dotted
 * IP. Helpers list the machine's own name and interface addresses, and resolve a name to its first
 * IPv4 answer, or keep only the name when a proxy resolves it.
 */
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "u9min/socket.h"
#include "u9min/string/text.h"

namespace {

// Fails on null or on anything but a valid dotted quad, and leaves `ip_network_order` untouched
// then.
bool parse_dotted(const char* text, uint32_t& ip_network_order) {
  in_addr parsed{};
  if (!text || inet_pton(AF_INET, text, &parsed) != 1) return false;
  ip_network_order = parsed.s_addr;
  return true;
}

}  // namespace

// The host text is always kept, but the IP is set only when the host is a dotted quad; a name
// leaves ip_ as it was initialised.
u9_address::u9_address(const char* host, uint16_t port) : host_(host) {
  parse_dotted(host, ip_);
  set_port(port);
}

u9_address::u9_address(uint32_t ip_network_order, uint16_t port) : ip_(ip_network_order) {
  set_port(port);
}

uint16_t u9_address::port() const { return ntohs(port_n_); }

void u9_address::set_port(uint16_t port) { port_n_ = htons(port); }

// Prints the low byte first: on a little-endian host the low byte of a network-order value is the
// first octet.
void u9_address::text(u9_stream& stream) const {
  if (host_.length())
    stream_printf(stream, "%s", host_.c_str());
  else
    stream_printf(stream, "%d.%d.%d.%d", int(ip_ & 0xFF), int((ip_ >> 8) & 0xFF),
                  int((ip_ >> 16) & 0xFF), int(ip_ >> 24));
}

std::string u9_address::text() const { return host_.length() ? host_.str() : ip_text(ip_); }

std::string u9_address::reverse_lookup() const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ip_;
  address.sin_port = port_n_;
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes a missing name fail instead of giving back numeric text, so an empty string
  // means no name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name, sizeof name,
                  nullptr, 0, NI_NAMEREQD) != 0)
    return std::string();
  return name;
}

bool u9_address::host_name(u9_stream& stream) const {
  std::string name = reverse_lookup();
  if (name.empty()) return false;
  stream_printf(stream, "%s", name.c_str());
  return true;
}

std::string ip_text(uint32_t ip_network_order) {
  char text[16];
  uint32_t ip = ip_network_order;
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF,
                (ip >> 16) & 0xFF, ip >> 24);
  return text;
}

std::string local_host_name() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return std::string();
  // A truncated name may lack its terminator, so the last byte is forced to NUL.
  name[sizeof name - 1] = 0;
  return name;
}

// The IPv4 addresses of the interfaces that are up, loopback only when there is no other.
std::vector<u9_address> local_host_addresses() {
  std::vector<u9_address> found, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP)) continue;
    uint32_t ip = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    u9_address address(ip, 0);
    if (entry->ifa_flags & IFF_LOOPBACK)
      loopback.push_back(address);
    else
      found.push_back(address);
  }
  freeifaddrs(list);
  return found.empty() ? loopback : found;
}

bool reserved_invalid_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // The size check needs a label before ".invalid" (8 characters): "a.invalid" counts, ".invalid"
  // alone does not.
  return equals_nocase(name, "invalid") || (name.size() > 8 && ends_with_nocase(name, ".invalid"));
}

std::unique_ptr<u9_address> resolve_host(const char* text, bool proxy_resolves) {
  if (!text) return nullptr;
  if (proxy_resolves) {
    // The proxy resolves the name: no look-up here, only the text travels.
    auto address = std::make_unique<u9_address>();
    address->set_host(text);
    return address;
  }
  uint32_t ip;
  // Dotted text needs no look-up; the constructor parses the IP from it.
  if (parse_dotted(text, ip)) return std::make_unique<u9_address>(text, 0);
  if (!*text || reserved_invalid_name(text)) return nullptr;  // nothing to look up
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &answers) != 0 || !answers) return nullptr;
  std::unique_ptr<u9_address> address;
  // Takes the first IPv4 answer and keeps the text as the host; with none, the result is null.
  for (addrinfo* a = answers; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    address = std::make_unique<u9_address>(text, 0);
    address->set_ip(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    break;
  }
  freeaddrinfo(answers);
  return address;
}
