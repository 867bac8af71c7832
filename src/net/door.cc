/*
 * Serves a listening socket in the socket pool as if it were a connection. listen() gets the
 * socket, records the port the system picked for port 0, and joins the pool. On each pass,
 * isReady() picks the door only when its socket is readable; it removes the door when a close is
 * requested, when the socket or pool is missing, or when the socket fails. doTask() then accepts a
 * single socket and either wraps it through makeConnection() or closes it, depending on
 * acceptsConnections().
 */
#include "net/door.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "net/net_settings.h"
#include "net/socket_pool.h"
#include "proxy/connector.h"
#include "u9min/threads/error.h"

Door::Door(uint16_t port, socketpool& pool) : Connection(0, port), listen_port_(port) {
  attachPool(pool);
}

bool Door::listen(int timeout_ms) {
  // An existing socket makes repeat calls succeed without opening a second one.
  if (socket_) return true;
  // Cleared so that a failure that sets no errno reads as 0 and gets the proxy wording rather than
  // a stale cause.
  errno = 0;
  std::unique_ptr<u9_socket> socket = listenSocket(listen_port_, timeout_ms);
  if (!socket) {
    const int reason = errno;
    showNetMessage("Can't Listen for connections. Please adjust your proxy settings in the options tab.");
    // The described line names neither the port nor the cause: the next one does.
    char detail[160];
    std::snprintf(detail, sizeof detail, "Listening on port %u failed: %s.", unsigned(listen_port_),
                  reason != 0 ? std::strerror(reason) : "the proxy refused it");
    showNetMessage(detail);
    return false;
  }
  socket->set_blocking(false);
  socket_ = std::move(socket);
  // For port 0 the local address tells the port the system chose; without that address
  // listenPort() stays 0.
  if (listen_port_ == 0) {
    if (std::unique_ptr<u9_address> local = socket_->local_address()) listen_port_ = local->port();
  }
  pool_->add(self());
  return true;
}

uint16_t Door::listenPort() const { return listen_port_; }

bool Door::acceptsConnections() const {
  if (!limit_) return true;
  // With a maximum of 50, sockets are accepted while fewer than 100 are open; the 100th open
  // connection makes the door refuse.
  return limit_->openConnections() < 2 * limit_->maxConnections();
}

bool Door::isReady() {
  // busy_ keeps the door from being picked twice before doTask() clears it.
  if (busy_) return false;
  if (closeRequested() || !socket_ || !pool_) {
    // Set before removal so the door is not picked again while it leaves the pool.
    busy_ = true;
    removeFrom(pool_);
    return false;
  }
  events_ = pool_->socketSet().is_set(*socket_, Readable | Failed);
  if (events_ & Failed) {
    busy_ = true;
    pool_->remove(self());
    return false;
  }
  if (events_ & Readable) {
    busy_ = true;
    return true;
  }
  return false;
}

// Each exception is caught and logged so that busy_ is always cleared and the door is served on
// later passes.
void Door::doTask(socketpool& pool) {
  u9_lock_guard hold(lock_);
  try {
    std::unique_ptr<u9_socket> accepted = Connector::accept(*socket_);
    if (!accepted || accepted->closed()) {
      log_printf("Door couldn't accept new socket?\n");
    } else if (acceptsConnections()) {
      accepted->set_blocking(false);
      if (std::shared_ptr<Connection> connection = makeConnection(std::move(accepted), pool)) {
        // The watch is attached before pool.add(), as watchFrames() requires.
        if (frames_) connection->watchFrames(frames_);
        pool.add(std::move(connection));
      }
    } else {
      // A refused socket is closed at once, not left unaccepted.
      accepted->close();
    }
  } catch (const std::exception&) {
    log_printf("*** Exception in Door\n");
  }
  busy_ = false;
}
