// The bytes of the proxy handshakes: requests built and replies checked, with no socket in
// sight, so that the exact wire form is testable on its own. ProxySocket drives them.
// All multi-byte integers on these wires are in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "u9min/socket.h"

// The name to hand to the proxy for `target`: its host name, or "" when it has none or when
// the "name" is just the dotted form of an IPv4 address (then the address is sent instead).
std::string proxyTargetName(const u9_address& target);
// The target's 4 address bytes in network order; taken from a dotted host text when the
// address itself was left 0 (a proxy-resolved address from the connector's resolve()).
uint32_t proxyTargetIp(const u9_address& target);

// SOCKS 4 CONNECT (bind = false) or BIND request: 04, command, port (0 for BIND), address
// (0.0.0.1 in the 4A form for a target that has a name but no address), an empty user id,
// then the name and a 0 byte in the 4A form.
std::string socks4Request(const u9_address& target, bool bind);
// Checks an 8-byte SOCKS 4 reply (first byte 0 or 4, second 90 = granted); on success stores
// the reported address and port into `target`.
bool socks4Accept(const uint8_t reply[8], u9_address& target);

// SOCKS 5 greeting offering "no authentication" and "user/password".
std::string socks5Greeting();
// The user/password sub-negotiation, or nothing when either is empty or longer than 255 bytes.
std::optional<std::string> socks5AuthRequest(std::string_view user, std::string_view password);
// SOCKS 5 CONNECT or BIND request: address type 01 with the address, or 03 with the name;
// then the port (0 for BIND). Nothing when the name does not fit its length byte.
std::optional<std::string> socks5Request(const u9_address& target, bool bind);
// Length of a SOCKS 5 reply with an IPv4 bound address, the only kind accepted.
constexpr size_t kSocks5ReplySize = 10;
// Checks the first 4 bytes of a SOCKS 5 reply: version 5, reply code 0, address type 01.
bool socks5ReplyHeaderOk(const uint8_t header[4]);
// Stores the bound address and port of a complete 10-byte reply into `target`.
void socks5TakeAddress(const uint8_t reply[10], u9_address& target);

// The HTTPS CONNECT request, Basic authorisation included when `user` is not empty.
std::string httpsConnectRequest(const u9_address& target, std::string_view user,
                                std::string_view password);
// True when the reply text so far holds a complete header: a line feed followed by CR LF or
// by another line feed.
bool httpHeaderComplete(std::string_view reply);
// The status code: the number after the first space of the first line; -1 when there is none.
int httpStatusCode(std::string_view reply);
