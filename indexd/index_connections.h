// The index server's objects on the socket pool: the client connection, the door that
// accepts clients, the UDP annex, and the probe connection that tests whether a logging-in
// client can be reached at its own address.
//
// Threads: everything runs on the pool thread, except ProbeConnection's connect events,
// which run on the worker task that made the attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "index_service.h"
#include "net/connection.h"
#include "net/door.h"
#include "net/udp_annex.h"

class IndexServer;

// One client on TCP: its messages go to the service; the service's answers come back
// through the send queue.
class IndexConnection : public Connection {
 public:
  // Answers waiting to go out beyond which the client is dropped: one that asks without
  // reading what comes back must not grow the queue without bound.
  static constexpr size_t MaxQueuedPackets = 1024;

  IndexConnection(std::unique_ptr<u9_socket> socket, socketpool& pool, IndexServer& server);

  // Opens the client's session. REQUIRES: called once, right after construction.
  void open();

  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;

 protected:
  void onClosed() override;

 private:
  class Output : public SessionOutput {
   public:
    explicit Output(Connection& connection) : connection_(connection) {}
    void send(std::unique_ptr<Packet> packet) override;

   private:
    Connection& connection_;
  };

  IndexServer& server_;
  Output output_;
  uint32_t key_ = 0;  // the session; set by open()
};

class IndexDoor : public Door {
 public:
  IndexDoor(uint16_t port, socketpool& pool, IndexServer& server) : Door(port, pool), server_(server) {}

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) override;

 private:
  IndexServer& server_;
};

class IndexAnnex : public UDPAnnex {
 public:
  // Datagrams waiting to go out beyond which answers are dropped, so that a flood of
  // requests from forged addresses cannot grow the queue without bound.
  static constexpr size_t MaxQueuedDatagrams = 20000;

  IndexAnnex(socketpool& pool, IndexService& service) : UDPAnnex(pool), service_(service), output_(*this) {}

  // Opens the datagram socket on (ip, port) and joins the pool. False when the address
  // cannot be bound.
  bool openOn(uint32_t ip, uint16_t port);

 protected:
  void handleDatagram() override;

 private:
  class Output : public DatagramOutput {
   public:
    explicit Output(IndexAnnex& annex) : annex_(annex) {}
    void send(std::unique_ptr<UDPPacket> packet) override;

   private:
    IndexAnnex& annex_;
  };

  IndexService& service_;
  Output output_;
};

// An outgoing attempt to a logging-in client's own address and port; closed as soon as it
// is made.
class ProbeConnection : public Connection {
 public:
  ProbeConnection(IndexServer& server, uint32_t ip, uint16_t port) : Connection(ip, port), server_(server) {}

  void onConnected() override;
  void onConnectFailed() override;
  // Nothing is read from the client: whatever it says, the probe ends.
  bool handleMessage(uint8_t, u9_memory_stream&) override { return false; }

 private:
  IndexServer& server_;
};
