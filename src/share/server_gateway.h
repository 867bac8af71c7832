// ServerGateway: what the peer connection list asks of the server link. The client core
// implements it over its ServerLink, so that the peer connections know nothing else of the
// servers. Called from the EventLoop, the download worker and the socket pool; an
// implementation takes its own locks.
#pragma once

#include <cstdint>
#include <optional>

class ServerGateway {
 public:
  virtual ~ServerGateway() = default;
  struct Server {
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
  };
  // The server in use, if any.
  virtual std::optional<Server> currentServer() = 0;
  // Asks the server at (ip, port) to have the low-ID client `client_id` call this one
  // back. False when nothing could be sent.
  virtual bool requestCallback(uint32_t ip, uint16_t port, uint32_t client_id) = 0;
};
