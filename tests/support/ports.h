// Free ports for servers that tests start on loopback.
//
// A port is chosen below the kernel's ephemeral range (net.ipv4.ip_local_port_range), or
// above it when too little room is left below: no outgoing connection of any process is
// ever given such a port as its local one, so between the check and the server's own bind
// only another test's server could take it, and the choice is spread by process id and a
// per-process counter so that parallel test processes do not try the same numbers.
// Where a server can bind port 0 itself and report its port, tests prefer that.
#pragma once

#include <cstdint>
#include <string>

namespace support {

// The address of dotted `ip` ("127.0.0.1") as it travels: first octet in the low byte.
uint32_t ipv4(const std::string& ip);

// A TCP port free on `ip` (network order) at the time of asking; 0 when none was found.
uint16_t freeTcpPort(uint32_t ip);
uint16_t freeTcpPort(const std::string& ip = "127.0.0.1");

// A port P free for TCP on `ip` whose P + 4 is free for UDP too: an index server's pair.
uint16_t freeServerPortPair(uint32_t ip);
uint16_t freeServerPortPair(const std::string& ip = "127.0.0.1");

}  // namespace support
