/*
 * Keeps the shared list of peer connections beside a list of calls still under way, each call
 * either direct (an outgoing connect submitted to the connect registry) or a call-back request
 * sent through the server gateway. connect checks under lock_ for an existing connection, a call
 * already pending and the maxConnections limit, records the call, then leaves the lock to submit
 * or request it. add, identified, callFailed, callbackFailed, abandonCall and tick later retire
 * those calls. Each change to the connection list republishes its size to prefs_.peerConnections,
 * and until start runs connect refuses every call it would have to make.
 */
#include "share/peer_connection_list.h"

#include <algorithm>

#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "formats/packet.h"
#include "net/connect_registry.h"
#include "share/peer_events.h"
#include "share/server_gateway.h"
#include "share/peer_connection.h"

PeerConnectionList::PeerConnectionList(Preferences& prefs) : prefs_(prefs) {}

void PeerConnectionList::start(socketpool& pool, ServerGateway* servers) {
  pool_ = &pool;
  servers_ = servers;
}

// events_ is atomic, so this may run while other threads are inside events().
void PeerConnectionList::setEvents(PeerEvents* events) { events_.store(events); }

PeerEvents& PeerConnectionList::events() {
  // A function-local object with the default handlers, returned while no events are set, so
  // callers never test for null.
  static PeerEvents nobody;
  PeerEvents* events = events_.load();
  return events ? *events : nobody;
}

void PeerConnectionList::publishCountLocked() {
  // Called after each change to connections_, under lock_, so the published count matches the
  // list.
  prefs_.peerConnections.store(int32_t(connections_.size()));
}

void PeerConnectionList::add(std::shared_ptr<PeerConnection> connection) {
  if (!connection) return;
  u9_lock_guard guard(lock_);
  // A connection already listed is neither added again nor allowed to retire calls.
  if (std::find(connections_.begin(), connections_.end(), connection) != connections_.end()) return;
  // Only an outgoing connection ends a direct call here; calls to a peer that connected in stay
  // until identified drops them.
  if (connection->outgoing()) {
    // The direct call that made this connection is over: it now counts as a connection.
    ClientRecord peer = connection->peer();
    std::erase_if(calls_, [&](const Call& call) { return call.direct && ClientRecord::samePeer(call.peer, peer); });
  }
  connections_.push_back(std::move(connection));
  publishCountLocked();
}

bool PeerConnectionList::remove(PeerConnection& connection) {
  u9_lock_guard guard(lock_);
  // Matched by address, since the caller holds a reference rather than the shared_ptr.
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const auto& listed) { return listed.get() == &connection; });
  if (it == connections_.end()) return false;
  connections_.erase(it);
  publishCountLocked();
  return true;
}

void PeerConnectionList::identified(PeerConnection& connection) {
  // Drops both direct and call-back calls to the peer, whichever way the connection came.
  ClientRecord peer = connection.peer();
  u9_lock_guard guard(lock_);
  dropCallsLocked(peer);
}

bool PeerConnectionList::isThisClient(const ClientRecord& peer) {
  uint32_t own_id = prefs_.clientId();
  if (peer.clientId() != own_id) return false;
  // With a high ID the ID alone does not decide: the peer port must equal prefs_.port() as well.
  if (!ClientRecord::isLowId(own_id)) return peer.port() == prefs_.port();
  // The configured server is used when there is no gateway or it reports no current server.
  ServerGateway::Server server{prefs_.serverIp(), prefs_.serverPort()};
  if (servers_) {
    if (auto current = servers_->currentServer()) server = *current;
  }
  // A low ID means something only behind a server, so the same ID behind a different server is
  // another peer.
  return ClientRecord::samePeer(peer, ClientRecord::lowIdOf(own_id, server.ip, server.port));
}

std::shared_ptr<PeerConnection> PeerConnectionList::findLocked(const ClientRecord& peer) {
  for (const auto& connection : connections_) {
    // A connection that has not said hello yet has no peer to compare.
    if (!connection->outgoing() && !connection->identified()) continue;
    // A closing connection is never handed out, so connect makes a new call instead.
    if (connection->closed()) continue;
    if (ClientRecord::samePeer(connection->peer(), peer)) return connection;
  }
  return nullptr;
}

std::shared_ptr<PeerConnection> PeerConnectionList::find(const ClientRecord& peer) {
  u9_lock_guard guard(lock_);
  return findLocked(peer);
}

bool PeerConnectionList::hasCallLocked(const ClientRecord& peer) {
  return std::any_of(calls_.begin(), calls_.end(),
                     [&](const Call& call) { return ClientRecord::samePeer(call.peer, peer); });
}

bool PeerConnectionList::hasPendingCall(const ClientRecord& peer) {
  u9_lock_guard guard(lock_);
  // A lingering call entry is not reported once a usable connection to the peer is listed.
  return !findLocked(peer) && hasCallLocked(peer);
}

void PeerConnectionList::dropCallsLocked(const ClientRecord& peer) {
  std::erase_if(calls_, [&](const Call& call) { return ClientRecord::samePeer(call.peer, peer); });
}

size_t PeerConnectionList::openCountLocked() {
  // Direct calls count because each becomes a connection; call-back requests do not. Example: 3
  // listed, 2 direct calls and 1 call-back give 5 against maxConnections.
  size_t direct = size_t(std::count_if(calls_.begin(), calls_.end(), [](const Call& call) { return call.direct; }));
  return connections_.size() + direct;
}

size_t PeerConnectionList::count() {
  u9_lock_guard guard(lock_);
  return connections_.size();
}

int PeerConnectionList::connect(const ClientRecord& peer, std::shared_ptr<PeerConnection>* existing) {
  // Checked before lock_ is taken; it reads prefs_ and the gateway only.
  if (isThisClient(peer)) return kRefused;
  uint64_t call_id = 0;
  bool high_id = !ClientRecord::isLowId(peer.clientId());
  {
    u9_lock_guard guard(lock_);
    if (auto connection = findLocked(peer)) {
      if (existing) *existing = std::move(connection);
      return kConnected;
    }
    // One call per peer: a second request while the first is under way waits for it.
    if (hasCallLocked(peer)) return kCalling;
    if (openCountLocked() >= prefs_.maxConnections) {
      messageSink().debug("Can't accept more connections.\n");
      return kLimitReached;
    }
    // The call is listed before lock_ is released, so a concurrent connect to the same peer
    // returns kCalling instead of calling again.
    if (high_id) {
      call_id = next_call_id_++;
      calls_.push_back(Call{peer, call_id, 0, true});
    }
  }
  if (high_id) {
    // The ID of a high-ID client is its address.
    auto connection = std::make_shared<PeerConnection>(*this, peer, peer.clientId(), peer.port());
    // The connection is not listed here; add lists it once the pool has it.
    if (!pool_ || !theConnectRegistry().submit(*pool_, connection)) {
      // An attempt to that address and port is already under way: that one is the call.
      u9_lock_guard guard(lock_);
      std::erase_if(calls_, [&](const Call& call) { return call.id == call_id; });
      // With a pool but a refused submit the answer stays kCalling, as another attempt is already
      // under way.
      if (!pool_) return kRefused;
    }
    return kCalling;
  }
  // A low-ID peer can only call back, which needs this client to be reachable, so two low IDs
  // cannot meet.
  if (ClientRecord::isLowId(prefs_.clientId())) return kBothLowId;
  // Listed before it is asked for: the server's refusal may come back (and look for the
  // call) before requestCallback returns.
  {
    u9_lock_guard guard(lock_);
    call_id = next_call_id_++;
    calls_.push_back(Call{peer, call_id, 0, false});
  }
  // The request goes to the server the peer is on, named in its record.
  if (!servers_ || !servers_->requestCallback(peer.serverIp(), peer.serverPort(), peer.clientId())) {
    u9_lock_guard guard(lock_);
    std::erase_if(calls_, [&](const Call& call) { return call.id == call_id; });
    return kRefused;
  }
  return kCalling;
}

void PeerConnectionList::callFailed(PeerConnection& connection) {
  ClientRecord peer = connection.peer();
  u9_lock_guard guard(lock_);
  // Only direct calls: a call-back request to the same peer stays pending.
  std::erase_if(calls_, [&](const Call& call) { return call.direct && ClientRecord::samePeer(call.peer, peer); });
}

void PeerConnectionList::callbackFailed(const ClientRecord& peer) {
  u9_lock_guard guard(lock_);
  // Only call-back requests: a direct call to the same peer stays pending.
  std::erase_if(calls_, [&](const Call& call) { return !call.direct && ClientRecord::samePeer(call.peer, peer); });
}

void PeerConnectionList::abandonCall(const ClientRecord& peer) {
  u9_lock_guard guard(lock_);
  dropCallsLocked(peer);
  for (const auto& connection : connections_) {
    // Identified and incoming connections are kept; only made, unanswered, still-open ones are
    // closed.
    if (!connection->outgoing() || connection->identified() || connection->closed()) continue;
    if (ClientRecord::samePeer(connection->peer(), peer)) connection->requestClose();
  }
}

void PeerConnectionList::tick(uint32_t elapsed_ms) {
  // Clamped so the value stays positive when cast to int32_t.
  int32_t elapsed = int32_t(std::min<uint32_t>(elapsed_ms, 0x7FFFFFFF));
  u9_lock_guard guard(lock_);
  for (const auto& connection : connections_) {
    connection->addIdle(elapsed);
    // requestClose repeats on each tick until the pool ends the connection and it leaves the list.
    if (connection->idleMs() > kIdleLimitMs) connection->requestClose();
  }
  // Saturating add: an age never wraps negative and so never escapes expiry.
  for (Call& call : calls_) call.age_ms = int32_t(std::min<int64_t>(int64_t(call.age_ms) + elapsed, 0x7FFFFFFF));
  // Example: a call aged 59000 ms after a 2000 ms tick reaches 61000 and is dropped.
  std::erase_if(calls_, [](const Call& call) { return call.age_ms > kCallExpiryMs; });
}

void PeerConnectionList::broadcast(std::unique_ptr<Packet> message) {
  if (!message) return;
  u9_lock_guard guard(lock_);
  for (const auto& connection : connections_) {
    // Each identified connection gets its own clone; unidentified ones get nothing.
    if (connection->identified()) connection->send(message->clone());
  }
}

std::vector<std::string> PeerConnectionList::descriptions() {
  u9_lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(connections_.size());
  for (const auto& connection : connections_) out.push_back(connection->description());
  return out;
}
