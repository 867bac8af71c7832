/*
 * Parses every message an index server sends over TCP and passes the results to the ServerLink. On
 * connecting it queues the link's login packet and registers itself with the link. handleMessage
 * dispatches each opcode to a helper, and the helpers check counts against the remaining body
 * before allocating. The server's self-description from 0x41 is kept under record_lock_ so name
 * queries from other threads can read it. logged_in_ is set by the ID change and reported to the
 * link when the connection closes.
 */
#include "server/internal/server_connection.h"

#include <vector>

#include "settings/message_sink.h"
#include "formats/server_opcodes.h"
#include "server/server_link.h"
#include "server/internal/server_packets.h"
#include "server/internal/server_texts.h"
#include "server/peer_gateway.h"
#include "u9min/threads/error.h"

namespace {

// Reads a record list (u32 count, then the records) whose count is checked against the
// body before the list reads anything. False when the count cannot fit or a record cannot
// be read.
bool readCheckedList(u9_memory_stream& body, MetaList& list) {
  // The start position is saved so the count can be peeked; the list then re-reads the count
  // itself from the start.
  uint32_t at = body.position();
  uint32_t count = read_32(body);
  // For example, a count of 1000 needs at least 1000 × kMinRecordBytes bytes left; a smaller body
  // means the count is impossible, and nothing is allocated.
  if (!stream_can_follow(body, count, kMinRecordBytes)) return false;
  body.seek(at);
  return list.fromNetwork(body);
}

}  // namespace

ServerConnection::ServerConnection(ServerLink& link, uint32_t ip, uint16_t port)
    : Connection(ip, port), link_(link) {}

void ServerConnection::onConnected() {
  messageSink().print("%s", serverText(kTextPlacedOnQueue));
  send(link_.loginPacket());
  link_.onConnectionUp(*this);
}

// Tells the link whether this connection ever received a client ID.
void ServerConnection::onClosed() { link_.onConnectionEnded(*this, logged_in_.load()); }

std::string ServerConnection::serverName() {
  {
    // The inner scope releases record_lock_ before the server list is consulted, so the two locks
    // are never held together here.
    u9_lock_guard guard(record_lock_);
    if (record_) return record_->displayName();
  }
  if (auto listed = link_.serverList().find(ip(), uint16_t(port()))) return listed->displayName();
  return addressText();
}

std::string ServerConnection::serverDescription() {
  std::string description;
  {
    u9_lock_guard guard(record_lock_);
    if (record_) description = record_->description();
  }
  // Falls back from the identity's description to the listed record's, and then to the server
  // name.
  if (description.empty()) {
    if (auto listed = link_.serverList().find(ip(), uint16_t(port()))) description = listed->description();
  }
  return description.empty() ? serverName() : description;
}

bool ServerConnection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  switch (opcode) {
    // Returning true marks the message as handled; unknown opcodes go to
    // Connection::handleMessage.
    case OP_REJECT:
      messageSink().print("Either your client or the server is out of date.");
      return true;
    case OP_SERVER_LIST:
      handleServerList(body);
      return true;
    case OP_SEARCH_RESULTS:
      handleSearchResults(body);
      return true;
    case OP_SERVER_STATUS: {
      // There is no try here: a body cut short makes read_32 raise the library error to the caller
      // of handleMessage.
      uint32_t users = read_32(body);
      uint32_t files = read_32(body);
      link_.onServerCounts(*this, users, files);
      return true;
    }
    case OP_CALLBACK_REQUESTED: {
      uint32_t peer_ip = read_32(body);
      uint16_t peer_port = read_16(body);
      // Only a peer with a high ID (its address) can be called; others are ignored.
      if (!ClientRecord::isLowId(peer_ip)) {
        ClientRecord peer;
        peer.setClientId(peer_ip);
        peer.setPort(peer_port);
        // Records which server relayed the request.
        peer.setServer(ip(), uint16_t(port()));
        link_.peers().callPeer(peer);
      }
      return true;
    }
    case OP_CALLBACK_FAILED: {
      // A low-ID peer is identified by its ID together with this server's address.
      const ClientRecord peer = ClientRecord::lowIdOf(read_32(body), ip(), uint16_t(port()));
      link_.peers().callbackFailed(peer);
      link_.events().callbackFailed(peer);
      return true;
    }
    case OP_SERVER_MESSAGE: {
      u9_string text = read_string(body);
      messageSink().print("%s", text.c_str());
      return true;
    }
    // These fields are read only to consume the body and are then dropped.
    case OP_IGNORED_3E:
      read_32(body);
      read_string(body);
      return true;
    case OP_IGNORED_3F:
      // A non-zero flag byte means a client record follows; it is parsed and discarded.
      if (read_8(body) != 0) {
        ClientRecord ignored;
        ignored.fromNetwork(body);
      }
      return true;
    case OP_ID_CHANGE: {
      uint32_t client_id = read_32(body);
      // Stored before onLoggedIn, so the link already sees loggedIn() as true during the call.
      logged_in_.store(true);
      link_.onLoggedIn(*this, client_id);
      return true;
    }
    case OP_SERVER_IDENTITY:
      handleIdentity(body);
      return true;
    case OP_FOUND_SOURCES:
      handleFoundSources(body);
      return true;
    case OP_USER_LIST:
      handleUserList(body);
      return true;
    default:
      return Connection::handleMessage(opcode, body);
  }
}

void ServerConnection::handleServerList(u9_memory_stream& body) {
  // A u8 count allows at most 255 entries, checked at kAddressBytes each before the vector is
  // built.
  uint8_t count = read_8(body);
  if (!stream_can_follow(body, count, kAddressBytes)) return;
  std::vector<ServerList::Entry> entries(count);
  for (ServerList::Entry& entry : entries) {
    entry.ip = read_32(body);
    entry.port = read_16(body);
  }
  link_.serverList().addFromServer(entries);
}

void ServerConnection::handleSearchResults(u9_memory_stream& body) {
  // An unreadable list (or a missing more-results byte) is discarded as a whole. No more
  // records than one search keeps are held while the list is read.
  FileRecordList list;
  list.setReadCeiling(SearchResults::kMaxResultsPerSearch);
  if (!readCheckedList(body, list)) return;
  // The more-results byte must follow the list, or the whole answer is dropped.
  if (!stream_can_follow(body, 1)) return;
  bool more = read_8(body) != 0;
  link_.results().onResultList(list, more, ip(), uint16_t(port()));
}

void ServerConnection::handleIdentity(u9_memory_stream& body) {
  auto record = std::make_unique<ServerRecord>();
  // An unreadable identity is dropped, and any earlier record_ is kept.
  if (!record->fromNetwork(body)) return;
  // The server is known by the address we reached it at, whatever it says of itself.
  record->setAddress(ip(), uint16_t(port()));
  link_.serverList().updateIdentity(*record);
  // The name is taken before the record is moved into record_, and the event fires after the lock
  // is released.
  std::string name = record->displayName();
  {
    u9_lock_guard guard(record_lock_);
    record_ = std::move(record);
  }
  link_.events().serverIdentified(name);
}

void ServerConnection::handleFoundSources(u9_memory_stream& body) {
  MD4Hash file;
  std::vector<SourceAddress> sources;
  if (!readFoundSources(body, file, sources)) return;
  // Unlike the datagram path in ExServer, no server-list check is made here.
  link_.events().foundSources(file, sources, ip(), uint16_t(port()));
}

void ServerConnection::handleUserList(u9_memory_stream& body) {
  ClientRecordList list;
  // User lists are capped at the same ceiling as search results.
  list.setReadCeiling(SearchResults::kMaxResultsPerSearch);
  if (!readCheckedList(body, list)) return;
  link_.results().onClientList(list, ip(), uint16_t(port()));
}
