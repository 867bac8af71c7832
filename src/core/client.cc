#include "core/client.h"

#include <arpa/inet.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "settings/base_lock.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "settings/preferences.h"
#include "net/door.h"
#include "net/net_settings.h"
#include "net/rate_limits.h"
#include "net/st_socket_pool.h"
#include "net/worker_task.h"
#include "formats/meta_tag.h"
#include "proxy/connector.h"
#include "core/chat_wiring.h"
#include "core/collection_wiring.h"
#include "core/command_runner.h"
#include "core/control_door.h"
#include "core/download_wiring.h"
#include "core/event_loop.h"
#include "core/hasher_wiring.h"
#include "core/link_wiring.h"
#include "core/session_wiring.h"
#include "core/ui_fanout.h"
#include "core/upload_wiring.h"
#include "server/server_events.h"
#include "server/server_link.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "share/peer_events.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

std::atomic<Client*> g_client{nullptr};

void showNetLine(const char* text) { messageSink().print("%s", text); }

}  // namespace

// The pool reads the limits of the preferences on every pass.
class PreferenceRateLimits : public RateLimits {
 public:
  explicit PreferenceRateLimits(Preferences& prefs) : prefs_(prefs) {}
  float uploadLimit() const override { return prefs_.uploadLimitKbps; }
  float downloadLimit() const override { return prefs_.downloadLimitKbps; }

 private:
  Preferences& prefs_;
};

// The core's receiver of the server link's and the peer list's notifications: it passes
// the user-interface ones on to the front end's receiver, which may change while the
// client runs. Peer messages of the upload side go to the upload pool, the others to the
// downloads; what neither takes keeps PeerEvents' default.
class ClientEvents : public ServerEvents, public PeerEvents {
 public:
  explicit ClientEvents(UserInterface& notifier) : notifier_(notifier) {}
  void setInterface(ServerEvents* ui) { ui_.store(ui ? ui : &none_); }

  void connected(const std::string& name) override {
    logged_in_.store(true);
    ui().connected(name);
    notifier_.connected(name);
    if (auto* d = downloads_.load()) d->loggedIn();
  }
  // Only a link that was up can go down: an attempt that never logged in has said so
  // with "Can't connect to" already.
  void disconnected() override {
    ui().disconnected();
    if (logged_in_.exchange(false)) notifier_.disconnected();
  }
  void serverCounts(uint32_t users, uint32_t files) override {
    ui().serverCounts(users, files);
    notifier_.serverCounts(users, files);
  }
  void serverIdentified(const std::string& name) override {
    ui().serverIdentified(name);
    if (logged_in_.load()) notifier_.connected(name);
  }
  void extendingTo(const std::string& name) override {
    ui().extendingTo(name);
    notifier_.searchExtended(name);
  }
  void fileResults(size_t first, size_t count, bool more) override {
    ui().fileResults(first, count, more);
    notifier_.searchRefresh();
  }
  void clientResults(size_t count) override {
    ui().clientResults(count);
    notifier_.searchRefresh();
  }
  // Sources, failed callbacks and the peers' file messages go to the downloads.
  void setDownloads(DownloadWiring* downloads) { downloads_.store(downloads); }
  void foundSources(const MD4Hash& file, const std::vector<SourceAddress>& sources, uint32_t server_ip,
                    uint16_t server_port) override {
    if (auto* d = downloads_.load()) d->foundSources(file, sources, server_ip, server_port);
  }
  void setUploads(UploadWiring* uploads) { uploads_.store(uploads); }
  // Text messages, browsing and the sessions' connections go to the user sessions.
  void setSessions(SessionWiring* sessions) { sessions_.store(sessions); }
  void callbackFailed(const ClientRecord& peer) override {
    if (auto* d = downloads_.load()) d->callbackFailed(peer);
    if (auto* u = uploads_.load()) u->callbackFailed(peer);
    if (auto* s = sessions_.load()) s->sessions().callbackFailed(peer);
  }
  void peerIdentified(PeerConnection& connection, uint8_t opcode) override {
    if (auto* d = downloads_.load()) d->peerIdentified(connection);
    if (auto* u = uploads_.load()) u->peerIdentified(connection, opcode);
    if (auto* s = sessions_.load()) s->sessions().peerIdentified(connection, opcode);
  }
  void peerClosed(PeerConnection& connection) override {
    if (auto* d = downloads_.load()) d->peerClosed(connection);
    if (auto* u = uploads_.load()) u->peerClosed(connection);
    if (auto* s = sessions_.load()) s->sessions().peerClosed(connection);
  }
  void callFailed(PeerConnection& connection) override {
    if (auto* u = uploads_.load()) u->callFailed(connection);
    if (auto* s = sessions_.load()) s->sessions().callFailed(connection);
  }
  bool peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body) override {
    if (auto* s = sessions_.load()) {
      bool handled = false;
      const bool keep = s->sessions().peerMessage(connection, opcode, body, handled);
      if (handled) return keep;
    }
    if (auto* u = uploads_.load()) {
      bool handled = false;
      const bool keep = u->peerMessage(connection, opcode, body, handled);
      if (handled) return keep;
    }
    if (auto* d = downloads_.load()) {
      bool handled = false;
      const bool keep = d->peerMessage(connection, opcode, body, handled);
      if (handled) return keep;
    }
    return PeerEvents::peerMessage(connection, opcode, body);
  }
  void receivePassDone(PeerConnection& connection) override {
    if (auto* d = downloads_.load()) d->receivePassDone(connection);
  }

 private:
  ServerEvents& ui() { return *ui_.load(); }

  UserInterface& notifier_;
  ServerEvents none_;
  std::atomic<ServerEvents*> ui_{&none_};
  std::atomic<bool> logged_in_{false};
  std::atomic<DownloadWiring*> downloads_{nullptr};
  std::atomic<UploadWiring*> uploads_{nullptr};
  std::atomic<SessionWiring*> sessions_{nullptr};
};

Client::Client() : Client(thePreferences()) {}

Client::Client(Preferences& prefs)
    : prefs_(prefs),
      fanout_(std::make_unique<UiFanout>()),
      events_(std::make_unique<ClientEvents>(*fanout_)),
      wiring_(std::make_unique<LinkWiring>()),
      limits_(std::make_shared<PreferenceRateLimits>(prefs_)),
      commands_(std::make_unique<CommandRunner>()),
      own_collections_(std::make_unique<CollectionWiring>(*this)) {}

Client::~Client() {
  if (started_) stop();
}

CollectionSelection* Client::collections() {
  return collections_ ? collections_ : own_collections_.get();
}

void Client::setInterface(ServerEvents* ui) { events_->setInterface(ui); }

void Client::addInterface(UserInterface* ui) { fanout_->add(ui); }

void Client::removeInterface(UserInterface* ui) { fanout_->remove(ui); }

UserInterface& Client::notifier() { return *fanout_; }

Client* theClient() { return g_client.load(); }

DownloadService* Client::downloads() { return download_wiring_.get(); }

UploadService* Client::uploads() { return upload_wiring_.get(); }

uint16_t Client::doorPort() const { return door_ ? door_->listenPort() : 0; }

bool Client::openControlDoor() {
  if (!running_.load() || !pool_) return false;
  if (prefs_.adminName().empty() || prefs_.adminPass().empty()) return false;
  u9_lock_guard hold(control_lock_);
  if (control_shut_) return false;
  if (control_door_) return true;
  const uint16_t port = uint16_t(prefs_.adminDoorPort.load());
  auto door = std::make_shared<ControlDoor>(*this, port, *pool_);
  if (!door->open()) {
    messageSink().print("Can't listen for remote control on port %u.", unsigned(port));
    return false;
  }
  control_door_ = std::move(door);
  return true;
}

std::shared_ptr<ControlDoor> Client::controlDoor() {
  u9_lock_guard hold(control_lock_);
  return control_door_;
}

namespace {

// The lock file that holds the base directory for one client. Returns the descriptor, -1
// when another client holds it (alerted, start refused), or -2 when the directory cannot
// be written (alerted; the client runs, but nothing it changes can be saved).
int lockBaseDirectory(const std::string& base_dir) {
  const BaseLock lock = tryLockBaseDirectory(base_dir);
  switch (lock.result) {
    case BaseLockResult::kHeld:
      return lock.fd;
    case BaseLockResult::kBusy:
      messageSink().alert("Trellisnode is already running in %s.", base_dir.c_str());
      return -1;
    case BaseLockResult::kUnwritable:
      break;
  }
  messageSink().alert("The directory %s cannot be written: nothing will be saved.", base_dir.c_str());
  return -2;
}

}  // namespace

bool Client::start(const ClientOptions& options) {
  // 0. One client per base directory, for the client's whole life: two clients writing the
  // same data files would destroy them.
  if (!options.base_dir.empty()) {
    makeDirectories(options.base_dir);
    int lock = lockBaseDirectory(options.base_dir);
    if (lock == -1) return false;
    base_lock_ = lock;
  }
  setLocalBindAddress(options.bind_ip);
  setNetMessageHandler(showNetLine);

  prefs_.setPendingDownloads([this] { return download_wiring_ ? download_wiring_->manager().pendingCount() : size_t(0); });

  // 1. Paths, settings, identity and the string table.
  prefs_.load(options.base_dir);
  // 2. The client clock runs from the program's start (u9_time); nothing to do here.
  // 3. The proxy configuration goes to the connection layer.
  theConnector().setSettings(prefs_.proxy());
  // 4. The incoming and temporary directories.
  makeDirectories(prefs_.incomingDir());
  makeDirectories(prefs_.tempDir());
  // 5. The media-tag readers register with the importer once the importer exists.

  peers_ = std::make_unique<PeerConnectionList>(prefs_);
  link_ = std::make_unique<ServerLink>(prefs_, *wiring_);
  loop_ = std::make_unique<EventLoop>();
  pool_ = std::make_unique<stsocketpool>();
  link_->setEvents(events_.get());
  peers_->setEvents(events_.get());
  link_->setSharedFiles(&shared_);
  pool_->setRateLimits(limits_);
  pool_->setRateStatisticsUpdate([this] {
    prefs_.peakUp.update(prefs_.currentUpKbps.load());
    prefs_.peakDown.update(prefs_.currentDownKbps.load());
  });
  registerEvents();

  // 6. The server list.
  link_->serverList().loadFile(prefs_.paths().server());
  // The background hasher of the shared files, unless one is plugged in.
  if (!hasher_) own_hasher_ = std::make_unique<HasherWiring>(*this);
  // Loaded partial files are checked by that hasher, beside the shared files.
  if (own_hasher_) {
    HasherWiring* hashing = own_hasher_.get();
    download_wiring_->setPartChecker([hashing](std::shared_ptr<PartFile> file, std::function<void(bool)> done) {
      hashing->hasher().queueCheck([file = std::move(file)] { return file->checkParts(); }, std::move(done));
    });
  }

  g_client.store(this);
  started_ = true;
  running_.store(true);

  // 7. The socket pool, handed to the server link and the peer list.
  bool ok = pool_->start();
  if (ok) {
    pool_->setPriority(kWorkerPriority);
    link_->start(*pool_);
    peers_->start(*pool_, wiring_.get());
  }
  // 8. The worker tasks that make outgoing connections.
  for (int i = 0; ok && i < kWorkerTasks; ++i) {
    auto worker = std::make_unique<WorkerTask>(*pool_);
    ok = worker->start();
    if (ok) worker->setPriority(kWorkerPriority);
    workers_.push_back(std::move(worker));
  }
  // 9. The proxy again, and the peer door unless a proxy is in use.
  if (ok) {
    theConnector().setSettings(prefs_.proxy());
    if (!prefs_.proxy().enabled()) {
      door_ = std::make_shared<PeerDoor>(*peers_, prefs_.port(), *pool_, size_t(prefs_.frameMemoryMiB.load()) << 20);
      if (!door_->listen(0)) door_.reset();
    }
  }
  // The chat, with its own thread.
  if (ok) {
    chat_ = std::make_unique<ChatWiring>(prefs_, *fanout_, *pool_, prefs_.paths().base);
    ok = chat_->start();
  }
  // The thread of the command lines, before a controller can send one. It keeps the
  // shell's priority: it runs what the user typed.
  if (ok) ok = commands_->start();
  // The remote-control door, when a controller may log in.
  if (ok) {
    {
      u9_lock_guard hold(control_lock_);
      control_shut_ = false;
    }
    openControlDoor();
  }
  // 10. The download manager's worker.
  if (ok && download_wiring_) download_wiring_->startWorker();
  // 11. The EventLoop.
  if (ok) {
    ok = loop_->start();
    if (ok) loop_->setPriority(kWorkerPriority);
  }
  if (!ok) {
    messageSink().alert("Couldn't start the client's worker threads.");
    stop();
  }
  return ok;
}

void Client::registerEvents() {
  loop_->setHandler(EventCode::kLoad, [this](EventArgument&) { load(); });
  loop_->setHandler(EventCode::kSave, [this](EventArgument&) { save(); });
  loop_->setHandler(EventCode::kHashShared, [this](EventArgument&) { hashSharedDirectories(); });
  loop_->addIdleHook([this](uint32_t elapsed_ms) {
    if (UploadService* uploads = this->uploads()) uploads->tick(elapsed_ms);
    server_save_wait_ms_ += elapsed_ms;
    if (server_save_wait_ms_ >= server_save_period_ms_) {
      server_save_wait_ms_ = 0;
      if (link_ && lists_loaded_.load() && link_->serverList().membershipChanges() != servers_saved_at_.load()) {
        saveNow(kSaveServers);
      }
    }
    // door_ is set before the EventLoop starts and reset after it stops.
    if (door_) door_->dropStalledFrames();
  });
  wiring_->bind(*link_, *peers_, *loop_);
  events_->setDownloads(nullptr);
  events_->setUploads(nullptr);
  events_->setSessions(nullptr);
  session_wiring_.reset();
  upload_wiring_.reset();
  download_wiring_ = std::make_unique<DownloadWiring>(prefs_, *peers_, *link_, shared_);
  download_wiring_->setChangedHook([this] { fanout_->downloadsRefresh(); });
  upload_wiring_ = std::make_unique<UploadWiring>(prefs_, *peers_, shared_, known_, download_wiring_->manager());
  session_wiring_ = std::make_unique<SessionWiring>(prefs_, *peers_, shared_, friends_, *fanout_,
                                                    [this] { saveNow(kSaveFriends); });
  session_wiring_->bind(*loop_);
  // A connection that a finished download lets go may carry the peer's own download
  // from this client, or a message session: it stays open for those.
  download_wiring_->setConnectionUser(
      [uploads = upload_wiring_.get(), sessions = session_wiring_.get()](Connection& connection) {
        auto* peer = dynamic_cast<PeerConnection*>(&connection);
        return peer && (uploads->usesConnection(*peer) || sessions->sessions().usesConnection(*peer));
      });
  download_wiring_->setFinishedHook([this](const FileRecord& record, const std::string& path) {
    // The finished file is shared at once: known by its hash, published to the server.
    auto file = std::make_unique<FileRecord>(record);
    file->setPath(path);
    // Uploads serve the file only while it is the one that was finished here.
    FileIdentity identity;
    if (read_identity(path.c_str(), identity)) {
      file->setModified(uint32_t(identity.modified_s));
      file->setIdentity(identity);
    }
    known_.addNew(*file);
    publishOne(std::move(file));
  });
  download_wiring_->bind(*loop_);
  events_->setDownloads(download_wiring_.get());
  events_->setUploads(upload_wiring_.get());
  events_->setSessions(session_wiring_.get());
}

void Client::post(EventCode code, EventArgument argument, bool urgent) {
  if (loop_) loop_->post(code, std::move(argument), urgent);
}

// --- operations ---

void Client::connect(std::optional<ServerAddress> server) { wiring_->connect(server); }
void Client::disconnect() { post(EventCode::kDisconnect); }
void Client::getServerStats() { post(EventCode::kGetStats); }
void Client::loadFilter(const std::string& path) { post(EventCode::kLoadFilter, EventArgument(std::string(path))); }
void Client::importServers(const std::string& path) {
  post(EventCode::kImportServers, EventArgument(std::string(path)));
}
void Client::publish() { post(EventCode::kPublish); }
void Client::publishOne(std::unique_ptr<FileRecord> file) {
  if (file) post(EventCode::kPublishOne, EventArgument(std::move(file)));
}
void Client::download(std::unique_ptr<FileRecord> file) {
  if (file) post(EventCode::kDownload, EventArgument(std::move(file)));
}

void Client::download(std::vector<FileRecord> files) {
  if (!files.empty()) post(EventCode::kDownload, EventArgument(std::move(files)));
}

bool Client::addServer(uint32_t ip, uint16_t port) { return link_ && link_->serverList().addIfNew(ip, port); }

LinkResult Client::openLink(std::string_view text) {
  Link link;
  LinkResult result = parseLink(text, link);
  if (result != LinkResult::ok) return result;
  if (link.kind == Link::kServer) {
    char address[INET_ADDRSTRLEN] = {};
    in_addr ip{};
    ip.s_addr = link.server_ip;
    inet_ntop(AF_INET, &ip, address, sizeof address);
    if (link_ && link_->serverList().contains(link.server_ip, link.server_port)) {
      messageSink().print("Server %s:%u is in the list already.", address, unsigned(link.server_port));
    } else if (addServer(link.server_ip, link.server_port)) {
      saveNow(kSaveServers);
      messageSink().print("Server added: %s:%u", address, unsigned(link.server_port));
    } else {
      messageSink().print("Server %s:%u could not be added: the server list is full.", address, unsigned(link.server_port));
    }
    return result;
  }
  auto file = std::make_unique<FileRecord>();
  file->setOrAddSpecialString(SPECIAL_NAME, link.file.name.c_str());
  file->setOrAddSpecialInt(SPECIAL_SIZE, link.file.size);
  file->setHash(link.file.hash);
  download(std::move(file));
  return result;
}

// --- user sessions ---

ClientRecord Client::reachable(const ClientRecord& peer) {
  ClientRecord out(peer);
  // A low-ID client is called back through the server that named it: the one in use when
  // the record does not say (the answers to a user search come from it).
  if (out.hasLowId() && out.serverIp() == 0) out.setServer(prefs_.serverIp(), prefs_.serverPort());
  return out;
}

void Client::browse(const ClientRecord& peer) { post(EventCode::kBrowseClient, EventArgument(reachable(peer))); }

std::optional<std::vector<FileRecord>> Client::browsedFiles(const ClientRecord& peer) {
  if (!session_wiring_) return std::nullopt;
  return session_wiring_->sessions().browsedFiles(peer);
}

void Client::openSession(const ClientRecord& peer) { post(EventCode::kOpenSession, EventArgument(reachable(peer))); }

bool Client::sendMessage(uint32_t session, const std::string& text) {
  return session_wiring_ && session_wiring_->sessions().send(session, text);
}

bool Client::closeSession(uint32_t session) { return session_wiring_ && session_wiring_->sessions().close(session); }

std::vector<PeerSessions::SessionView> Client::sessions() {
  if (!session_wiring_) return {};
  return session_wiring_->sessions().sessions();
}

bool Client::addFriend(const ClientRecord& peer) { return session_wiring_ && session_wiring_->addFriend(peer); }

bool Client::addFriendFromUserSearch(size_t index) {
  if (!link_) return false;
  ClientRecord peer;
  {
    ClientRecordList& results = link_->results().clients();
    u9_lock_guard hold(results.lock());
    if (index >= results.count()) return false;
    peer.copyFrom(*results.at(index));
  }
  return addFriend(reachable(peer));
}

bool Client::addFriendFromSession(uint32_t session) {
  if (!session_wiring_) return false;
  std::optional<ClientRecord> peer = session_wiring_->sessions().sessionPeer(session);
  return peer && addFriend(*peer);
}

bool Client::removeFriend(const MD4Hash& user_hash) {
  return session_wiring_ && session_wiring_->removeFriend(user_hash);
}

std::vector<FriendInfo> Client::friendList() {
  if (!session_wiring_) return {};
  return session_wiring_->friends();
}

void Client::postLoad() { post(EventCode::kLoad); }

void Client::load() {
  Paths paths = prefs_.paths();
  // 1. The search filter; a missing "filters.txt" is an empty filter.
  link_->results().filter().load(paths.filters());
  // 2. The shared directories (the incoming directory always among them).
  share_.load(paths.share(), prefs_.incomingDir());
  // 3. and 4. The friend list and the known files; a damaged file is alerted and emptied.
  loadListFile(friends_, paths.friends());
  loadListFile(known_, paths.known());
  // 5. The partial downloads.
  if (download_wiring_ && !download_wiring_->loadPartials()) messageSink().alert("Error loading: %s", paths.parts().c_str());
  // 6. The hasher (re)builds the shared-file list from a copy of the directories.
  hashSharedDirectories();
  lists_loaded_.store(true);
  // 7. The front end learns that the client is loaded.
  if (loaded_) loaded_();
}

namespace {

// A file that cannot be written is said, every time, so that nothing is lost without the
// user knowing.
void alertUnsaved(bool ok, const std::string& path) {
  if (!ok) messageSink().alert("Error saving: %s", path.c_str());
}

}  // namespace

void Client::save() {
  Paths paths = prefs_.paths();
  // Lists that were never loaded (a stop before event 0 ran) would overwrite their files
  // with nothing: they are left as they are.
  bool loaded = lists_loaded_.load();
  if (loaded) alertUnsaved(friends_.save(paths.friends().c_str()), paths.friends());
  if (loaded) alertUnsaved(known_.save(paths.known().c_str()), paths.known());
  if (download_wiring_ && loaded) download_wiring_->saveRecords();
  saveNow(kSaveServers | kSaveSettings | kSaveShares);
}

void Client::saveNow(unsigned files) {
  Paths paths = prefs_.paths();
  if ((files & kSaveServers) && link_) {
    const uint64_t changes = link_->serverList().membershipChanges();
    const bool saved = link_->serverList().saveFile(paths.server());
    alertUnsaved(saved, paths.server());
    if (saved) servers_saved_at_.store(changes);
  }
  if (files & kSaveSettings) alertUnsaved(prefs_.save(), paths.pref());
  if ((files & kSaveShares) && lists_loaded_.load()) alertUnsaved(share_.save(paths.share()), paths.share());
  if ((files & kSaveFriends) && lists_loaded_.load()) alertUnsaved(friends_.save(paths.friends().c_str()), paths.friends());
}

void Client::stop() {
  if (!started_) return;
  // No command line runs while the client comes down: the one running ends first, those
  // waiting are dropped.
  commands_->shutdown();
  // The chat's thread and its connection.
  if (chat_) chat_->stop();
  // 1. The worker tasks, then the socket pool.
  for (auto& worker : workers_) worker->stop();
  if (pool_) pool_->stop();
  // 2.-5. The hasher, the EventLoop, the download manager, the upload pool.
  if (SharedFileHashing* hasher = hashing()) hasher->stop();
  if (loop_) loop_->stop();
  // Events never run now; what they hold goes while the downloads' manager still stands.
  if (loop_) loop_->discardPending();
  if (download_wiring_) download_wiring_->stop();
  if (upload_wiring_) upload_wiring_->stop();
  // 6. Every data file, while nothing else runs.
  save();
  // The remote-control door's session and pushes end; the previous message sink is back.
  std::shared_ptr<ControlDoor> control_door;
  {
    u9_lock_guard hold(control_lock_);
    control_shut_ = true;
    control_door.swap(control_door_);
  }
  if (control_door && !control_door->shut()) retired_control_doors_.push_back(control_door);
  // 7. The connections the pool still holds.
  if (pool_) pool_->destroyAll();
  door_.reset();
  control_door.reset();
  workers_.clear();
  // 8. The library's modules.
  library_stop();
  started_ = false;
  lists_loaded_.store(false);
  g_client.store(nullptr);
  // 9. Stopped: the base directory is free for another client.
  if (base_lock_ >= 0) ::close(base_lock_);
  base_lock_ = -1;
  running_.store(false);
}

void Client::changeSharedDirectories(const std::vector<std::string>& directories) {
  share_.set(directories, prefs_.incomingDir());
  {
    u9_lock_guard hold(shared_.lock());
    shared_.clear();
  }
  post(EventCode::kHashShared);
}

SharedFileHashing* Client::hashing() { return hasher_ ? hasher_ : own_hasher_.get(); }

void Client::hashSharedDirectories() {
  SharedFileHashing* hasher = hashing();
  if (!hasher) {
    // Nothing to walk: the shared-file list is complete as it is.
    sharedFilesHashed();
    return;
  }
  link_->setHasherDone(false);
  hasher->hash(share_.entries());
}

void Client::sharedFilesHashed() {
  if (!link_) return;
  link_->setHasherDone(true);
  post(EventCode::kPublish);
}
