#include "index_server.h"

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>

#include "index_connections.h"
#include "formats/server_opcodes.h"
#include "net/connect_registry.h"
#include "net/net_settings.h"
#include "net/st_socket_pool.h"
#include "net/task.h"
#include "net/worker_task.h"
#include "u9min/threads/error.h"

// Runs IndexServer::housekeeping() about twice a second on its own thread.
class Housekeeper : public Task {
 public:
  static constexpr auto Period = std::chrono::milliseconds(500);

  explicit Housekeeper(IndexServer& server) : server_(server) {}
  ~Housekeeper() override { stop(); }

 protected:
  void run() override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      woken_.wait_for(hold, Period, [this] { return stopRequested(); });
    }
    if (!stopRequested()) server_.housekeeping();
  }
  void wake() override {
    std::lock_guard<std::mutex> hold(lock_);
    woken_.notify_all();
  }

 private:
  IndexServer& server_;
  std::mutex lock_;
  std::condition_variable woken_;  // with lock_: stop() cuts the wait short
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
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 30000;
  if (limit.rlim_cur <= kReserve + 32) return 16;
  return int(std::min<rlim_t>((limit.rlim_cur - kReserve) / 2, 1 << 20));
}

IndexServer::IndexServer(const ServerSettings& settings) : settings_(settings), service_(settings.config) {}

IndexServer::~IndexServer() { stop(); }

bool IndexServer::start() {
  if (running_) return true;
  const uint16_t port = settings_.config.port;
  if (port == 0 || serverUdpPort(port) > 0xFFFF) {
    log_printf("port %u: the TCP port must leave room for the UDP port (port + 4)\n", unsigned(port));
    return false;
  }
  setLocalBindAddress(settings_.bind_ip);
  pool_ = std::make_unique<stsocketpool>();
  door_ = std::make_shared<IndexDoor>(port, *pool_, *this);
  door_->setConnectionLimit(std::make_shared<IndexConnectionLimit>(
      *this, settings_.max_connections > 0 ? settings_.max_connections : maxConnectionsFromDescriptorLimit()));
  annex_ = std::make_shared<IndexAnnex>(*pool_, service_);
  const std::string where = settings_.bind_ip ? ip_text(settings_.bind_ip) : std::string("0.0.0.0");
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
  if (!pool_->start()) {
    log_printf("cannot start the socket pool\n");
    pool_->destroyAll();
    return false;
  }
  pool_->setPriority(Task::NetworkPriority);
  for (int i = 0; i < std::max(1, settings_.workers); ++i) {
    workers_.push_back(std::make_unique<WorkerTask>(*pool_));
    workers_.back()->start();
  }
  housekeeper_ = std::make_unique<Housekeeper>(*this);
  housekeeper_->start();
  running_ = true;
  log_printf("index server \"%s\" listening on %s, TCP %u, UDP %u\n", settings_.config.name.c_str(), where.c_str(),
             unsigned(port), unsigned(serverUdpPort(port)));
  return true;
}

void IndexServer::stop() {
  if (!running_) return;
  running_ = false;
  housekeeper_->stop();
  // The pool first: its stop cancels the connect-back probes under way, so the workers
  // end at once instead of each waiting out the connect limit of an unanswered probe.
  pool_->stop();
  for (auto& worker : workers_) worker->stop();
  // Closes every connection (each session ends through onClosed) and drops queued probes.
  pool_->destroyAll();
  workers_.clear();
  housekeeper_.reset();
  door_.reset();
  annex_.reset();
  {
    std::lock_guard<std::mutex> hold(conns_lock_);
    conns_.clear();
  }
  log_printf("index server stopped\n");
}

void IndexServer::connectionOpened(uint32_t key, const std::shared_ptr<Connection>& connection) {
  std::lock_guard<std::mutex> hold(conns_lock_);
  conns_[key] = connection;
}

int IndexServer::openConnections() const {
  std::lock_guard<std::mutex> hold(conns_lock_);
  return int(conns_.size());
}

void IndexServer::connectionClosed(uint32_t key) {
  std::lock_guard<std::mutex> hold(conns_lock_);
  conns_.erase(key);
}

void IndexServer::closeSession(uint32_t key, const char* why) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> hold(conns_lock_);
    auto it = conns_.find(key);
    if (it != conns_.end()) connection = it->second.lock();
  }
  if (!connection || connection->closeRequested()) return;
  log_printf("%s: dropped: %s\n", connection->addressText().c_str(), why);
  connection->requestClose();
}

void IndexServer::startProbe(uint32_t key, uint32_t ip, uint16_t port) {
  const uint64_t address = addressKey(ip, port);
  {
    std::lock_guard<std::mutex> hold(probes_lock_);
    std::vector<uint32_t>& waiting = probes_[address];
    waiting.push_back(key);
    if (waiting.size() > 1) return;  // the probe under way answers for this one too
  }
  auto probe = std::make_shared<ProbeConnection>(*this, ip, port);
  if (!theConnectRegistry().submit(*pool_, probe)) {
    // An attempt to that address is still ending: try again at the next housekeeping.
    std::lock_guard<std::mutex> hold(probes_lock_);
    auto it = probes_.find(address);
    if (it != probes_.end()) {
      for (uint32_t k : it->second) retry_.push_back({k, ip, port});
      probes_.erase(it);
    }
  }
}

void IndexServer::probeEnded(uint32_t ip, uint16_t port, bool reached) {
  std::vector<uint32_t> keys;
  {
    std::lock_guard<std::mutex> hold(probes_lock_);
    auto it = probes_.find(addressKey(ip, port));
    if (it == probes_.end()) return;
    keys = std::move(it->second);
    probes_.erase(it);
  }
  for (uint32_t key : keys) {
    if (!service_.finishLogin(key, reached)) closeSession(key, "no low ID left");
  }
}

void IndexServer::housekeeping() {
  for (uint32_t key : service_.overdueSessions(client_clock_ms())) {
    closeSession(key, "nothing valid since connecting");
  }
  std::vector<Waiting> retry;
  {
    std::lock_guard<std::mutex> hold(probes_lock_);
    retry.swap(retry_);
  }
  for (const Waiting& w : retry) startProbe(w.key, w.ip, w.port);
}
