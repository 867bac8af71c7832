// IndexServer: the index server on the network. It owns the socket pool with its worker
// tasks, the door on the TCP port, the UDP annex on the TCP port + 4, the connect-back
// probes of logins and the housekeeping task that drops connections that never logged in;
// the IndexService behind them does the work.
//
// Lifetime: start() once, stop() once (the destructor stops too). The service outlives
// every connection: stop() closes them all before it returns.
//
// Threads: start() and stop() from the owner's thread. Connections, the door and the annex
// run on the pool thread; probes end on worker threads; housekeeping on its own task.
// probes_lock_ and conns_lock_ guard the two tables below; neither is held while calling
// the service, whose own lock is taken inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "index_service.h"

class Connection;
class IndexAnnex;
class IndexDoor;
class Housekeeper;
class WorkerTask;
class stsocketpool;

struct ServerSettings {
  IndexConfig config;  // config.port is the TCP port; the UDP port is config.port + 4
  uint32_t bind_ip = 0;  // network order; 0 listens on every address
  int workers = 4;       // worker tasks for connect-back probes
  // Client connections the door lets in at the same time (its limit admits twice this,
  // closing the others at once). 0: from the process's descriptor limit, so that a flood of
  // connections can never exhaust the descriptors the server needs.
  int max_connections = 0;
};

class IndexServer {
 public:
  explicit IndexServer(const ServerSettings& settings);
  IndexServer(const IndexServer&) = delete;
  IndexServer& operator=(const IndexServer&) = delete;
  ~IndexServer();

  // Listens on both ports and starts the threads. False, with a log line, when a port
  // cannot be had (nothing is left running then).
  bool start();
  // Closes every connection and ends the threads.
  void stop();

  IndexService& service() { return service_; }
  // Open client connections (any thread).
  int openConnections() const;

  // For the connections (any thread).
  void connectionOpened(uint32_t key, const std::shared_ptr<Connection>& connection);
  void connectionClosed(uint32_t key);
  // Tries to connect to (ip, port); the login of session `key` ends when it is known.
  void startProbe(uint32_t key, uint32_t ip, uint16_t port);
  void probeEnded(uint32_t ip, uint16_t port, bool reached);
  // Housekeeping pass: drops connections that did not log in in time, retries probes.
  void housekeeping();

 private:
  struct Waiting {
    uint32_t key;
    uint32_t ip;
    uint16_t port;
  };
  static uint64_t addressKey(uint32_t ip, uint16_t port) { return uint64_t(ip) << 16 | port; }
  void closeSession(uint32_t key, const char* why);

  const ServerSettings settings_;
  IndexService service_;
  std::unique_ptr<stsocketpool> pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
  std::shared_ptr<IndexDoor> door_;
  std::shared_ptr<IndexAnnex> annex_;
  std::unique_ptr<Housekeeper> housekeeper_;
  bool running_ = false;  // owner's thread

  std::mutex probes_lock_;
  // Sessions waiting for the probe of their address; one probe per address at a time.
  std::unordered_map<uint64_t, std::vector<uint32_t>> probes_;  // guarded by probes_lock_
  std::vector<Waiting> retry_;                                   // guarded by probes_lock_

  mutable std::mutex conns_lock_;
  std::unordered_map<uint32_t, std::weak_ptr<Connection>> conns_;  // guarded by conns_lock_
};
