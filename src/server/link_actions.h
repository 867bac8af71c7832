// LinkActions: the work that the server link and its searches ask to have run later, one
// after the other, on the client's event loop (a connect walk's next step, publishing, a
// search to send or extend). The client core implements it by posting events; a test may
// run the work at once. Called from any thread without the link's locks held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class Search;

// A server address as the connect action carries it.
struct ServerAddress {
  uint32_t ip = 0;  // network order
  uint16_t port = 0;
};

class LinkActions {
 public:
  virtual ~LinkActions() = default;
  // Connect to `server`, or to the best listed servers when none is given.
  virtual void connect(std::optional<ServerAddress> server) = 0;
  // The next server of the connect walk.
  virtual void tryNext() = 0;
  // Publish the shared files not yet published.
  virtual void publish() = 0;
  // Send `search` to the server in use (`extend` false) or by datagram to the next listed
  // server (`extend` true); `users` for a user search.
  virtual void search(std::shared_ptr<Search> search, bool users, bool extend) = 0;
};
