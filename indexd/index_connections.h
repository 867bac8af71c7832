// The index server's objects on the socket pool: the client connection, the door that
// accepts clients and the UDP annex.
//
// Threads: everything runs on the pool thread; answers are queued from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "answer_limiter.h"
#include "frame_receiver.h"
#include "index_service.h"
#include "net/connection.h"
#include "net/door.h"
#include "net/udp_annex.h"

class IndexServer;

// One client on TCP: its frames come in through the server's own bounded receive path
// (FrameReceiver, accounted in the server's frame ledger) and go to the service; the
// service's answers come back through the send queue, bounded in bytes and in count (a
// client that asks without reading what comes back is dropped).
class IndexConnection : public Connection {
 public:
  IndexConnection(std::unique_ptr<u9_socket> socket, socketpool& pool, IndexServer& server);

  // Opens the client's session. REQUIRES: called once, right after construction.
  void open();

  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;
  // Bytes of answers queued and not yet sent (any thread).
  size_t queuedBytes() const { return uint32_t(output_.queued() - bytesSent()); }

 protected:
  void onClosed() override;
  // The frame comes in through frame_ (accounted in the server's frame ledger) instead of
  // a Packet.
  Receive receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body) override;
  void finishFrame() override;

 private:
  class Output : public SessionOutput {
   public:
    Output(IndexConnection& connection, IndexServer& server) : connection_(connection), server_(server) {}
    void send(std::unique_ptr<Packet> packet) override;
    // Bytes ever queued, modulo 2^32 (the connection's sent count wraps the same way).
    uint32_t queued() const { return queued_.load(); }

   private:
    IndexConnection& connection_;
    IndexServer& server_;
    std::atomic<uint32_t> queued_{0};
  };

  // Pool thread: tells the ledger what the unfinished frame holds; false when this
  // connection is to be dropped for it.
  bool accountFrame();

  IndexServer& server_;
  Output output_;
  uint32_t key_ = 0;     // the session; set by open()
  FrameReceiver frame_;  // pool thread, under lock_
  std::optional<u9_memory_stream> body_;  // pool thread: the finished frame's body
};

class IndexDoor : public Door {
 public:
  IndexDoor(uint16_t port, socketpool& pool, IndexServer& server) : Door(port, pool), server_(server) {}

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) override;

 private:
  IndexServer& server_;
};

// The datagram side: every datagram goes to the service; its answers go out only as far as
// the limiter allows for the source address they answer.
class IndexAnnex : public UDPAnnex {
 public:
  // Datagrams waiting to go out beyond which answers are dropped, so that a flood of
  // requests cannot grow the queue without bound.
  static constexpr size_t kMaxQueuedDatagrams = 20000;

  IndexAnnex(socketpool& pool, IndexService& service, AnswerLimiter& limiter)
      : UDPAnnex(pool), service_(service), limiter_(limiter), output_(*this) {}

  // Opens the datagram socket on (ip, port) and joins the pool. False when the address
  // cannot be bound.
  bool openOn(uint32_t ip, uint16_t port);

 protected:
  void handleDatagram() override;

 private:
  class Output : public DatagramOutput {
   public:
    explicit Output(IndexAnnex& annex) : annex_(annex) {}
    bool send(std::unique_ptr<UDPPacket> packet) override;

   private:
    IndexAnnex& annex_;
  };

  IndexService& service_;
  AnswerLimiter& limiter_;  // the server's; outlives the annex
  Output output_;
};
