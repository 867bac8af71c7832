// Process-wide settings of the networking layer that the client core sets at start-up
// (before the pool starts), so that this layer depends on nothing above it:
// - the local IPv4 address that every listening door, outgoing connection and datagram
//   socket binds to (0: any; the client's --bind option);
// - where user-visible messages of this layer go (the core points it at its message sink).
//
// Threads: the setters may be called from any thread; readers see the latest value.
#pragma once

#include <cstdint>
#include <memory>

#include "u9min/socket.h"

// `ip` in network order (first octet in the low byte); 0 binds to any address.
void setLocalBindAddress(uint32_t ip);
uint32_t localBindAddress();

// Receives each user-visible message of this layer as one line of text (without a line
// feed). Null restores the default, which writes the line to the log.
using NetMessageHandler = void (*)(const char* text);
void setNetMessageHandler(NetMessageHandler handler);
void showNetMessage(const char* text);

// A socket listening on `port` (0: a port the system picks) through the process-wide
// connector, or directly on the local bind address when one is set and no proxy is in
// use. Null on failure.
std::unique_ptr<u9_socket> listenSocket(uint16_t port, int timeout_ms);
// A blocking connect to `target` (its port set) through the connector, or directly from
// the local bind address when one is set and no proxy is in use: the socket comes back
// connected and in blocking mode, or null.
std::unique_ptr<u9_socket> connectSocket(const u9_address& target, u9_progress* progress = nullptr);
// Binds a datagram socket to the local bind address, if one is set. False when refused.
bool bindDatagramSocket(u9_socket& socket);
