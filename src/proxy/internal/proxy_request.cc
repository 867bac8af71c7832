/*
 * Builds the byte strings of SOCKS 4/4A, SOCKS 5 and HTTPS CONNECT requests, and parses their
 * replies, from a u9_address and plain buffers only. proxyTargetName() and proxyTargetIp() decide
 * whether a target travels as a name or as an address, and each request builder chooses its wire
 * form from them. Addresses are copied as raw network-order bytes; ports are written high byte
 * first.
 */
#include "proxy/internal/proxy_request.h"

#include <arpa/inet.h>

#include <cstring>

#include "proxy/internal/base64.h"

namespace {

// The 4 bytes of a strictly dotted IPv4 text ("%d.%d.%d.%d", each 0..255), in network order.
std::optional<uint32_t> parseDotted(const std::string& text) {
  in_addr a{};
  // inet_pton accepts only the four-part dotted form, so "10.1" or a name gives nothing.
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

void appendIp(std::string& out, uint32_t ip_network_order) {
  char b[4];
  std::memcpy(b, &ip_network_order, 4);
  out.append(b, 4);
}

void appendPort(std::string& out, uint16_t port_host_order) {
  // Port 4661 is written as the bytes 0x12 0x35.
  out += char(port_host_order >> 8);
  out += char(port_host_order & 0xFF);
}

void takeAddress(const uint8_t* port_bytes, const uint8_t* ip_bytes, u9_address& target) {
  uint32_t ip;
  std::memcpy(&ip, ip_bytes, 4);
  target.set_ip(ip);
  target.set_port(uint16_t(port_bytes[0] << 8 | port_bytes[1]));
}

}  // namespace

std::string proxyTargetName(const u9_address& target) {
  std::string host = target.host().str();
  if (parseDotted(host)) return {};
  return host;
}

uint32_t proxyTargetIp(const u9_address& target) {
  if (target.ip() != 0) return target.ip();
  return parseDotted(target.host().str()).value_or(0);
}

std::string socks4Request(const u9_address& target, bool bind) {
  // A SOCKS 4 target is resolved locally; only one that could not be (no address) travels
  // by name, in the 4A form.
  std::string name = proxyTargetIp(target) == 0 ? proxyTargetName(target) : std::string();
  std::string out;
  out += char(4);
  out += char(bind ? 2 : 1);
  appendPort(out, bind ? 0 : target.port());
  if (name.empty()) {
    appendIp(out, proxyTargetIp(target));
  } else {
    out.append("\0\0\0\1", 4);
  }
  out += '\0';  // empty user id
  if (!name.empty()) {
    out += name;
    out += '\0';
  }
  return out;
}

bool socks4Accept(const uint8_t reply[8], u9_address& target) {
  // A refused request (second byte other than 90) stores nothing into `target`.
  if ((reply[0] != 0 && reply[0] != 4) || reply[1] != 90) return false;
  takeAddress(reply + 2, reply + 4, target);
  return true;
}

// Version 5 with two methods: 0 (none) and 2 (user/password).
std::string socks5Greeting() { return std::string("\x05\x02\x00\x02", 4); }

std::optional<std::string> socks5AuthRequest(std::string_view user, std::string_view password) {
  if (user.empty() || password.empty()) return std::nullopt;
  if (user.size() > 255 || password.size() > 255) return std::nullopt;
  std::string out;
  out += char(1);
  // Each length fits its single byte because of the 255 check above.
  out += char(user.size());
  out += user;
  out += char(password.size());
  out += password;
  return out;
}

std::optional<std::string> socks5Request(const u9_address& target, bool bind) {
  std::string name = proxyTargetName(target);
  if (name.size() > 255) return std::nullopt;
  std::string out("\x05", 1);
  out += char(bind ? 2 : 1);
  out += '\0';
  if (name.empty()) {
    out += char(1);
    appendIp(out, proxyTargetIp(target));
  } else {
    out += char(3);
    out += char(name.size());
    out += name;
  }
  appendPort(out, bind ? 0 : target.port());
  return out;
}

bool socks5ReplyHeaderOk(const uint8_t header[4]) {
  // header[2] is the reserved byte and is not checked. Any address type other than 1 (IPv4) is
  // refused.
  return header[0] == 5 && header[1] == 0 && header[3] == 1;
}

void socks5TakeAddress(const uint8_t reply[10], u9_address& target) {
  // In the 10-byte reply, the address sits at bytes 4..7 and the port at bytes 8..9.
  takeAddress(reply + 8, reply + 4, target);
}

std::string httpsConnectRequest(const u9_address& target, std::string_view user,
                                std::string_view password) {
  std::string out = "CONNECT " + target.text();
  out += ":" + std::to_string(target.port()) + " HTTP/1.0\r\n";
  out += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n";
  out += "Host: " + target.host().str() + "\r\n";
  out += "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";
  if (!user.empty()) {
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    out += "Proxy-authorization: Basic " + base64Encode(credentials) + "\r\n";
  }
  out += "\r\n";
  return out;
}

bool httpHeaderComplete(std::string_view reply) {
  for (size_t i = 0; i + 1 < reply.size(); ++i) {
    if (reply[i] != '\n') continue;
    // Both "\n\n" and "\n\r\n" end a header, so "\r\n\r\n" matches through its middle.
    if (reply[i + 1] == '\n') return true;
    if (reply[i + 1] == '\r' && i + 2 < reply.size() && reply[i + 2] == '\n') return true;
  }
  return false;
}

int httpStatusCode(std::string_view reply) {
  std::string_view first = reply.substr(0, reply.find('\n'));
  size_t space = first.find(' ');
  if (space == std::string_view::npos) return -1;
  size_t i = space + 1;
  while (i < first.size() && first[i] == ' ') ++i;
  int code = 0;
  size_t digits = 0;
  // At most 9 digits are read, so the value stays within int. "HTTP/1.0 200 OK" gives 200, and
  // "HTTP/1.0 abc" gives -1.
  for (; i < first.size() && first[i] >= '0' && first[i] <= '9' && digits < 9; ++i, ++digits) {
    code = code * 10 + (first[i] - '0');
  }
  return digits == 0 ? -1 : code;
}
