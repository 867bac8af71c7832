/*
 * Keeps a locked list of the connect attempts in flight and runs each one as a pool job. submit()
 * adds a job to the list before it queues it, so a second attempt to the same address and port is
 * turned away while the first is queued or running. A job resolves the address, connects with a
 * wait that ends when the pool is asked to stop, then hands the socket to its connection and to
 * the pool. end() always takes the job out of the list and reports a failure to the connection.
 */
#include "net/connect_registry.h"

#include <algorithm>
#include <exception>

#include "net/connection.h"
#include "net/net_settings.h"
#include "net/socket_pool.h"
#include "proxy/connector.h"

bool ConnectRegistry::submit(socketpool& pool, std::shared_ptr<Connection> connection) {
  if (!connection) return false;
  std::unique_ptr<ConnectJob> job;
  {
    // The check and the insert share one hold of the lock, so two threads submitting the same
    // address cannot both pass.
    u9_lock_guard hold(lock_);
    bool busy = std::any_of(jobs_.begin(), jobs_.end(), [&](const ConnectJob* other) {
      return other->ip() == connection->ip() && other->port() == connection->port();
    });
    if (!busy) {
      job = std::make_unique<ConnectJob>(*this, connection);
      jobs_.push_back(job.get());
    }
  }
  if (!job) {
    connection->close();
    return false;
  }
  pool.queueJob(std::move(job));
  return true;
}

size_t ConnectRegistry::attempts() const {
  u9_lock_guard hold(lock_);
  return jobs_.size();
}

void ConnectRegistry::finished(const ConnectJob* job) {
  u9_lock_guard hold(lock_);
  // Removes by pointer identity; a job that is not in the list leaves it unchanged.
  jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

ConnectRegistry& theConnectRegistry() {
  static ConnectRegistry registry;
  return registry;
}

ConnectJob::ConnectJob(ConnectRegistry& registry, std::shared_ptr<Connection> connection)
    : registry_(registry),
      connection_(std::move(connection)),
      ip_(connection_->ip()),
      port_(connection_->port()) {}

ConnectJob::~ConnectJob() {
  // connection_ is null once end() has run, so a job that ran does not end twice.
  if (connection_) end(false);
}

void ConnectJob::run(socketpool& pool) {
  bool connected = false;
  try {
    connected = attempt(pool);
  } catch (const std::exception&) {
    showNetMessage("Exception during connection: Your client could be out of date.");
  }
  // Runs after an exception too, so the entry always leaves the registry.
  end(connected);
}

namespace {

// Ends a connect attempt once its pool is being stopped, so that an owner stopping the
// pool and then its workers does not wait out the connect limit of an unanswered attempt.
class PoolStopProgress : public ConnectProgress {
 public:
  explicit PoolStopProgress(const socketpool& pool) : pool_(pool) {}
  bool cancelled() override { return pool_.stopRequested(); }

 private:
  const socketpool& pool_;
};

}  // namespace

bool ConnectJob::attempt(socketpool& pool) {
  // An address this low is a low identifier that the server assigned: no direct way in.
  if (ip_ <= kHighestLowId) return false;
  // Rejects ports above 65535 before the uint16_t cast below.
  if (port_ == 0 || port_ > 0xFFFF) return false;
  std::unique_ptr<u9_socket> socket;
  {
    std::unique_ptr<u9_address> address = theConnector().resolve(connection_->addressText().c_str());
    if (!address) return false;
    address->set_port(uint16_t(port_));
    PoolStopProgress progress(pool);
    socket = connectSocket(*address, &progress);
  }
  if (!socket) return false;
  // An error event or a timeout counts as a failure; only a plain writable result goes on.
  if (socket->wait(U9_WRITABLE | U9_ERROR_EVENT, kWritableLimitMs) != U9_WRITABLE) return false;
  socket->set_blocking(false);
  connection_->setSocket(std::move(socket), pool);
  connection_->onConnected();
  pool.add(connection_);
  return true;
}

void ConnectJob::end(bool connected) {
  // Moving the pointer out nulls connection_ for the destructor's check, while the local copy
  // keeps the connection alive through onConnectFailed().
  std::shared_ptr<Connection> connection = std::move(connection_);
  registry_.finished(this);
  if (!connected) connection->onConnectFailed();
}
