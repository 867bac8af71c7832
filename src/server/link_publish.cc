// The server link's publishing of the shared files, and the requests made for the downloads
// and the peer connections (sources, callbacks).
#include "server/server_link.h"

#include <algorithm>
#include <cstring>

#include "server/peer_gateway.h"
#include "server/internal/server_connection.h"
#include "server/internal/server_packets.h"
#include "settings/preferences.h"
#include "u9min/threads/error.h"

namespace {

bool hashLess(const MD4Hash& a, const MD4Hash& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; }

}  // namespace

// --- publishing ---

void ServerLink::setSharedFiles(FileRecordList* shared) {
  u9_lock_guard guard(lock_);
  shared_ = shared;
}

size_t ServerLink::publish() {
  if (!hasher_done_.load()) return 0;
  std::unique_ptr<Packet> packet;
  size_t count = 0;
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    if (!current_ || !current_->loggedIn() || !shared_) return 0;
    connection = current_;
    u9_lock_guard files_guard(shared_->lock());
    std::vector<const FileRecord*> fresh;
    for (const auto& item : shared_->items()) {
      auto* file = static_cast<const FileRecord*>(item.get());
      if (!std::binary_search(published_.begin(), published_.end(), file->hash(), hashLess)) {
        fresh.push_back(file);
      }
    }
    if (fresh.empty()) return 0;
    packet = makePublishPacket(fresh);
    for (const FileRecord* file : fresh) {
      published_.insert(std::upper_bound(published_.begin(), published_.end(), file->hash(), hashLess),
                        file->hash());
    }
    count = fresh.size();
  }
  log_printf("Publishing\n");
  connection->send(std::move(packet));
  return count;
}

void ServerLink::publishOne(std::unique_ptr<FileRecord> file) {
  if (!file) return;
  std::unique_ptr<Packet> packet;
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    if (shared_) {
      // One hold for the look-up and the append, so that no other writer adds it between.
      u9_lock_guard files_guard(shared_->lock());
      // The look-up under the hold already taken: the list's lock is not re-entrant.
      if (!shared_->findByHashLocked(file->hash())) shared_->append(std::make_unique<FileRecord>(*file));
    }
    // Until the hasher's walk is done the file waits in the shared list; the walk's end
    // publishes every shared file not yet published (event 16).
    if (!hasher_done_.load() || !current_ || !current_->loggedIn()) return;
    if (std::binary_search(published_.begin(), published_.end(), file->hash(), hashLess)) return;
    connection = current_;
    packet = makePublishPacket({file.get()});
    published_.insert(std::upper_bound(published_.begin(), published_.end(), file->hash(), hashLess),
                      file->hash());
  }
  log_printf("Publishing\n");
  connection->send(std::move(packet));
}

// --- downloads and peers ---

void ServerLink::requestSources(const MD4Hash& file, uint32_t ip, uint16_t port) {
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    connection = current_;
  }
  if (connection && connection->isServer(ip, port)) {
    connection->send(makeGetSourcesPacket(file));
  } else {
    sendDatagram(makeUdpGetSources(file, ip, port));
  }
}

bool ServerLink::requestCallback(uint32_t ip, uint16_t port, uint32_t client_id) {
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    connection = current_;
  }
  if (connection && connection->isServer(ip, port)) {
    connection->send(makeCallbackPacket(client_id));
    return true;
  }
  if (ip == 0 || port == 0 || !ex_server_) return false;
  ClientRecord own = prefs_.identity();
  sendDatagram(makeUdpCallback(prefs_.clientId(), own.port(), client_id, ip, port));
  return true;
}
