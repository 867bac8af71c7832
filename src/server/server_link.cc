/*
 * Runs the link's connection life cycle: a connect request fills the try list and tryNext submits
 * one attempt as pending_, onConnectionUp makes it current_, onLoggedIn ends the walk and
 * schedules publishing, and onConnectionEnded either schedules the next attempt or ends the walk.
 * The periodic pass gives up slow logins and probes listed servers, and the queries read the same
 * state. current_, pending_, trying_ and try_list_ change only under lock_. Each ServerEvents call
 * is made after lock_ is released, so a handler that calls back into the link cannot deadlock on
 * it.
 */
#include "server/server_link.h"

#include <algorithm>

#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "net/connect_registry.h"
#include "net/st_socket_pool.h"
#include "server/internal/ex_server.h"
#include "server/internal/server_connection.h"
#include "server/internal/server_packets.h"
#include "server/internal/server_texts.h"
#include "server/peer_gateway.h"
#include "u9min/threads/error.h"

ServerLink::ServerLink(Preferences& prefs, PeerGateway& peers) : prefs_(prefs), peers_(peers) {
  // actions_ is read when the search is posted, not when the poster is set, so searches posted
  // before setActions are dropped.
  results_.setPoster([this](std::shared_ptr<Search> search, bool users, bool extend) {
    if (actions_) actions_->search(std::move(search), users, extend);
  });
  results_.setEvents(events_.load());
}

ServerLink::~ServerLink() = default;

void ServerLink::start(stsocketpool& pool) {
  pool_ = &pool;
  ex_server_ = std::make_shared<ExServer>(pool, *this);
  ex_server_->open();
}

void ServerLink::setActions(LinkActions* actions) { actions_ = actions; }

void ServerLink::setEvents(ServerEvents* events) {
  // A null receiver falls back to the empty default_events_, so events() never dereferences null.
  events_.store(events ? events : &default_events_);
  results_.setEvents(events_.load());
}

ServerEvents& ServerLink::events() { return *events_.load(); }

// --- connecting ---

std::shared_ptr<ServerConnection> ServerLink::closeCurrentLocked() {
  std::shared_ptr<ServerConnection> closed = std::move(current_);
  current_.reset();
  if (closed) {
    // Detaching before the close makes its onConnectionEnded return early, so a server the user
    // let go is neither reported as "Can't connect to" nor used to carry on a walk.
    closed->detach();
    closed->requestClose();
    // The published set belongs to the server in use; clearing it makes the next server receive
    // every shared file again.
    published_.clear();
    users_ = files_ = 0;
  }
  return closed;
}

void ServerLink::abandonPendingLocked() {
  // An attempt still in its connect job: when it connects it is closed at once instead of
  // becoming the current connection.
  if (pending_) {
    // The attempt is only detached here; onConnectionUp closes it when its connect job finishes.
    pending_->detach();
    pending_.reset();
  }
}

void ServerLink::connectTo(uint32_t ip, uint16_t port) {
  std::shared_ptr<ServerConnection> closed;
  {
    u9_lock_guard guard(lock_);
    // The walk check comes first, so a connectTo during a walk prints "Already trying" even for
    // the server in use.
    if (trying_) {
      messageSink().print("%s", serverText(kTextAlreadyTrying));
      return;
    }
    if (current_ && current_->isServer(ip, port)) {
      messageSink().print("%s", serverText(kTextAlreadyConnectedTo));
      return;
    }
    // The server in use is let go before the new one is known to answer.
    closed = closeCurrentLocked();
    try_list_.clear();
    // A listed record supplies the display name and known tags; an unlisted address is tried as a
    // bare record.
    std::unique_ptr<ServerRecord> record = list_.find(ip, port);
    if (!record) record = std::make_unique<ServerRecord>(ip, port);
    try_list_.push_back(std::move(record));
    tryNext();
  }
  if (closed) events().disconnected();
}

void ServerLink::connectAny() {
  u9_lock_guard guard(lock_);
  if (current_) {
    messageSink().print("%s", serverText(kTextAlreadyConnected));
  } else if (trying_) {
    messageSink().print("%s", serverText(kTextAlreadyTrying));
  } else {
    std::vector<std::unique_ptr<ServerRecord>> sorted = list_.sortedCopies(ServerList::kConnectCandidates);
    try_list_.assign(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
    tryNext();
  }
}

void ServerLink::disconnect() {
  std::shared_ptr<ServerConnection> closed;
  {
    u9_lock_guard guard(lock_);
    closed = closeCurrentLocked();
    abandonPendingLocked();
    trying_ = false;
    try_list_.clear();
  }
  if (closed) events().disconnected();
}

void ServerLink::tryNext() {
  // lock_ is re-entrant, so this also runs when called from connectTo or connectAny, which already
  // hold it.
  u9_lock_guard guard(lock_);
  if (try_list_.empty()) {
    trying_ = false;
    return;
  }
  std::unique_ptr<ServerRecord> record = std::move(try_list_.front());
  try_list_.pop_front();
  messageSink().print("%s %s ....", serverText(kTextConnectingTo), record->displayName().c_str());
  auto connection = std::make_shared<ServerConnection>(*this, record->ip(), record->port());
  // A refused submit ends the connection at once (its onClosed runs on this thread, under
  // this lock, and carries on with the try list when a walk is under way).
  if (!pool_ || !theConnectRegistry().submit(*pool_, connection)) {
    if (!pool_) connection->close();
    messageSink().print("%s", serverText(kTextAlreadyTryingThis));
    return;
  }
  // pending_ and trying_ are set only after a successful submit.
  pending_ = std::move(connection);
  trying_ = true;
}

void ServerLink::onConnectionUp(ServerConnection& connection) {
  std::shared_ptr<ServerConnection> closed;
  {
    u9_lock_guard guard(lock_);
    if (pending_.get() == &connection) pending_.reset();
    // A detached attempt was abandoned by disconnect while in its connect job and is closed
    // instead of becoming current.
    if (connection.detached()) {
      connection.requestClose();
      return;
    }
    if (current_ && current_.get() != &connection) closed = closeCurrentLocked();
    // shared_from_this works because tryNext created the connection with make_shared.
    current_ = std::static_pointer_cast<ServerConnection>(connection.shared_from_this());
    // Starts the login timeout that tick checks.
    connected_at_ms_ = client_clock_ms();
    users_ = files_ = 0;
  }
  if (closed) events().disconnected();
}

void ServerLink::onLoggedIn(ServerConnection& connection, uint32_t client_id) {
  {
    u9_lock_guard guard(lock_);
    if (current_.get() != &connection) return;  // a connection the link has let go
    prefs_.setClientId(client_id, connection.ip(), uint16_t(connection.port()));
  }
  events().connected(connection.serverName());
  // Asks the newly logged-in server for its server list.
  connection.send(makeBarePacket(OP_GET_SERVER_LIST));
  peers_.clientIdChanged(client_id, connection.ip());
  {
    u9_lock_guard guard(lock_);
    // Let go while the steps above ran unlocked: a walk started since then is not ours.
    if (current_.get() != &connection) return;
    // A walk ends only once a server has logged the client in.
    trying_ = false;
    try_list_.clear();
  }
  if (actions_) actions_->publish();
}

void ServerLink::onConnectionEnded(ServerConnection& connection, bool logged_in) {
  bool was_current = false;
  bool failed = false;   // an attempt of a walk that never logged in
  bool walk_on = false;  // ... and more servers are left to try
  {
    u9_lock_guard guard(lock_);
    if (pending_.get() == &connection) pending_.reset();
    if (current_.get() == &connection) {
      current_.reset();
      published_.clear();
      users_ = files_ = 0;
      was_current = true;
    }
    if (connection.detached()) return;
    // A connection that had logged in is not a failure; its walk already ended in onLoggedIn.
    failed = !logged_in && trying_;
    walk_on = failed && !try_list_.empty();
    // The walk ends with its last server here rather than in a later tryNext: once "Can't
    // connect to" shows, a new connect request is no longer "Already trying", and no stale
    // tryNext can end a walk that the user started meanwhile.
    if (failed && !walk_on) trying_ = false;
  }
  if (was_current) events().disconnected();
  if (failed) messageSink().print("%s: %s", serverText(kTextCantConnectTo), connection.addressText().c_str());
  // The next attempt is scheduled through actions_, so tryNext runs on the EventLoop thread rather
  // than the socket-pool thread.
  if (walk_on && actions_) actions_->tryNext();
}

void ServerLink::onServerCounts(ServerConnection& connection, uint32_t users, uint32_t files) {
  {
    u9_lock_guard guard(lock_);
    if (current_.get() != &connection) return;
    users_ = users;
    files_ = files;
  }
  // The listed record shows what its server last reported, by status answer or by this.
  list_.updateCounts(connection.ip(), uint16_t(connection.port()), users, files);
  events().serverCounts(users, files);
}

std::unique_ptr<Packet> ServerLink::loginPacket() { return makeLoginPacket(prefs_.identity()); }

void ServerLink::getServerStats() {
  if (!sendToServer(makeBarePacket(OP_GET_STATS))) {
    messageSink().print("%s", serverText(kTextNotConnected));
  }
}

bool ServerLink::sendToServer(std::unique_ptr<Packet> packet) {
  std::shared_ptr<ServerConnection> connection;
  {
    u9_lock_guard guard(lock_);
    // The shared_ptr copy keeps the connection alive while it sends without lock_ held.
    connection = current_;
  }
  if (!connection || !packet) return false;
  connection->send(std::move(packet));
  return true;
}

void ServerLink::sendDatagram(std::unique_ptr<UDPPacket> datagram) {
  if (ex_server_ && datagram) ex_server_->sendTo(std::move(datagram));
}

// --- periodic work ---

void ServerLink::tick(uint32_t elapsed_ms) {
  {
    u9_lock_guard guard(lock_);
    // Unsigned subtraction copes with clock wrap; for example, connected at 1000 with a timeout of
    // 60000, the close comes at 61001, when the difference is 60001.
    if (current_ && !current_->loggedIn() &&
        client_clock_ms() - connected_at_ms_ > login_timeout_ms_.load()) {
      current_->requestClose();  // its end carries on with the try list
    }
  }
  // Each due record gets a status-request datagram stamped with the client clock.
  list_.tick(elapsed_ms, prefs_.removeDeadServers != 0, [this](const ServerRecord& record) {
    sendDatagram(makeStatusRequest(record.ip(), record.port(), client_clock_ms()));
  });
}

void ServerLink::autoConnect(uint32_t elapsed_ms) {
  int32_t countdown = auto_countdown_ms_.load();
  // The subtraction is capped so the countdown stops at 0. For example, 1500 left with 4000
  // elapsed gives 0. The initial -1 lets the first pass connect at once.
  if (countdown > 0) countdown -= int32_t(std::min<uint32_t>(elapsed_ms, uint32_t(countdown)));
  if (prefs_.autoConnect != 0 && !isConnected() && countdown <= 0) {
    countdown = kAutoConnectPeriodMs;
    // nullopt asks for a connect to any listed server.
    if (actions_) actions_->connect(std::nullopt);
  }
  auto_countdown_ms_.store(countdown);
}

// --- queries ---

bool ServerLink::isConnected() {
  u9_lock_guard guard(lock_);
  return current_ != nullptr;
}

bool ServerLink::isLoggedIn() {
  u9_lock_guard guard(lock_);
  return current_ && current_->loggedIn();
}

bool ServerLink::isTrying() {
  u9_lock_guard guard(lock_);
  return trying_;
}

std::optional<ServerStatus> ServerLink::status() {
  std::shared_ptr<ServerConnection> connection;
  ServerStatus status;
  {
    u9_lock_guard guard(lock_);
    if (!current_) return std::nullopt;
    connection = current_;
    status.users = users_;
    status.files = files_;
  }
  // These are read outside lock_; the connection guards its own record with record_lock_.
  status.name = connection->serverName();
  status.description = connection->serverDescription();
  status.ip = connection->ip();
  status.port = uint16_t(connection->port());
  status.logged_in = connection->loggedIn();
  return status;
}

std::optional<ServerAddress> ServerLink::currentServer() {
  u9_lock_guard guard(lock_);
  if (!current_) return std::nullopt;
  return ServerAddress{current_->ip(), uint16_t(current_->port())};
}

size_t ServerLink::extensionCursor() {
  u9_lock_guard guard(lock_);
  return extension_cursor_;
}

std::unique_ptr<u9_address> ServerLink::datagramAddress() {
  return ex_server_ ? ex_server_->localAddress() : nullptr;
}
