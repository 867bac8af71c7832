/*
 * Runs the index server's network side: start() builds the socket pool, a TCP door whose admission
 * IndexConnectionLimit bounds, a UDP annex four ports above it, the connect-back checker and a
 * Housekeeper task, and stop() takes them down and logs every bound's counts. Connections register
 * in conns_, a table of weak pointers read under conns_lock_ by closeSession, openConnections and
 * stats. Logins needing a reachability check queue their session keys per address in probes_, so
 * one probe answers all sessions waiting on that address. Housekeeping and frame progress turn the
 * service's and frame ledger's verdicts into closeSession calls.
 */
#include "index_server.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>

#include "index_connections.h"
#include "formats/server_opcodes.h"
#include "net/net_settings.h"
#include "net/st_socket_pool.h"
#include "net/task.h"
#include "u9min/threads/error.h"

// Runs IndexServer::housekeeping() about twice a second on its own thread.
class Housekeeper : public Task {
 public:
  // The longest wait of one run(); a stop request ends the wait earlier through wake().
  static constexpr auto kPeriod = std::chrono::milliseconds(500);

  explicit Housekeeper(IndexServer& server) : server_(server) {}
  ~Housekeeper() override { stop(); }

 protected:
  void run() override {
    {
      u9_unique_lock hold(lock_);
      // The predicate is checked before waiting and on every wakeup, so a stop requested before
      // the wait began does not cost a whole period.
      woken_.wait_for(hold, kPeriod, [this] { return stopRequested(); });
    }
    // Rechecked after the wait: a stop that arrived during it skips the pass, so housekeeping does
    // not run while stop() is taking the server down.
    if (!stopRequested()) server_.housekeeping();
  }
  void wake() override {
    // Notifying under lock_ keeps the notification from falling between run()'s predicate check
    // and its wait, where it would be lost.
    u9_lock_guard hold(lock_);
    woken_.notify_all();
  }

 private:
  IndexServer& server_;
  u9_mutex lock_;
  std::condition_variable_any woken_;  // with lock_: stop() cuts the wait short
};

// The door's limit: the open client connections against the configured maximum.
class IndexConnectionLimit : public ConnectionLimit {
 public:
  IndexConnectionLimit(const IndexServer& server, int max) : server_(server), max_(max) {}
  int openConnections() const override { return server_.openConnections(); }
  int maxConnections() const override { return max_; }

 private:
  const IndexServer& server_;
  const int max_;
};

// Half of what the descriptor limit leaves after a reserve for the pool, the annex, the
// probes and the files the process opens (the door admits up to twice the maximum).
int maxConnectionsFromDescriptorLimit() {
  // Descriptors kept back from the connection budget. Example: a soft limit of 1024 gives (1024 -
  // 64) / 2 = 480; a limit of 96 or less gives 16; an unreadable or unlimited limit gives 30000;
  // the result never exceeds 1 << 20.
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 30000;
  if (limit.rlim_cur <= kReserve + 32) return 16;
  return int(std::min<rlim_t>((limit.rlim_cur - kReserve) / 2, 1 << 20));
}

IndexServer::IndexServer(const ServerSettings& settings)
    : settings_(settings),
      service_(settings.config),
      frames_(settings.frame_memory_bytes, settings.frame_stall_ms),
      answers_(settings.datagram_answers) {}

IndexServer::~IndexServer() { stop(); }

bool IndexServer::start() {
  // A second start() on a running server does nothing and reports success.
  if (running_) return true;
  const uint16_t port = settings_.config.port;
  // Example: port 65533 would put UDP on 65537, past 65535, so it is refused before anything is
  // opened.
  if (port == 0 || serverUdpPort(port) > 0xFFFF) {
    log_printf("port %u: the TCP port must leave room for the UDP port (port + 4)\n", unsigned(port));
    return false;
  }
  setLocalBindAddress(settings_.bind_ip);
  pool_ = std::make_unique<stsocketpool>();
  door_ = std::make_shared<IndexDoor>(port, *pool_, *this);
  // A configured maximum of 0 or less falls back to the descriptor-based figure.
  door_->setConnectionLimit(std::make_shared<IndexConnectionLimit>(
      *this, settings_.max_connections > 0 ? settings_.max_connections : maxConnectionsFromDescriptorLimit()));
  annex_ = std::make_shared<IndexAnnex>(*pool_, service_, answers_);
  const std::string where = settings_.bind_ip ? ip_text(settings_.bind_ip) : std::string("0.0.0.0");
  // Each failure path from here calls destroyAll on the pool, which already holds the door, before
  // returning false; running_ stays false.
  if (!door_->listen(0)) {
    log_printf("cannot listen on TCP %s:%u\n", where.c_str(), unsigned(port));
    pool_->destroyAll();
    return false;
  }
  if (!annex_->openOn(settings_.bind_ip, uint16_t(serverUdpPort(port)))) {
    log_printf("cannot open UDP %s:%u\n", where.c_str(), unsigned(serverUdpPort(port)));
    pool_->destroyAll();
    return false;
  }
  // The connect-back checks run before the pool does: the first login may ask for one.
  connect_back_ = std::make_unique<ConnectBack>(
      [this](uint32_t ip, uint16_t port, bool reached) { probeEnded(ip, port, reached); }, settings_.connect_back,
      settings_.bind_ip);
  if (!connect_back_->start()) {
    log_printf("cannot start the connect-back checks\n");
    pool_->destroyAll();
    return false;
  }
  if (!pool_->start()) {
    log_printf("cannot start the socket pool\n");
    connect_back_->stop();
    pool_->destroyAll();
    return false;
  }
  pool_->setPriority(Task::kNetworkPriority);
  housekeeper_ = std::make_unique<Housekeeper>(*this);
  housekeeper_->start();
  // Set last, so stop() after a failed start returns at once.
  running_ = true;
  log_printf("index server \"%s\" listening on %s, TCP %u, UDP %u\n", settings_.config.name.c_str(), where.c_str(),
             unsigned(port), unsigned(serverUdpPort(port)));
  return true;
}

void IndexServer::stop() {
  if (!running_) return;
  running_ = false;
  // The housekeeper goes first so no pass calls closeSession or the service while the pool is
  // being torn down.
  housekeeper_->stop();
  // Checks under way end without a report: their sessions close with the pool below.
  connect_back_->stop();
  pool_->stop();
  // Closes every connection (each session ends through onClosed).
  pool_->destroyAll();
  housekeeper_.reset();
  door_.reset();
  annex_.reset();
  {
    u9_lock_guard hold(conns_lock_);
    conns_.clear();
  }
  // The counts of every bound, for the operator (the log's formatter has no 64-bit
  // conversions: numbers go as text).
  const ServerStats st = stats();
  auto n = [](uint64_t v) { return std::to_string(v); };
  const std::string line =
      "frames: " + n(st.frames.peak_held_bytes) + " bytes held at most, " + n(st.frames.dropped_over_ceiling) +
      " dropped over the ceiling, " + n(st.frames.dropped_stalled) + " stalled; " + n(st.dropped_unread) +
      " clients dropped for unread answers; datagrams: " + n(st.datagrams.answers_sent) + " answers (" +
      n(st.datagrams.bytes_sent) + " bytes) sent, " + n(st.datagrams.answers_refused) + " (" +
      n(st.datagrams.bytes_refused) + " bytes) refused; searches: " + n(st.service.searches_refused) + " refused, " +
      n(st.service.searches_cut) + " cut; connect-back: " + n(st.connect_back.started) + " checks, " +
      n(st.connect_back.timed_out) + " timed out, " + n(st.connect_back.refused) + " refused";
  log_printf("index server stopped; %s\n", line.c_str());
}

void IndexServer::connectionOpened(uint32_t key, const std::shared_ptr<Connection>& connection) {
  u9_lock_guard hold(conns_lock_);
  conns_[key] = connection;
}

int IndexServer::openConnections() const {
  u9_lock_guard hold(conns_lock_);
  return int(conns_.size());
}

void IndexServer::connectionClosed(uint32_t key) {
  u9_lock_guard hold(conns_lock_);
  conns_.erase(key);
}

void IndexServer::closeSession(uint32_t key, const char* why) {
  // The weak entry is locked under conns_lock_, but the log and requestClose run after it is
  // released, so conns_lock_ is never held while calling into the connection.
  std::shared_ptr<Connection> connection;
  {
    u9_lock_guard hold(conns_lock_);
    auto it = conns_.find(key);
    if (it != conns_.end()) connection = it->second.lock();
  }
  // A key with no live connection, or one already asked to close, is ignored, so each drop is
  // logged once here.
  if (!connection || connection->closeRequested()) return;
  log_printf("%s: dropped: %s\n", connection->addressText().c_str(), why);
  connection->requestClose();
}

void IndexServer::startProbe(uint32_t key, uint32_t ip, uint16_t port) {
  // Example: ip 0x0A000001 and port 4662 give 0x0A0000011236; the ip fills the bits above the
  // 16-bit port, so distinct pairs never share a key.
  const uint64_t address = addressKey(ip, port);
  {
    u9_lock_guard hold(probes_lock_);
    std::vector<uint32_t>& waiting = probes_[address];
    waiting.push_back(key);
    if (waiting.size() > 1) return;  // the probe under way answers for this one too
  }
  // Over the bound of checks for that address (or in all): the client counts as not
  // reachable, at once, rather than waiting behind others' checks.
  if (!connect_back_->begin(ip, port)) probeEnded(ip, port, false);
}

void IndexServer::probeEnded(uint32_t ip, uint16_t port, bool reached) {
  // The waiting keys are moved out and the entry erased under probes_lock_; the service is called
  // only after it is released, and a later login from that address starts a new probe.
  std::vector<uint32_t> keys;
  {
    u9_lock_guard hold(probes_lock_);
    auto it = probes_.find(addressKey(ip, port));
    if (it == probes_.end()) return;
    keys = std::move(it->second);
    probes_.erase(it);
  }
  for (uint32_t key : keys) {
    // finishLogin is true for sessions that left or are no longer probing; false only when no low
    // ID can be allocated, and that session is dropped.
    if (!service_.finishLogin(key, reached)) closeSession(key, "no low ID left");
  }
}

void IndexServer::housekeeping() {
  const uint32_t now = client_clock_ms();
  for (uint32_t key : service_.overdueSessions(now)) closeSession(key, "nothing valid since connecting");
  for (uint32_t key : frames_.stalled(now)) closeSession(key, "unfinished frame made no progress");
  service_.pushStatus(now);
}

bool IndexServer::frameProgress(uint32_t key, size_t bytes) {
  bool keep = true;
  // update may name several sessions once the ceiling is passed; the caller's own session is not
  // closed here but reported through the return value, for the pool thread to drop itself.
  for (uint32_t victim : frames_.update(key, bytes, client_clock_ms())) {
    if (victim == key) {
      keep = false;
      continue;
    }
    closeSession(victim, "largest unfinished frame over the frame memory ceiling");
  }
  return keep;
}

void IndexServer::frameEnded(uint32_t key) { frames_.release(key); }

ServerStats IndexServer::stats() const {
  ServerStats s;
  s.frames = frames_.counts();
  s.datagrams = answers_.counts();
  if (connect_back_) s.connect_back = connect_back_->counts();
  s.service = service_.counts();
  s.dropped_unread = dropped_unread_.load();
  u9_lock_guard hold(conns_lock_);
  for (const auto& [key, weak] : conns_) {
    if (auto connection = std::dynamic_pointer_cast<IndexConnection>(weak.lock())) {
      s.queued_answer_bytes += connection->queuedBytes();
    }
  }
  return s;
}
