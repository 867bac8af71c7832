// IndexServer: the index server on the network. It owns the socket pool, the door on the
// TCP port, the UDP annex on the TCP port + 4, the connect-back checks of logins, the ledger
// of the bytes that unfinished frames hold, and the housekeeping task that drops
// connections that never logged in or whose frame stalled; the IndexService behind them
// does the work. Every bound it keeps shows in stats().
//
// Lifetime: start() once, stop() once (the destructor stops too). The service outlives
// every connection: stop() closes them all before it returns.
//
// Threads: start() and stop() from the owner's thread. Connections, the door and the annex
// run on the pool thread; connect-back checks end on their own task; housekeeping on its
// own task. probes_lock_ and conns_lock_ guard the two tables below; neither is held while
// calling the service, whose own lock is taken inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "answer_limiter.h"
#include "connect_back.h"
#include "net/frame_ledger.h"
#include "index_service.h"
#include "u9min/threads/threads.h"

class Connection;
class IndexAnnex;
class IndexDoor;
class Housekeeper;
class stsocketpool;

struct ServerSettings {
  IndexConfig config;  // config.port is the TCP port; the UDP port is config.port + 4
  uint32_t bind_ip = 0;  // network order; 0 listens on every address
  // Client connections the door lets in at the same time (its limit admits twice this,
  // closing the others at once). 0: from the process's descriptor limit, so that a flood of
  // connections can never exhaust the descriptors the server needs.
  int max_connections = 0;
  // Bytes that unfinished frames may hold over all connections; past it the connections
  // with the largest unfinished frames are dropped.
  size_t frame_memory_bytes = size_t(64) << 20;
  // A connection whose unfinished frame gains no byte for this long is dropped.
  uint32_t frame_stall_ms = 30000;
  // Answers waiting to go out to one client, in bytes and in count, beyond which that
  // client (one that asks without reading) is dropped.
  size_t max_queued_bytes = size_t(4) << 20;
  size_t max_queued_answers = 1024;
  // Datagram answers per source address.
  AnswerLimiter::Limits datagram_answers;
  // Connect-back checks of logins.
  ConnectBack::Limits connect_back;
};

// What the server's bounds did, for operators and tests.
struct ServerStats {
  FrameLedger::Counts frames;
  AnswerLimiter::Counts datagrams;
  ConnectBack::Counts connect_back;
  IndexService::Counts service;
  uint64_t dropped_unread = 0;  // clients dropped for answers they did not read
  uint64_t queued_answer_bytes = 0;  // bytes of answers waiting over all clients now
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
  const ServerSettings& settings() const { return settings_; }
  // Open client connections (any thread).
  int openConnections() const;
  // The counts of every bound (any thread).
  ServerStats stats() const;

  // For the connections (any thread).
  void connectionOpened(uint32_t key, const std::shared_ptr<Connection>& connection);
  void connectionClosed(uint32_t key);
  // Tries to connect to (ip, port); the login of session `key` ends when it is known.
  void startProbe(uint32_t key, uint32_t ip, uint16_t port);
  void probeEnded(uint32_t ip, uint16_t port, bool reached);
  // Housekeeping pass: drops connections that did not log in in time and those whose
  // frame stalled, and sends the clients whose status changed their new one.
  void housekeeping();
  // Pool thread: session `key`'s unfinished frame holds `bytes`. False when that
  // connection itself is to be dropped; others over the ceiling are closed here.
  bool frameProgress(uint32_t key, size_t bytes);
  // Pool thread: session `key` has no unfinished frame any more.
  void frameEnded(uint32_t key);
  // Any thread: a client was dropped for the answers it did not read.
  void droppedUnread() { ++dropped_unread_; }

 private:
  static uint64_t addressKey(uint32_t ip, uint16_t port) { return uint64_t(ip) << 16 | port; }
  void closeSession(uint32_t key, const char* why);

  const ServerSettings settings_;
  IndexService service_;
  FrameLedger frames_;
  AnswerLimiter answers_;
  std::unique_ptr<stsocketpool> pool_;
  std::unique_ptr<ConnectBack> connect_back_;
  std::shared_ptr<IndexDoor> door_;
  std::shared_ptr<IndexAnnex> annex_;
  std::unique_ptr<Housekeeper> housekeeper_;
  bool running_ = false;  // owner's thread

  u9_mutex probes_lock_;
  // Sessions waiting for the probe of their address; one probe per address at a time.
  std::unordered_map<uint64_t, std::vector<uint32_t>> probes_ GUARDED_BY(probes_lock_);

  mutable u9_mutex conns_lock_;
  std::unordered_map<uint32_t, std::weak_ptr<Connection>> conns_ GUARDED_BY(conns_lock_);

  std::atomic<uint64_t> dropped_unread_{0};
};
