/*
 * Runs the remote control port: each accepted socket becomes a ControllerConnection that waits in
 * the door's pending list until its login frame is compared with the admin name and password. A
 * login the throttle turns away is held, and StatusTask later releases it into the connection's
 * pool pass, where the comparison runs again. One logged-in connection at a time is the
 * controller; its requests reach the client through ClientControlActions, and StatusTask pushes
 * download and upload status while those lists are watched. The door also stands in as the message
 * sink, sending printed lines to the controller and on to the sink it replaced.
 */
#include "core/control_door.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "core/client.h"
#include "core/command_runner.h"
#include "core/command_interpreter.h"
#include "core/download_wiring.h"
#include "core/upload_wiring.h"
#include "downloads/download.h"
#include "formats/search_expr.h"
#include "net/socket_pool.h"
#include "records/client_record.h"
#include "records/file_record.h"
#include "server/server_link.h"
#include "server/server_list.h"
#include "settings/preferences.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

// The version number the options reply opens with.
constexpr uint16_t kControlProtocolVersion = 59;
// Most entries of one counted list (the counts are 16 bits).
constexpr size_t kMaxListed = 0xFFFF;

// Returns the float's raw bit pattern so that write_32 can carry it. memcpy copies the bytes
// without reading the float through a pointer of another type.
uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A null string from read_string becomes an empty one. Anything read_string throws reaches
// handleFirstMessage, which refuses the login.
std::string readText(u9_stream& body) {
  u9_string text = read_string(body);
  return text.c_str() ? std::string(text.c_str(), text.length()) : std::string();
}

}  // namespace

// ---- ClientControlActions ----

void ClientControlActions::stop() {
  // Without a command interpreter there is nothing to stop, and the call does nothing.
  if (CommandInterpreter* interpreter = commandInterpreter()) interpreter->requestStop();
}

void ClientControlActions::command(const std::string& line, MessageSink& out) {
  CommandInterpreter* interpreter = commandInterpreter();
  // Without an interpreter the line is dropped and out receives nothing.
  if (!interpreter) return;
  // Questions (the `q` confirmation) are answered no: the controller has no answer channel.
  CommandContext cx{out, nullptr};
  interpreter->dispatch(line.c_str(), cx);
}

void ClientControlActions::connect(uint32_t ip, uint16_t port) {
  // Only an address already in the server list is named. Any other address makes the client
  // connect with no address given.
  if (client_.serverLink().serverList().contains(ip, port)) {
    client_.connect(ServerAddress{ip, port});
  } else {
    client_.connect(std::nullopt);
  }
}

void ClientControlActions::disconnect() { client_.disconnect(); }

void ClientControlActions::search(std::shared_ptr<Search> search, bool users) {
  client_.serverLink().results().startSearch(std::move(search), users);
}

void ClientControlActions::extendSearch(std::shared_ptr<Search> search, bool users) {
  // Unlike search, which starts at once, an extension is posted as a client event that carries the
  // search.
  client_.post(users ? EventCode::kExtendUserSearch : EventCode::kExtendSearch, EventArgument(std::move(search)));
}

void ClientControlActions::serverStats() { client_.getServerStats(); }

void ClientControlActions::downloadResult(const MD4Hash& hash) {
  // The controller picks from the search results it was shown.
  if (std::unique_ptr<FileRecord> result = client_.serverLink().results().files().findByHash(hash)) {
    client_.download(std::move(result));
  }
}

void ClientControlActions::downloadFile(std::unique_ptr<FileRecord> file) { client_.download(std::move(file)); }

void ClientControlActions::changeDownload(const MD4Hash& hash, char option) {
  // Only c, p and r pass here; the priority letters l, n and h arrive through setPriority.
  if (option != 'p' && option != 'r' && option != 'c') return;
  if (DownloadService* service = client_.downloads()) service->change(hash, option);
}

void ClientControlActions::setPriority(const MD4Hash& hash, int priority) {
  // Priority 0, 1 and 2 become l, n and h. Any other value is rejected before indexing.
  static constexpr char kPriorityOption[] = {'l', 'n', 'h'};
  if (priority < 0 || priority > 2) return;
  if (DownloadService* service = client_.downloads()) service->change(hash, kPriorityOption[priority]);
}

void ClientControlActions::saveServersSoon() {
  // Requests run on the pool thread, which never waits for a disk flush: the command
  // runner saves, in order with the command lines.
  Client& client = client_;
  // The save happens later, when the command runner reaches this job.
  client_.commandRunner().post([&client] { client.saveNow(Client::kSaveServers); });
}

void ClientControlActions::removeServer(uint32_t ip, uint16_t port) {
  // The list is saved whether or not the server was present.
  client_.serverLink().serverList().remove(ip, port);
  saveServersSoon();
}

void ClientControlActions::addServer(uint32_t ip, uint16_t port) {
  // The list is saved only when addServer reports that it added the server.
  if (client_.addServer(ip, port)) saveServersSoon();
}

void ClientControlActions::setServerPreference(uint32_t ip, uint16_t port, uint32_t preference) {
  // Preferences above 2 are ignored, and nothing is saved.
  if (preference > 2) return;
  client_.serverLink().serverList().setPreference(ip, port, preference);
  saveServersSoon();
}

void ClientControlActions::writeServers(u9_stream& out) { client_.serverLink().serverList().toNetwork(out); }

void ClientControlActions::writeFriends(u9_stream& out) { client_.friends().toNetwork(out); }

void ClientControlActions::writeSharedDirectories(u9_stream& out) {
  std::vector<std::string> directories = client_.shareList().entries();
  // Capped at 65535 entries so the count fits the 16-bit field written next; the rest are not
  // sent.
  if (directories.size() > kMaxListed) directories.resize(kMaxListed);
  write_16(out, uint16_t(directories.size()));
  for (const std::string& directory : directories) write_string(out, directory.c_str());
}

void ClientControlActions::writeSharedFiles(u9_stream& out) { client_.sharedFiles().toNetwork(out); }

void ClientControlActions::writeOptions(u9_stream& out) {
  Preferences& prefs = client_.prefs();
  // The field order below is the reply's layout. The limits go as raw float bits.
  write_16(out, kControlProtocolVersion);
  write_32(out, floatBits(prefs.downloadLimitKbps.load()));
  write_32(out, floatBits(prefs.uploadLimitKbps.load()));
  write_16(out, prefs.port());
  // maxConnections appears twice: clamped to 16 bits here (100000 goes out as 65535), and in full
  // as the last field.
  write_16(out, uint16_t(std::min<uint32_t>(prefs.maxConnections.load(), 0xFFFF)));
  write_string(out, prefs.userName().c_str());
  write_string(out, prefs.tempDir().c_str());
  write_string(out, prefs.incomingDir().c_str());
  write_8(out, uint8_t(prefs.autoConnect.load()));
  write_8(out, uint8_t(prefs.removeDeadServers.load()));
  write_8(out, uint8_t(prefs.pmAllow.load()));
  write_8(out, uint8_t(prefs.saveCorrupted.load()));
  write_8(out, uint8_t(prefs.verifyCancel.load()));
  write_16(out, uint16_t(prefs.adminDoorPort.load()));
  write_32(out, prefs.maxConnections.load());
}

void ClientControlActions::initialState(const std::function<void(std::unique_ptr<Packet>)>& send) {
  ServerLink& link = client_.serverLink();
  // The server description goes first, and only while logged in with a known status.
  if (link.isLoggedIn()) {
    if (std::optional<ServerStatus> status = link.status()) {
      send(makeControlText(control_op::kServerDescription, status->description.c_str()));
    }
  }
  if (DownloadWiring* wiring = client_.downloadWiring()) {
    for (const std::shared_ptr<Download>& download : wiring->manager().downloads()) {
      const DownloadSnapshot s = download->snapshot();
      // Each download is sent as a file record built from its snapshot (hash, name and size),
      // followed by its priority byte.
      FileRecord record;
      record.setHash(s.hash);
      record.setOrAddSpecialString(SPECIAL_NAME, s.name.c_str());
      record.setOrAddSpecialInt(SPECIAL_SIZE, s.size_bytes);
      send(makeControlPacket(control_op::kDownloadEntry, [&](u9_stream& out) {
        record.toNetwork(out);
        write_8(out, uint8_t(s.priority));
      }));
    }
  }
  if (UploadService* uploads = client_.uploads()) {
    for (const UploadInfo& upload : uploads->uploads()) {
      // Only the peer name is set on the record. Each upload goes out as its file name, then that
      // record.
      ClientRecord peer;
      peer.setOrAddSpecialString(SPECIAL_NAME, upload.peer_name.c_str());
      send(makeControlPacket(control_op::kUploadEntry, [&](u9_stream& out) {
        write_string(out, upload.file_name.c_str());
        peer.toNetwork(out);
      }));
    }
  }
}

void ClientControlActions::writeDownloadStatus(u9_stream& out) {
  std::vector<std::shared_ptr<Download>> downloads;
  if (DownloadWiring* wiring = client_.downloadWiring()) downloads = wiring->manager().downloads();
  // Capped at 65535 so the count fits 16 bits. Entries carry their position in this list, not an
  // id.
  if (downloads.size() > kMaxListed) downloads.resize(kMaxListed);
  write_16(out, uint16_t(downloads.size()));
  uint16_t index = 0;
  for (const std::shared_ptr<Download>& download : downloads) {
    const DownloadSnapshot s = download->snapshot();
    write_16(out, index++);
    write_8(out, uint8_t(s.status_id));
    write_32(out, floatBits(s.speed_kbps));
    write_32(out, s.transferred_bytes);
    // Availability is a fraction turned into a clamped percent: 1.3 gives 130, which is sent as
    // 100, and negative values send 0.
    write_8(out, uint8_t(std::clamp(int(s.availability * 100), 0, 100)));
    // Source counts above 255 are sent as 255.
    write_8(out, uint8_t(std::min<size_t>(s.sources, 0xFF)));
  }
}

void ClientControlActions::writeUploadStatus(u9_stream& out) {
  std::vector<UploadInfo> uploads;
  if (UploadService* service = client_.uploads()) uploads = service->uploads();
  // Same cap and position index as the download status; each entry carries its index and speed.
  if (uploads.size() > kMaxListed) uploads.resize(kMaxListed);
  write_16(out, uint16_t(uploads.size()));
  uint16_t index = 0;
  for (const UploadInfo& upload : uploads) {
    write_16(out, index++);
    write_32(out, floatBits(upload.speed_kbps));
  }
}

// ---- ControllerConnection ----

ControllerConnection::ControllerConnection(std::weak_ptr<ControlDoor> door, ControlActions& actions,
                                           CommandRunner& runner, std::unique_ptr<u9_socket> socket,
                                           socketpool& pool)
    : Connection(std::move(socket), pool),
      door_(std::move(door)),
      requests_(
          actions, [this](std::unique_ptr<Packet> packet) { send(std::move(packet)); },
          [this] {
            // The door is held weakly; once it is gone, a watch change is ignored.
            if (auto door = door_.lock()) door->watchChanged();
          },
          // The job holds the connection, so that its requests outlive a controller that
          // went away (its output is then dropped by send()).
          [this, &runner](std::function<void()> job) {
            auto self = shared_from_this();
            // Whatever runner.post returns is handed back to the request handler.
            return runner.post([self = std::move(self), job = std::move(job)] { job(); });
          }) {
  setSendQueueBounds({ControlDoor::kSendQueuePauseBytes, ControlDoor::kSendQueuePausePackets,
                      ControlDoor::kSendQueueCeiling, ControlDoor::kSendQueueCeilingPackets});
}

// Until the login is accepted, frames are bounded by kMaxLoginBody; after setGreeted, by
// kMaxPacketBody.
uint32_t ControllerConnection::largestFrameBody() const { return greeted() ? kMaxPacketBody : kMaxLoginBody; }

bool ControllerConnection::handleFirstMessage(uint8_t opcode, u9_memory_stream& body) {
  // While a login is held, every later frame is stored whole: its opcode and the unread rest of
  // its body.
  if (held_) {
    // Behind a held login: kept for after it, within the bound.
    const uint32_t at = body.position();
    // A position at or past the end leaves zero bytes to copy.
    const uint32_t left = body.size() > at ? body.size() - at : 0;
    // Each stored frame counts one byte for the opcode plus its body. For example, three 99-byte
    // bodies count 300 against kHeldFrameBytes.
    held_->later_bytes += 1 + size_t(left);
    if (held_->later_bytes > kHeldFrameBytes) {
      log_printf("Controller %s dropped: too much sent behind a held login\n", addressText().c_str());
      return false;
    }
    held_->later.emplace_back(opcode, std::vector<uint8_t>(body.data() + at, body.data() + at + left));
    return true;
  }
  // Before a login, only the login opcode is taken.
  if (opcode != control_op::kLogin) return false;
  HeldLogin attempt;
  try {
    attempt.name = readText(body);
    attempt.password = readText(body);
  } catch (const std::exception&) {
    return false;
  }
  return attemptLogin(std::move(attempt));
}

bool ControllerConnection::attemptLogin(HeldLogin attempt) {
  std::shared_ptr<ControlDoor> door = door_.lock();
  // With the door gone no login can be checked, and the attempt fails.
  if (!door) return false;
  switch (door->login(*this, attempt.name, attempt.password)) {
    case ControlDoor::Login::refused:
      return false;
    case ControlDoor::Login::held:
      // The attempt, with any frames stored behind it, is kept in held_ for doTask to retry.
      held_ = std::move(attempt);
      holding_.store(true);
      return true;
    case ControlDoor::Login::accepted:
      break;
  }
  logged_in_.store(true);
  // logged_in_ and the greeting are set before the stored frames replay, so those frames fall
  // under the larger frame bound.
  setGreeted();
  // What came behind the login, as if it came now.
  for (auto& [opcode, bytes] : attempt.later) {
    u9_memory_stream frame_body;
    // An empty body writes nothing; seek(0) rewinds the stream so handleMessage reads from the
    // start.
    if (!bytes.empty()) frame_body.write(bytes.data(), uint32_t(bytes.size()));
    frame_body.seek(0);
    // Frames replay in arrival order. The first frame refused ends the replay and fails the login.
    if (!handleMessage(opcode, frame_body)) return false;
  }
  return true;
}

void ControllerConnection::releaseHeld() {
  // The flag is set before the wake-up so that the pool's next pass through isReady sees it.
  release_due_.store(true);
  if (socketpool* serving = pool()) serving->wakeUp();
}

bool ControllerConnection::isReady() {
  const bool ready = Connection::isReady();
  // The base answer stands when the socket is ready, the connection is busy, or no release is due.
  if (ready || busy_ || !release_due_.load()) return ready;
  // Served in this pass for the release alone: nothing is read or written.
  busy_ = true;
  events_ = 0;
  return true;
}

void ControllerConnection::doTask(socketpool& pool) {
  // exchange clears the flag, so each release is acted on once, and never for a connection already
  // closing.
  if (release_due_.exchange(false) && !closeRequested()) {
    u9_lock_guard hold(lock_);
    if (held_) {
      // held_ is emptied first; attemptLogin refills it if the throttle holds the attempt again.
      HeldLogin attempt = std::move(*held_);
      held_.reset();
      // holding_ stays set while the attempt is compared, so that the status task never
      // finds the connection neither holding nor logged in and closes it as late.
      bool keep = false;
      try {
        keep = attemptLogin(std::move(attempt));
      } catch (const std::exception&) {
        keep = false;
      }
      // holding_ is cleared only if the retry did not hold the login once more.
      if (!held_) holding_.store(false);
      if (!keep) {
        // A refused retry takes the connection out of the pool and skips the base task.
        pool.remove(self());
        return;
      }
    }
  }
  Connection::doTask(pool);
}

bool ControllerConnection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  // The controller's counters restart with each request, so that its traffic never shows
  // in the client's transfer statistics.
  resetByteCounters();
  // handle returns true for opcodes the request handler takes. A full backlog then drops the
  // connection.
  if (requests_.handle(opcode, body)) {
    if (!requests_.backlogFull()) return true;
    log_printf("Controller %s dropped: its requests came faster than its commands ran\n", addressText().c_str());
    return false;
  }
  // Opcodes the handler does not take go to the base connection.
  return Connection::handleMessage(opcode, body);
}

void ControllerConnection::onClosed() {
  // The door counts the socket as closed, clears the controller slot if it holds this connection,
  // and forgets its held login.
  if (auto door = door_.lock()) door->released(*this);
}

// ---- ControlDoor ----

// The door's pushes: every period while the controller watches a list, and at once when
// a watch is turned on.
class ControlDoor::StatusTask : public Task {
 public:
  explicit StatusTask(ControlDoor& door) : door_(door) {}
  ~StatusTask() override { stop(); }

  // A watch changed: the lists go out now.
  void poke() {
    {
      u9_lock_guard hold(lock_);
      // Setting the flag under lock_ lets run's wait predicate see it; the notify comes after the
      // lock is released.
      poked_ = true;
    }
    changed_.notify_all();
  }
  // A login is held: the wait is cut to its release time.
  void recheck() {
    {
      u9_lock_guard hold(lock_);
      // rechecked_ only ends the wait early; it does not cause a push.
      rechecked_ = true;
    }
    changed_.notify_all();
  }

 protected:
  void run() override {
    using std::chrono::milliseconds;
    // Read before the task's lock: the door's lock is never taken inside it.
    const std::optional<milliseconds> release = door_.nextRelease();
    bool push = false;
    {
      u9_unique_lock hold(lock_);
      const auto now = std::chrono::steady_clock::now();
      // The wait lasts until the next periodic push, or zero if that push is due. next_push_
      // starts at construction time, so the first run pushes at once.
      auto wait = next_push_ > now ? std::chrono::duration_cast<milliseconds>(next_push_ - now) : milliseconds(0);
      // A held login shortens the wait to its release time, but never below 1 ms. For example,
      // with the push 800 ms away and a release due now, the wait is 1 ms.
      if (release) wait = std::min(wait, std::max(*release, milliseconds(1)));
      changed_.wait_for(hold, wait, [&]() REQUIRES(lock_) { return poked_ || rechecked_ || stopRequested(); });
      // A push happens when poked or when the period has elapsed; a wake for a recheck alone does
      // not push.
      push = poked_ || std::chrono::steady_clock::now() >= next_push_;
      poked_ = false;
      rechecked_ = false;
    }
    if (stopRequested()) return;
    // Held logins are released and late ones closed on every run, whether or not it pushes.
    door_.releaseDueLogins();
    door_.closeLateLogins();
    if (push) {
      door_.pushStatus();
      // The next push is timed from when this one ended.
      next_push_ = std::chrono::steady_clock::now() + door_.statusPeriod();
    }
  }
  void wake() override {
    {
      // The empty locked block orders the notify after any run that is between checking its
      // predicate and starting to wait.
      u9_lock_guard hold(lock_);
    }
    changed_.notify_all();
  }

 private:
  ControlDoor& door_;
  u9_mutex lock_;
  std::condition_variable_any changed_;  // with lock_: poked, rechecked, or the task is to end
  bool poked_ GUARDED_BY(lock_) = false;
  bool rechecked_ GUARDED_BY(lock_) = false;
  // The status task's own thread: when the next periodic push is due.
  std::chrono::steady_clock::time_point next_push_ = std::chrono::steady_clock::now();
};

// The ceiling on the door's sockets; the pending bounds (see makeConnection) keep the
// connections that wait for their login below it, so that it never turns a newcomer away.
class ControlDoor::PendingLimit : public ConnectionLimit {
 public:
  explicit PendingLimit(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  int openConnections() const override { return open_->load(); }
  // This is one above kPendingConnections: a newcomer can still open a socket when that many wait,
  // and makeConnection makes room by evicting one.
  int maxConnections() const override { return kPendingConnections + 1; }

 private:
  std::shared_ptr<std::atomic<int>> open_;
};

ControlDoor::ControlDoor(Client& client, uint16_t port, socketpool& pool)
    : Door(port, pool),
      client_(client),
      actions_(client),
      throttle_(client.loginThrottle()),
      open_connections_(std::make_shared<std::atomic<int>>(0)) {
  // The limit reads the same counter that makeConnection raises and released lowers.
  setConnectionLimit(std::make_shared<PendingLimit>(open_connections_));
  // Frames are watched against kFrameMemoryBytes, and closeLateLogins also asks the watch to drop
  // stalled frames.
  setFrameWatch(std::make_shared<FrameWatch>(kFrameMemoryBytes));
}

ControlDoor::~ControlDoor() { shut(); }

bool ControlDoor::open() {
  // If listen fails, neither the status task nor the sink is set up.
  if (!listen(0)) return false;
  status_ = std::make_unique<StatusTask>(*this);
  status_->start();
  // The sink that was in place before is kept, so shut can restore it and show can keep passing
  // lines on.
  previous_.store(setMessageSink(this));
  return true;
}

bool ControlDoor::shut() {
  if (status_) status_->stop();
  status_.reset();
  std::shared_ptr<ControllerConnection> controller;
  {
    u9_lock_guard hold(controller_lock_);
    // The controller is swapped out under the lock and released outside it.
    controller.swap(controller_);
  }
  bool unlinked = true;
  if (MessageSink* previous = previous_.load()) {
    // Another front end may have put its own sink over the door; it is left in place, and
    // the door keeps passing its lines on.
    if (&messageSink() == this) {
      setMessageSink(previous);
    } else {
      unlinked = false;
    }
  }
  if (unlinked) previous_.store(nullptr);
  // False means the door is still chained under another sink.
  return unlinked;
}

std::shared_ptr<Connection> ControlDoor::makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) {
  auto self = std::static_pointer_cast<ControlDoor>(shared_from_this());
  auto connection = std::make_shared<ControllerConnection>(self, actions_, client_.commandRunner(), std::move(socket), pool);
  // Counted at once; released lowers the count when the connection closes.
  open_connections_->fetch_add(1);
  const uint32_t ip = connection->ip();
  std::shared_ptr<ControllerConnection> evicted;
  {
    u9_lock_guard hold(controller_lock_);
    // The new connection is not yet in pending_, so it is never the one evicted.
    evicted = pendingToClose(ip);
    pending_.push_back(Pending{connection, throttle_.now(), ip});
  }
  if (evicted) {
    log_printf("Controller %s closed: too many connections waiting for their login\n", evicted->addressText().c_str());
    // Only a close is requested here, outside controller_lock_.
    evicted->requestClose();
  }
  return connection;
}

bool ControlDoor::waitsForLogin(const Pending& p) {
  std::shared_ptr<ControllerConnection> c = p.connection.lock();
  // A pending entry still waits when its connection lives, is neither closing nor closed, and has
  // not logged in.
  return c && !c->closed() && !c->closeRequested() && !c->loggedIn();
}

std::shared_ptr<ControllerConnection> ControlDoor::pendingToClose(uint32_t ip) {
  // Entries that no longer wait are dropped first, so they take no room in the counts below.
  std::erase_if(pending_, [](const Pending& p) { return !waitsForLogin(p); });
  auto oldest = pending_.end();
  size_t from_ip = 0;
  for (auto p = pending_.begin(); p != pending_.end(); ++p) {
    if (p->ip != ip) continue;
    // Entries are appended in arrival order, so the first match is this address's oldest.
    if (from_ip++ == 0) oldest = p;
  }
  // An address already at kPendingPerAddress loses its own oldest. Below that, another entry goes
  // only when the door is full.
  if (from_ip < kPendingPerAddress) {
    if (pending_.size() < size_t(kPendingConnections)) return nullptr;
    // The door is full: the oldest connection of the address that holds the most goes, so
    // that a controller's one connection outlasts a stranger's several.
    size_t most = 0;
    // The first entry of the address with the strictly largest count wins, and it is that
    // address's oldest. For example, with A, B, B, C pending, B's first entry goes.
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      const uint32_t other = p->ip;
      const size_t n = size_t(std::count_if(pending_.begin(), pending_.end(), [other](const Pending& q) { return q.ip == other; }));
      if (n > most) {
        most = n;
        oldest = p;
      }
    }
  }
  if (oldest == pending_.end()) return nullptr;
  // The entry is erased even if its connection is already gone, in which case null is returned.
  std::shared_ptr<ControllerConnection> evicted = oldest->connection.lock();
  pending_.erase(oldest);
  return evicted;
}

ControlDoor::Login ControlDoor::login(ControllerConnection& connection, const std::string& name,
                                      const std::string& password) {
  const uint32_t ip = connection.ip();
  // A throttled address gets one held attempt at a time; a second live one from there is refused.
  if (!throttle_.admits(ip)) {
    auto self = std::static_pointer_cast<ControllerConnection>(connection.shared_from_this());
    bool other_waits = false;
    {
      u9_lock_guard hold(controller_lock_);
      for (const Held& h : held_) {
        std::shared_ptr<ControllerConnection> c = h.connection.lock();
        if (h.ip == ip && c && c != self && !c->closed()) other_waits = true;
      }
      if (!other_waits) {
        // holding_ is set under the door's lock, so closeLateLogins never finds this connection
        // waiting yet not marked as held.
        self->holding_.store(true);
        held_.push_back(Held{self, ip});
      }
    }
    if (other_waits) {
      log_printf("Control login from %s refused: another attempt from there is waiting\n", ipToText(ip).c_str());
      return Login::refused;
    }
    log_printf("Control login from %s held: too soon after failed logins\n", ipToText(ip).c_str());
    // Wakes StatusTask so it shortens its wait to this address's release time.
    if (status_) status_->recheck();
    return Login::held;
  }
  const std::string admin_name = client_.prefs().adminName();
  const std::string admin_pass = client_.prefs().adminPass();
  // Both parts are always compared, so that the time taken does not tell which was wrong.
  const bool name_ok = constantTimeEqual(name, admin_name);
  const bool pass_ok = constantTimeEqual(password, admin_pass);
  // With no admin name or password set, remote control is off: nobody logs in.
  const bool configured = !admin_name.empty() && !admin_pass.empty();
  if (!configured || !(name_ok & pass_ok)) {
    // Each failure is charged to the address, which can get its later logins held.
    throttle_.failed(ip);
    print("Invalid name and pass\n");
    return Login::refused;
  }
  throttle_.succeeded(ip);
  auto self = std::static_pointer_cast<ControllerConnection>(connection.shared_from_this());
  bool taken = false;
  {
    u9_lock_guard hold(controller_lock_);
    // Only one controller is allowed at a time. A closed one is replaced, while a live one makes
    // the newcomer be refused.
    if (!controller_ || controller_->closed()) {
      controller_ = self;
      taken = true;
    }
  }
  if (!taken) {
    print("Another Control attempt\n");
    return Login::refused;
  }
  // The initial state is queued before attemptLogin marks the connection as logged in.
  actions_.initialState([&connection](std::unique_ptr<Packet> packet) { connection.send(std::move(packet)); });
  return Login::accepted;
}

void ControlDoor::releaseDueLogins() {
  std::vector<std::shared_ptr<ControllerConnection>> due;
  {
    u9_lock_guard hold(controller_lock_);
    // The door's window takes this many more failures now: the logins held longest go
    // first, the others wait for the next room (each is compared, and admitted or held
    // again, on its own pass).
    size_t room = throttle_.doorRoom();
    std::vector<Held> kept;
    for (Held& h : held_) {
      std::shared_ptr<ControllerConnection> c = h.connection.lock();
      if (!c || c->closed()) continue;  // gone with its connection
      if (room > 0 && throttle_.admits(h.ip)) {
        --room;
        due.push_back(std::move(c));
      } else {
        kept.push_back(std::move(h));
      }
    }
    held_.swap(kept);
  }
  // Released outside the door's lock; each connection retries in its own pool pass.
  for (const auto& c : due) c->releaseHeld();
}

std::optional<std::chrono::milliseconds> ControlDoor::nextRelease() {
  std::optional<std::chrono::milliseconds> first;
  u9_lock_guard hold(controller_lock_);
  for (const Held& h : held_) {
    const std::chrono::milliseconds left = throttle_.waitLeft(h.ip);
    // Finds the shortest wait among held logins. The result is empty when none is held, which
    // leaves StatusTask on its period.
    if (!first || left < *first) first = left;
  }
  return first;
}

void ControlDoor::released(ControllerConnection& connection) {
  open_connections_->fetch_sub(1);
  u9_lock_guard hold(controller_lock_);
  if (controller_.get() == &connection) controller_.reset();
  // A held login goes with its connection.
  std::erase_if(held_, [&](const Held& h) {
    std::shared_ptr<ControllerConnection> c = h.connection.lock();
    // Entries whose connection is already gone are removed along with it.
    return !c || c.get() == &connection;
  });
}

void ControlDoor::closeLateLogins() {
  const auto now = throttle_.now();
  std::vector<std::shared_ptr<ControllerConnection>> late;
  {
    u9_lock_guard hold(controller_lock_);
    std::vector<Pending> kept;
    for (Pending& p : pending_) {
      std::shared_ptr<ControllerConnection> c = p.connection.lock();
      if (!c || c->closed() || c->loggedIn()) continue;
      // Pending entries past login_timeout_ are closed unless held; dead, closed or logged-in ones
      // just leave the list.
      if (now - p.accepted >= login_timeout_ && !c->holding()) {
        late.push_back(std::move(c));
      } else {
        kept.push_back(std::move(p));
      }
    }
    pending_.swap(kept);
  }
  // Closes are requested after the lock is released.
  for (const auto& c : late) c->requestClose();
  // Stalled frames are dropped on each pass as well.
  frameWatch()->dropStalled();
}

size_t ControlDoor::pendingLogins() {
  u9_lock_guard hold(controller_lock_);
  // Counts only entries that still wait, as waitsForLogin decides.
  return size_t(std::count_if(pending_.begin(), pending_.end(), waitsForLogin));
}

size_t ControlDoor::pendingLoginsFrom(uint32_t ip) {
  u9_lock_guard hold(controller_lock_);
  return size_t(std::count_if(pending_.begin(), pending_.end(), [ip](const Pending& p) { return p.ip == ip && waitsForLogin(p); }));
}

size_t ControlDoor::heldLogins() {
  u9_lock_guard hold(controller_lock_);
  return size_t(std::count_if(held_.begin(), held_.end(), [](const Held& h) {
    std::shared_ptr<ControllerConnection> c = h.connection.lock();
    // Counts held logins whose connection is alive and open.
    return c && !c->closed();
  }));
}

void ControlDoor::watchChanged() {
  // Before open or after shut there is no task, and nothing is pushed.
  if (status_) status_->poke();
}

void ControlDoor::pushStatus() {
  std::shared_ptr<ControllerConnection> connection = controller();
  if (!connection || connection->closed()) return;
  ControlRequests& requests = connection->requests();
  // Each list goes out only while the controller watches it; the writer fills the packet body when
  // the packet is built.
  if (requests.watchingDownloads()) {
    connection->send(makeControlPacket(control_op::kDownloadStatus,
                                       [this](u9_stream& out) { actions_.writeDownloadStatus(out); }));
  }
  if (requests.watchingUploads()) {
    connection->send(makeControlPacket(control_op::kUploadStatus,
                                       [this](u9_stream& out) { actions_.writeUploadStatus(out); }));
  }
}

std::shared_ptr<ControllerConnection> ControlDoor::controller() {
  u9_lock_guard hold(controller_lock_);
  // A copy is returned so that callers send without holding controller_lock_.
  return controller_;
}

void ControlDoor::show(const char* text) {
  if (std::shared_ptr<ControllerConnection> connection = controller()) {
    connection->send(makeControlText(control_op::kPrint, text));
  }
  // Printed text goes to the controller and always on to the previous sink.
  if (MessageSink* previous = previous_.load()) previous->print("%s", text);
}

void ControlDoor::showAlert(const char* text) {
  if (std::shared_ptr<ControllerConnection> connection = controller()) {
    connection->send(makeControlText(control_op::kAlert, text));
    // An alert goes to the controller alone when one is connected; otherwise it goes to the
    // previous sink.
    return;
  }
  if (MessageSink* previous = previous_.load()) previous->alert("%s", text);
}
