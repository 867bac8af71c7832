// Door: a listening socket served by the socket pool like a connection. Each incoming
// connection is accepted on the pool thread and handed to makeConnection(), which each
// concrete door gives (the peer door makes peer connections, the remote-control door makes
// controller connections).
//
// A door may carry a ConnectionLimit: it then accepts a socket only while the open
// connections are fewer than twice the maximum, and closes the others at once. A door may
// carry a FrameWatch: every connection it makes then keeps its unfinished frames under it.
//
// Threads: listen() from the owner's thread; the rest on the pool thread.
#pragma once

#include <cstdint>
#include <memory>

#include "net/connection.h"
#include "net/frame_watch.h"

// The client's count of open connections of the door's kind and the maximum-connections
// setting; both read on each accept.
class ConnectionLimit {
 public:
  virtual ~ConnectionLimit() = default;
  virtual int openConnections() const = 0;
  virtual int maxConnections() const = 0;
};

class Door : public Connection {
 public:
  // A door for `port` (host order; 0: a port the system picks) on `pool`.
  Door(uint16_t port, socketpool& pool);

  // When the door has no socket yet, asks for a listening socket on its port (through the
  // connector, or on the local bind address); on success the socket is made non-blocking
  // and the door joins its pool. On failure the user is shown "Can't Listen for
  // connections. Please adjust your proxy settings in the options tab.", then a line that
  // names the port and the reason. False then.
  bool listen(int timeout_ms);
  // The port the door listens on (the system's pick when it was made for port 0).
  uint16_t listenPort() const;

  // REQUIRES: before listen().
  void setConnectionLimit(std::shared_ptr<const ConnectionLimit> limit) { limit_ = std::move(limit); }
  // REQUIRES: before listen().
  void setFrameWatch(std::shared_ptr<FrameWatch> watch) { frames_ = std::move(watch); }
  // The watch over the frames of the door's connections, or null.
  const std::shared_ptr<FrameWatch>& frameWatch() const { return frames_; }

  bool acceptsConnections() const override;
  bool isReady() override;
  void doTask(socketpool& pool) override;
  int wantedEvents() const override { return Readable | Failed; }
  bool usesBudgets() const override { return false; }

 protected:
  // The connection for an accepted (non-blocking) socket; null refuses it.
  virtual std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket,
                                                     socketpool& pool) = 0;

 private:
  uint16_t listen_port_;
  std::shared_ptr<const ConnectionLimit> limit_;
  std::shared_ptr<FrameWatch> frames_;  // set before listen(); read on the pool thread
};
