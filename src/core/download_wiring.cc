/*
 * Connects a DownloadManager to the client's peer connection list, server link, shared-file list
 * and event loop. Each peer message goes to the manager first; what it does not claim, and that
 * asks about a file, is answered here from the shared files or the running downloads. Requests
 * that must run on the loop thread are posted as events, and the handlers that bind() registers
 * call back into the manager. Part checks go to a set checker or, without one, into a queue that a
 * single thread of the wiring drains; stopPartChecks() ends that thread before the manager is
 * stopped.
 */
#include "core/download_wiring.h"

#include <cstdio>
#include <thread>

#include "core/event_loop.h"
#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "records/file_record.h"
#include "server/server_link.h"
#include "server/server_list.h"
#include "settings/preferences.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "u9min/memory/bool_array.h"
#include "u9min/socket.h"
#include "u9min/threads/error.h"

DownloadWiring::DownloadWiring(Preferences& prefs, PeerConnectionList& peers, ServerLink& link, FileRecordList& shared)
    : prefs_(prefs), peers_(peers), link_(link), shared_(shared), manager_(*this, prefs) {}

DownloadWiring::~DownloadWiring() {
  // A check's `done` reaches its download, which calls back into this wiring.
  stopPartChecks();
  // The manager's worker stops only after no part check can still reach a download.
  manager_.stop();
}

void DownloadWiring::bind(EventLoop& loop) {
  loop_ = &loop;
  // The handlers below capture the manager itself, so they reach it without going through this
  // wiring.
  DownloadManager& manager = manager_;
  // An empty argument, or one of another type, gives null, and that null is what the manager's
  // calls below receive.
  auto download = [](EventArgument& argument) -> std::shared_ptr<Download> {
    auto* held = argument.get<std::shared_ptr<Download>>();
    return held ? *held : nullptr;
  };
  loop.setHandler(EventCode::kDownload, [&manager](EventArgument& argument) {
    // One record arrives owned by a unique_ptr and a batch as a vector; an argument of any other
    // type matches neither branch, and the event does nothing.
    if (auto* file = argument.get<std::unique_ptr<FileRecord>>(); file && *file) manager.startDownload(**file);
    if (auto* batch = argument.get<std::vector<FileRecord>>()) manager.startDownloads(*batch);
  });
  loop.setHandler(EventCode::kRemoveDownload, [&manager, download](EventArgument& a) { manager.removeDownload(download(a)); });
  loop.setHandler(EventCode::kPauseDownload, [&manager, download](EventArgument& a) { manager.pause(download(a)); });
  loop.setHandler(EventCode::kResumeDownload, [&manager, download](EventArgument& a) { manager.resume(download(a)); });
  loop.setHandler(EventCode::kCancelDownload, [&manager, download](EventArgument& a) { manager.cancel(download(a)); });
  loop.setHandler(EventCode::kDiskCheck, [&manager](EventArgument&) { manager.diskCheck(); });
  // If the connection has no identified peer, or the manager declines it, it is given back, which
  // closes it unless another user holds it.
  loop.setHandler(EventCode::kOfferConnection, [this](EventArgument& argument) {
    auto* held = argument.get<std::shared_ptr<Connection>>();
    if (!held || !*held) return;
    ClientRecord peer;
    if (!peerOf(**held, peer) || !manager_.offerConnection(*held, peer)) giveBack(*held);
  });
}

// ---------------------------------------------------------------- peer traffic

void DownloadWiring::peerIdentified(PeerConnection& connection) {
  // shared_from_this requires the connection to be owned by a shared_ptr already.
  manager_.peerIdentified(connection.shared_from_this(), connection.peer());
}

void DownloadWiring::peerClosed(PeerConnection& connection) { manager_.connectionClosed(connection, false); }

bool DownloadWiring::peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled) {
  // Assumed taken; only answer() clears it, for an opcode that is none of the three file requests.
  handled = true;
  // The peer is passed as a callable rather than a record, so reading it is left to the manager.
  const auto peer = [&connection] { return connection.peer(); };
  switch (manager_.peerMessage(connection.shared_from_this(), peer, opcode, body)) {
    case DownloadManager::Taken::handled:
      return true;
    case DownloadManager::Taken::malformed:
      // False makes the caller drop the connection.
      return false;
    case DownloadManager::Taken::notMine:
      break;
  }
  // Not a download message, but it may still be another client's request about a file.
  return answer(connection, opcode, body, handled);
}

void DownloadWiring::receivePassDone(PeerConnection& connection) { manager_.receivePassDone(connection); }

bool DownloadWiring::answer(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled) {
  // Any other opcode is left to other handlers: handled becomes false, and true keeps the
  // connection.
  if (opcode != OP_FILE_REQUEST && opcode != OP_FILE_NAME_REQUEST && opcode != OP_HASH_SET_REQUEST) {
    handled = false;
    return true;
  }
  MD4Hash file;
  // A body too short to hold a hash is malformed, and false drops the connection.
  if (!readFileHash(body, file)) return false;
  std::unique_ptr<FileRecord> shared = shared_.findByHash(file);
  // A shared file wins over a download of the same hash; the download is looked up only when
  // nothing is shared under that hash.
  std::shared_ptr<Download> download = shared ? nullptr : manager_.find(file);
  switch (opcode) {
    case OP_FILE_REQUEST:
      if (shared) {
        // A shared file gets a status with a zero-length part map, whereas a download sends its
        // own map.
        connection.sendMessage(makeFileStatus(file, BoolArray(0)));
        return true;
      }
      if (download) {
        BoolArray parts;
        // If partMap fails, the request falls through to the no-such-file reply.
        if (download->partMap(parts)) {
          connection.sendMessage(makeFileStatus(file, parts));
          return true;
        }
      }
      connection.sendMessage(makeFileHashMessage(OP_NO_SUCH_FILE, file));
      return true;
    // A name request for a file that is neither shared nor downloaded gets no reply at all, unlike
    // the other two requests.
    case OP_FILE_NAME_REQUEST:
      if (shared) {
        connection.sendMessage(makeFileName(file, shared->name()));
      } else if (download) {
        connection.sendMessage(makeFileName(file, download->snapshot().name));
      }
      return true;
    default: {  // OP_HASH_SET_REQUEST
      std::vector<MD4Hash> parts;
      if (shared) {
        parts = shared->partHashes();
      } else if (download) {
        // A download takes its part hashes from the record of its part file.
        parts = download->file()->record().partHashes();
      }
      // An empty hash list is answered the same way as an unknown file.
      if ((shared || download) && !parts.empty()) {
        connection.sendMessage(makeHashSet(file, parts));
      } else {
        connection.sendMessage(makeFileHashMessage(OP_NO_SUCH_FILE, file));
      }
      return true;
    }
  }
}

void DownloadWiring::foundSources(const MD4Hash& file, const std::vector<SourceAddress>& sources, uint32_t server_ip,
                                  uint16_t server_port) {
  // For example, three sources of which one is this client give the manager two records, each tied
  // to the server that reported it.
  std::vector<ClientRecord> clients;
  clients.reserve(sources.size());
  for (const SourceAddress& source : sources) {
    ClientRecord client;
    client.setClientId(source.client_id);
    client.setPort(source.port);
    client.setServer(server_ip, server_port);
    if (peers_.isThisClient(client)) continue;
    clients.push_back(std::move(client));
  }
  manager_.foundSources(file, clients);
}

void DownloadWiring::callbackFailed(const ClientRecord& peer) {
  manager_.callbackFailed(peer);
}

void DownloadWiring::loggedIn() {
  // No server is current yet: nothing is sent.
  if (auto current = link_.currentServer()) manager_.serverLoggedIn({current->ip, current->port});
}

// ---------------------------------------------------------------- DownloadNetwork

int DownloadWiring::connectPeer(const ClientRecord& peer, std::shared_ptr<Connection>* existing) {
  std::shared_ptr<PeerConnection> connection;
  // The peer list may hand back a connection already open to that peer; its int result is returned
  // unchanged.
  const int result = peers_.connect(peer, &connection);
  // Filled only when the caller asked and a connection exists; otherwise *existing keeps its
  // value.
  if (existing && connection) *existing = std::move(connection);
  return result;
}

bool DownloadWiring::hasPendingCall(const ClientRecord& peer) { return peers_.hasPendingCall(peer); }

size_t DownloadWiring::openPeerConnections() { return peers_.count(); }

void DownloadWiring::cancelCall(const ClientRecord& peer) { peers_.abandonCall(peer); }

bool DownloadWiring::peerOf(Connection& connection, ClientRecord& out) {
  // Any other connection type, or a peer connection not yet identified, gives false and leaves out
  // untouched.
  auto* peer = dynamic_cast<PeerConnection*>(&connection);
  if (!peer || !peer->identified()) return false;
  out = peer->peer();
  return true;
}

std::vector<SourceServer> DownloadWiring::servers() {
  std::vector<SourceServer> out;
  // The server in use first: it is asked over its TCP link even when it is not listed.
  if (auto current = link_.currentServer()) out.push_back({current->ip, current->port});
  // For example, if the current server A is also listed with B, the result is A, B: the duplicate
  // is skipped by comparing address and port.
  for (const auto& server : link_.serverList().copies()) {
    SourceServer entry{server->ip(), uint16_t(server->port())};
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

bool DownloadWiring::requestSources(const MD4Hash& file, const SourceServer& server) {
  // The link reports no result, so a request always counts as sent.
  link_.requestSources(file, server.ip, server.port);
  return true;
}

void DownloadWiring::postRemove(std::shared_ptr<Download> download) {
  // Without a bound loop the removal is dropped; after bind() it runs on the loop thread through
  // the kRemoveDownload handler.
  if (loop_) loop_->post(EventCode::kRemoveDownload, EventArgument(std::move(download)));
}

void DownloadWiring::postDiskCheck() {
  // The check runs later on the loop thread, not inside the manager's call.
  if (loop_) loop_->post(EventCode::kDiskCheck);
}

void DownloadWiring::postOffer(std::shared_ptr<Connection> connection) {
  // The offer returns to this wiring through the kOfferConnection handler registered in bind().
  if (loop_) loop_->post(EventCode::kOfferConnection, EventArgument(std::move(connection)));
}

void DownloadWiring::giveBack(std::shared_ptr<Connection> connection) {
  // No download uses the connection any more; unless the upload side serves the peer on
  // it, the pool closes it (an idle one is closed by the peer list's time-out later).
  if (!connection || (connection_user_ && connection_user_(*connection))) return;
  connection->requestClose();
}

bool DownloadWiring::isShared(const MD4Hash& file) { return shared_.findByHash(file) != nullptr; }

void DownloadWiring::queuePartCheck(std::shared_ptr<PartFile> file, std::function<void(bool)> done) {
  // With a checker set, the check goes there and the wiring's own queue stays unused.
  if (checker_) {
    checker_(std::move(file), std::move(done));
    return;
  }
  u9_lock_guard hold(checks_lock_);
  // Shutting down: dropped without a call, as the background hasher drops a queued check.
  if (checks_stopped_) return;
  checks_.push_back(PartCheck{std::move(file), std::move(done)});
  // The running thread reads the queue under the same lock before it decides to end, so it still
  // takes this entry.
  if (checking_) return;
  if (check_thread_.joinable()) check_thread_.join();  // has found the queue empty: ending
  // Set under the lock before the thread starts, so a check queued next does not start a second
  // thread.
  checking_ = true;
  // The thread captures this, and the destructor joins it through stopPartChecks() before any
  // member goes.
  check_thread_ = std::thread([this] { runPartChecks(); });
}

void DownloadWiring::runPartChecks() {
  for (;;) {
    PartCheck check;
    {
      u9_lock_guard hold(checks_lock_);
      // checking_ is cleared under the lock that guards the queue, so a check queued after this
      // point starts a new thread, and that start first joins this one.
      if (checks_.empty() || checks_stopped_) {
        checking_ = false;
        return;
      }
      check = std::move(checks_.front());
      checks_.pop_front();
    }
    // A check that throws u9_err counts as failed: done is still called, with false.
    bool ok = false;
    try {
      ok = check.file->checkParts();
    } catch (const u9_err&) {
      log_printf("Exception during hash.\n");
    }
    // done runs without the lock, so it may queue another check.
    check.done(ok);
  }
}

void DownloadWiring::stopPartChecks() {
  // The queued checks are moved out and destroyed when the function returns, after the join; their
  // done callbacks are not called.
  std::deque<PartCheck> dropped;
  std::thread worker;
  {
    u9_lock_guard hold(checks_lock_);
    // Set before the join: the thread ends after its current check, and later calls to
    // queuePartCheck return at once.
    checks_stopped_ = true;
    dropped.swap(checks_);
    // The thread is taken out under the lock but joined outside it, because the thread needs the
    // lock to finish.
    worker = std::move(check_thread_);
  }
  if (worker.joinable()) worker.join();
}

void DownloadWiring::downloadFinished(const FileRecord& record, const std::string& path) {
  if (finished_) finished_(record, path);
}

// ---------------------------------------------------------------- DownloadService

void DownloadWiring::startWorker() {
  // The priority is set only if the worker started.
  if (manager_.start()) manager_.setPriority(3);
}

bool DownloadWiring::loadPartials() { return manager_.loadPartials(); }

void DownloadWiring::saveRecords() { manager_.saveAll(); }

void DownloadWiring::stop() {
  // Same order as in the destructor: the checks first, then the manager.
  stopPartChecks();
  manager_.shutdown();
}

std::vector<DownloadInfo> DownloadWiring::downloads() {
  std::vector<DownloadInfo> out;
  for (const auto& download : manager_.downloads()) {
    const DownloadSnapshot s = download->snapshot();
    DownloadInfo info;
    info.name = s.name;
    info.status_id = s.status_id;
    info.size_bytes = s.size_bytes;
    info.transferred_bytes = s.transferred_bytes;
    info.missing_bytes = s.missing_bytes;
    info.speed_kbps = s.speed_kbps;
    info.availability = s.availability;
    info.priority = s.priority;
    info.hash_hex = s.hash.toHex();
    info.state_id = int(s.status);
    // Each part's state is narrowed to one byte in info.parts.
    PartView parts = download->partView();
    info.parts.reserve(parts.parts.size());
    for (PartHeld held : parts.parts) info.parts.push_back(uint8_t(held));
    info.part_sources = std::move(parts.sources);
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<DownloadSourceInfo> DownloadWiring::sources(const MD4Hash& hash) {
  std::vector<DownloadSourceInfo> out;
  std::shared_ptr<Download> download = manager_.find(hash);
  // An unknown hash gives an empty list.
  if (!download) return out;
  for (SourceSnapshot& source : download->sources()) {
    DownloadSourceInfo info;
    info.name = std::move(source.name);
    info.state = sourceStateText(source.state);
    info.connected = source.connected;
    info.piece_wait_ms = source.piece_wait_ms;
    info.first_request_end = source.first_request_end;
    info.client_id = source.client_id;
    info.port = source.port;
    info.file_name = std::move(source.file_name);
    out.push_back(std::move(info));
  }
  return out;
}

size_t DownloadWiring::count() { return manager_.count(); }

bool DownloadWiring::change(size_t index, char option) {
  std::vector<std::shared_ptr<Download>> list = manager_.downloads();
  // The index counts into the list as it is now; one past its end gives false.
  if (index >= list.size()) return false;
  return apply(std::move(list[index]), option);
}

bool DownloadWiring::change(const MD4Hash& hash, char option) {
  std::shared_ptr<Download> download = manager_.find(hash);
  // An unknown hash gives false, and apply is not called.
  return download && apply(std::move(download), option);
}

// The one place where a user's change reaches a download, by whichever door it came.
bool DownloadWiring::apply(std::shared_ptr<Download> download, char option) {
  // Cancel, pause and resume are posted to run on the loop thread; the letters l, n and h set
  // priority 0, 1 or 2 at once on the caller's thread; any other letter gives false.
  switch (option) {
    case 'c':
      if (loop_) loop_->post(EventCode::kCancelDownload, EventArgument(std::move(download)));
      return true;
    case 'p':
      if (loop_) loop_->post(EventCode::kPauseDownload, EventArgument(std::move(download)));
      return true;
    case 'r':
      if (loop_) loop_->post(EventCode::kResumeDownload, EventArgument(std::move(download)));
      return true;
    case 'l':
      download->setPriority(0);
      return true;
    case 'n':
      download->setPriority(1);
      return true;
    case 'h':
      download->setPriority(2);
      return true;
    default:
      return false;
  }
}

std::vector<std::string> DownloadWiring::details(size_t index) {
  std::vector<std::shared_ptr<Download>> list = manager_.downloads();
  // An index past the end gives no lines.
  if (index >= list.size()) return {};
  const DownloadSnapshot s = list[index]->snapshot();
  std::vector<std::string> lines;
  lines.push_back(s.name + ": " + std::to_string(s.sources) + " sources, " + std::to_string(s.transferring) +
                  " transferring");
  int n = 0;
  for (const SourceSnapshot& source : list[index]->sources()) {
    // snprintf cuts a longer line to 255 characters.
    char line[256];
    // A low-ID source is shown by its number, any other source as an address.
    const std::string who = ClientRecord::isLowId(source.client_id) ? "low ID " + std::to_string(source.client_id)
                                                                      : ip_text(source.client_id);
    std::snprintf(line, sizeof line, "(%d) %s:%u\t%s\t%lluk", ++n, who.c_str(),
                  unsigned(source.port), sourceStateText(source.state),
                  static_cast<unsigned long long>(source.bytes_received >> 10));
    lines.push_back(line);
  }
  return lines;
}
