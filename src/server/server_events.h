// ServerEvents: what the server link and the searches tell the rest of the client (the
// user interface, the downloads, the upload pool). The client core implements it and fans
// the calls out; every operation has an empty default so a test or a front end overrides
// only what it shows.
// Called on the socket-pool thread (messages) and on the EventLoop thread (connect,
// search, extension) without any of the server link's locks held; an implementation must
// not block for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "records/client_record.h"

// One source of a file as a server announces it (0x42, 0x9B).
struct SourceAddress {
  uint32_t client_id = 0;  // a high ID is the peer's IP address
  uint16_t port = 0;
};

class ServerEvents {
 public:
  virtual ~ServerEvents() = default;

  // --- user interface ---
  // Logged in (0x40): the server's name (its dotted address when it has none).
  virtual void connected(const std::string& server_name) {}
  // The connection in use ended or was dropped.
  virtual void disconnected() {}
  // Server status 0x34.
  virtual void serverCounts(uint32_t users, uint32_t files) {}
  // Server identity 0x41: the name to show.
  virtual void serverIdentified(const std::string& server_name) {}
  // A search is being extended to this server (shown after "Extending to:").
  virtual void extendingTo(const std::string& server_name) {}
  // New file results were appended to the results list at [first, first + count).
  // `more` is the server's more-results flag (false for single UDP results).
  virtual void fileResults(size_t first, size_t count, bool more) {}
  // A user search answered: the client results list now holds `count` records.
  virtual void clientResults(size_t count) {}

  // --- downloads and uploads ---
  // Sources for a file (TCP 0x42 from the current server, UDP 0x9B from another).
  virtual void foundSources(const MD4Hash& file, const std::vector<SourceAddress>& sources,
                            uint32_t server_ip, uint16_t server_port) {}
  // The server could not reach a low-ID client for a callback (TCP 0x36, UDP 0x9E): the
  // downloads and the upload queue drop it. `peer` holds the low ID and the server that
  // said so (its address and TCP port), nothing else.
  virtual void callbackFailed(const ClientRecord& peer) {}
};
