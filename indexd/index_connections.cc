#include "index_connections.h"

#include <algorithm>

#include "index_protocol.h"
#include "index_server.h"
#include "net/socket_pool.h"
#include "u9min/threads/error.h"

// ---- IndexConnection ----

IndexConnection::IndexConnection(std::unique_ptr<u9_socket> socket, socketpool& pool, IndexServer& server)
    : Connection(std::move(socket), pool), server_(server), output_(*this, server) {}

void IndexConnection::open() {
  uint32_t local_ip = 0;
  if (socket_) {
    if (std::unique_ptr<u9_address> local = socket_->local_address()) local_ip = local->ip();
  }
  key_ = server_.service().openSession(ip(), local_ip, &output_, client_clock_ms());
  server_.connectionOpened(key_, self());
  log_printf("%s: connected\n", addressText().c_str());
}

bool IndexConnection::accountFrame() {
  if (server_.frameProgress(key_, frame_.heldBytes())) return true;
  log_printf("%s: dropped: largest unfinished frame over the frame memory ceiling (%u of %u bytes)\n",
             addressText().c_str(), frame_.bodyCount(), frame_.bodyLength());
  return false;
}

void IndexConnection::doTask(socketpool& pool) {
  if (closeRequested()) {
    pool.remove(self());
    return;
  }
  u9_lock_guard hold(lock_);
  try {
    bool wrote = false;  // a packet was advanced on the sending side in this pass
    if (events_ & Writable) {
      wrote = frontPacket() != nullptr;
      if (!sendFront(pool)) return;
    }
    if (events_ & Readable) {
      uint32_t moved = 0;
      const FrameReceiver::Result r =
          frame_.receive(*socket_, moved, uint32_t(std::max(0, pool.receiveBudget())));
      addBytesReceived(moved);
      if (r == FrameReceiver::Broken) {
        pool.remove(self());
        return;
      }
      if (r == FrameReceiver::Pending) {
        if (moved && !accountFrame()) {
          pool.remove(self());
          return;
        }
      } else {
        server_.frameEnded(key_);
        u9_memory_stream body(frame_.body(), frame_.bodyLength());
        makeReadable(body);
        const uint8_t opcode = read_8(body);
        const bool keep = greeted() ? handleMessage(opcode, body) : handleFirstMessage(opcode, body);
        frame_.reset();
        if (!keep) {
          pool.remove(self());
          return;
        }
        // A reply queued by the handler goes out in this pass when nothing went out yet
        // (as the base connection does).
        if (!wrote && socket_ && queuedPackets() && pool.sendBudget() > 0 && !sendFront(pool)) return;
      }
    }
  } catch (const std::exception&) {
    log_printf("Exception in IndexConnection::doTask %s\n", addressText().c_str());
    pool.remove(self());
    return;
  }
  busy_ = false;
}

bool IndexConnection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  IndexService::Outcome o = server_.service().handleMessage(key_, opcode, body);
  if (o.drop) {
    log_printf("%s: dropped: %s\n", addressText().c_str(), o.reason.c_str());
    return false;
  }
  if (o.probe) server_.startProbe(key_, o.probe_ip, o.probe_port);
  return true;
}

void IndexConnection::onClosed() {
  if (key_ == 0) return;
  server_.frameEnded(key_);
  server_.connectionClosed(key_);
  server_.service().closeSession(key_);
  if (greeted()) {
    log_printf("%s: disconnected\n", addressText().c_str());
  } else {
    // Closed by the client, or dropped for a frame that was not one (wrong marker, empty,
    // or announcing more than the largest body taken).
    log_printf("%s: disconnected without a valid message (%u bytes received)\n", addressText().c_str(),
               bytesReceived());
  }
}

void IndexConnection::Output::send(std::unique_ptr<Packet> packet) {
  if (connection_.closeRequested()) return;
  const ServerSettings& settings = server_.settings();
  const size_t bytes = kPacketHeaderSize + packet->bodyLength();
  if (connection_.queuedPackets() >= settings.max_queued_answers ||
      connection_.queuedBytes() + bytes > settings.max_queued_bytes) {
    log_printf("%s: dropped: %u answers of %u bytes not read\n", connection_.addressText().c_str(),
               unsigned(connection_.queuedPackets()), unsigned(connection_.queuedBytes()));
    server_.droppedUnread();
    connection_.requestClose();
    return;
  }
  queued_ += uint32_t(bytes);
  connection_.send(std::move(packet));
}

// ---- IndexDoor ----

std::shared_ptr<Connection> IndexDoor::makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) {
  auto connection = std::make_shared<IndexConnection>(std::move(socket), pool, server_);
  connection->open();
  return connection;
}

// ---- IndexAnnex ----

bool IndexAnnex::openOn(uint32_t ip, uint16_t port) {
  if (socket_) return true;
  auto socket = std::make_unique<u9_socket>();
  if (!socket->create(U9_DATAGRAM) || !socket->bind(u9_address(ip, port))) return false;
  socket->set_blocking(false);
  socket_ = std::move(socket);
  pool_->add(self());
  return true;
}

void IndexAnnex::handleDatagram() {
  const u9_address* from = sender();
  if (!from) return;
  limiter_.received(from->ip(), datagramLength(), client_clock_ms());
  service_.handleDatagram(from->ip(), from->port(), datagram().data(), datagramLength(), output_);
}

bool IndexAnnex::Output::send(std::unique_ptr<UDPPacket> packet) {
  if (annex_.queuedPackets() >= MaxQueuedDatagrams) return false;
  // The bytes that leave: the datagram's body, marker included.
  if (!annex_.limiter_.allow(packet->ip(), packet->bodyLength(), client_clock_ms())) return false;
  annex_.Connection::send(std::move(packet));
  return true;
}
