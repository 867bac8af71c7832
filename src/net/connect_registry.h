// The connect registry: the outgoing connection attempts in progress, so that no two
// attempts to one address and port run at once. A ConnectJob is one attempt, run on a
// worker task (worker_task.h) through the proxy connector, so every outgoing connection of
// the client can go through a proxy; it owns its connection until the attempt ends.
//
// Threads: submit() from any thread; the jobs run on worker tasks. The registry's lock
// guards only its list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/job.h"
#include "u9min/threads/threads.h"

class Connection;
class ConnectJob;
class socketpool;

class ConnectRegistry {
 public:
  ConnectRegistry() = default;
  ConnectRegistry(const ConnectRegistry&) = delete;
  ConnectRegistry& operator=(const ConnectRegistry&) = delete;

  // Queues an attempt for `connection` (its address and port set) on `pool`'s workers.
  // When an attempt to the same address and port is in progress, the new connection is
  // ended (close()) and dropped, and the result is false.
  bool submit(socketpool& pool, std::shared_ptr<Connection> connection);
  // Attempts in progress (queued or running).
  size_t attempts() const;

 private:
  friend class ConnectJob;
  void finished(const ConnectJob* job);

  mutable u9_mutex lock_;
  std::vector<const ConnectJob*> jobs_ GUARDED_BY(lock_);  // the jobs outlive their entry
};

// The process-wide registry.
ConnectRegistry& theConnectRegistry();

class ConnectJob : public Job {
 public:
  // How long a connected socket may take to report that it is writable.
  static constexpr int kWritableLimitMs = 8000;
  // Addresses up to this value are server-assigned low identifiers, not reachable.
  static constexpr uint32_t kHighestLowId = 0xFFFFFF;

  ConnectJob(ConnectRegistry& registry, std::shared_ptr<Connection> connection);
  // A job dropped before it ran (its pool was destroyed) ends as a failed attempt.
  ~ConnectJob() override;

  // Connects; on success the connection gets its socket, onConnected() and joins `pool`;
  // otherwise onConnectFailed(). Either way the attempt leaves the registry.
  void run(socketpool& pool) override;

  uint32_t ip() const { return ip_; }
  uint32_t port() const { return port_; }

 private:
  bool attempt(socketpool& pool);
  void end(bool connected);

  ConnectRegistry& registry_;
  std::shared_ptr<Connection> connection_;  // null once the attempt has ended
  uint32_t ip_;
  uint32_t port_;
};
