/*
 * Handles one connection to a server. Once connected, it sends the login packet and tells the
 * ServerLink. It then decodes each message by opcode and passes the result to the link's server
 * list, search results, peers or events. Counted lists are checked against the bytes left before
 * they are read, and a malformed list is discarded. The identity record the server sends is kept
 * under record_lock_ and preferred for the server's name and description.
 */
#include "server/server_connection.h"

#include <vector>

#include "core/message_sink.h"
#include "server/server_link.h"
#include "server/server_packets.h"
#include "server/server_texts.h"
#include "share/peer_connection_list.h"
#include "u9min/threads/error.h"

namespace {

// Smallest network forms: a file or client record is hash, ID, port and a tag count.
constexpr uint32_t kMinRecordBytes = 16 + 4 + 2 + 4;
// A server-list entry or a source: ip (or client ID) and port.
constexpr uint32_t kAddressBytes = 6;

}  // namespace

ServerConnection::ServerConnection(ServerLink& link, uint32_t ip, uint16_t port)
    : Connection(ip, port), link_(link) {}

// logged_in_ stays false here; it is set only when the server assigns an ID.
void ServerConnection::onConnected() {
  messageSink().print("%s", serverText(kTextPlacedOnQueue));
  send(link_.loginPacket());
  link_.onConnectionUp(*this);
}

void ServerConnection::onClosed() { link_.onConnectionEnded(*this, logged_in_.load()); }

// Prefers the identity the server sent, then the server-list entry for this address, then the
// address text.
std::string ServerConnection::serverName() {
  {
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
  if (description.empty()) {
    if (auto listed = link_.serverList().find(ip(), uint16_t(port()))) description = listed->description();
  }
  return description.empty() ? serverName() : description;
}

// Unknown opcodes go to the base Connection handler.
bool ServerConnection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  switch (opcode) {
    case kReject:
      messageSink().print("Either your client or the server is out of date.");
      return true;
    case kServerList:
      handleServerList(body);
      return true;
    case kSearchResults:
      handleSearchResults(body);
      return true;
    case kServerStatus: {
      uint32_t users = read_32(body);
      uint32_t files = read_32(body);
      link_.onServerCounts(*this, users, files);
      return true;
    }
    case kCallbackRequested: {
      uint32_t peer_ip = read_32(body);
      uint16_t peer_port = read_16(body);
      // Only a peer with a high ID (its address) can be called; others are ignored.
      if (!ClientRecord::isLowId(peer_ip)) {
        ClientRecord peer;
        peer.setClientId(peer_ip);
        peer.setPort(peer_port);
        // The peer carries the address and port of the server that relayed the request.
        peer.setServer(ip(), uint16_t(port()));
        link_.peers().connect(peer);
      }
      return true;
    }
    case kCallbackFailed: {
      uint32_t client_id = read_32(body);
      link_.peers().callbackFailed(client_id, ip());
      link_.events().callbackFailed(client_id, ip());
      return true;
    }
    case kServerMessage: {
      u9_string text = read_string(body);
      messageSink().print("%s", text.c_str());
      return true;
    }
    case kIgnored3E:
      read_32(body);
      read_string(body);
      return true;
    case kIgnored3F:
      if (read_8(body) != 0) {
        ClientRecord ignored;
        ignored.fromNetwork(body);
      }
      return true;
    case kIdChange: {
      uint32_t client_id = read_32(body);
      // Set before onLoggedIn, so the flag is already true for whatever the link does next,
      // including onClosed.
      logged_in_.store(true);
      link_.onLoggedIn(*this, client_id);
      return true;
    }
    case kServerIdentity:
      handleIdentity(body);
      return true;
    case kFoundSources:
      handleFoundSources(body);
      return true;
    case kUserList:
      handleUserList(body);
      return true;
    default:
      return Connection::handleMessage(opcode, body);
  }
}

void ServerConnection::handleServerList(u9_memory_stream& body) {
  // The count is one byte, so there are at most 255 entries. When countFits rejects count entries
  // of kAddressBytes each, the whole list is skipped.
  uint8_t count = read_8(body);
  if (!countFits(body, count, kAddressBytes)) return;
  for (uint8_t i = 0; i < count; ++i) {
    uint32_t server_ip = read_32(body);
    uint16_t server_port = read_16(body);
    link_.serverList().addIfNew(server_ip, server_port);
  }
}

void ServerConnection::handleSearchResults(u9_memory_stream& body) {
  // The count is checked before the list reads anything; an unreadable list (or a missing
  // more-results byte) is discarded as a whole.
  uint32_t at = body.position();
  uint32_t count = read_32(body);
  if (!countFits(body, count, kMinRecordBytes)) return;
  body.seek(at);
  FileRecordList list;
  if (!list.fromNetwork(body)) return;
  // A list without its more-results byte is dropped, records and all.
  if (bytesLeft(body) < 1) return;
  bool more = read_8(body) != 0;
  link_.results().onResultList(list, more);
}

void ServerConnection::handleIdentity(u9_memory_stream& body) {
  auto record = std::make_unique<ServerRecord>();
  // On a parse failure the previous identity stays in place.
  if (!record->fromNetwork(body)) return;
  // The server is known by the address we reached it at, whatever it says of itself.
  record->setAddress(ip(), uint16_t(port()));
  link_.serverList().updateIdentity(*record);
  // The name is taken before the move, which empties record.
  std::string name = record->displayName();
  {
    u9_lock_guard guard(record_lock_);
    record_ = std::move(record);
  }
  link_.events().serverIdentified(name);
}

void ServerConnection::handleFoundSources(u9_memory_stream& body) {
  MD4Hash file;
  readAll(body, file.bytes, 16);
  uint8_t count = read_8(body);
  if (!countFits(body, count, kAddressBytes)) return;
  // Sized to the checked count, with one client ID and port per entry.
  std::vector<SourceAddress> sources(count);
  for (SourceAddress& source : sources) {
    source.client_id = read_32(body);
    source.port = read_16(body);
  }
  link_.events().foundSources(file, sources, ip(), uint16_t(port()));
}

void ServerConnection::handleUserList(u9_memory_stream& body) {
  // Same count check and rewind as handleSearchResults, but no trailing byte follows a user list.
  uint32_t at = body.position();
  uint32_t count = read_32(body);
  if (!countFits(body, count, kMinRecordBytes)) return;
  body.seek(at);
  ClientRecordList list;
  if (!list.fromNetwork(body)) return;
  link_.results().onClientList(list);
}
