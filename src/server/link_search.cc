// The server link's searching: a search to the server in use, and its extension by datagram
// to the other listed servers, one at a time.
#include "server/server_link.h"

#include "server/internal/server_connection.h"
#include "server/internal/server_packets.h"
#include "server/internal/server_texts.h"
#include "settings/message_sink.h"

// --- searching ---

void ServerLink::sendSearch(const std::shared_ptr<Search>& search, bool users) {
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    connection = current_;
  }
  if (!connection) {
    messageSink().print("%s", serverText(kTextNotConnected));
    return;
  }
  auto packet = makeSearchPacket(users ? OP_SEARCH_USERS : OP_SEARCH, *search);
  if (!packet) return;
  {
    u9_lock_guard guard(lock_);
    extension_cursor_ = 0;
  }
  results_.searchSent(search, connection->ip(), uint16_t(connection->port()));
  connection->send(std::move(packet));
}

void ServerLink::extendToNext(const std::shared_ptr<Search>& search, bool users) {
  std::shared_ptr<ServerConnection> connection;
  std::unique_ptr<ServerRecord> target;
  {
    u9_lock_guard guard(lock_);
    connection = current_;
    if (!connection) return;
    // The server in use has the search already: it is stepped over.
    for (;;) {
      target = list_.copyAt(extension_cursor_);
      if (!target) break;
      ++extension_cursor_;
      if (!target->sameServer(connection->ip(), uint16_t(connection->port()))) break;
    }
  }
  if (!target) {
    messageSink().print("%s", serverText(kTextNoMoreExtend));
    return;
  }
  results_.searchExtended(search, target->ip(), target->port());
  sendDatagram(makeUdpSearch(users ? OP_UDP_SEARCH_USERS : OP_UDP_SEARCH, *search, target->ip(), target->port()));
  events().extendingTo(target->displayName());
}
