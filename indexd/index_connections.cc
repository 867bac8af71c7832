/*
 * Ties the index service to the socket pool. IndexDoor builds an IndexConnection per accepted
 * socket and opens its session at once. The connection reads frames through its FrameReceiver and
 * reports the bytes held after each partial read to the server's ledger. That entry is cleared
 * when a frame ends or the connection closes. Finished bodies go to the service, and answers
 * return through Output, which closes a client whose unread queue grows too long. IndexAnnex
 * passes datagrams to the service the same way and sends answers only as far as an AnswerLimiter
 * allows.
 */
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
  // The returned key names this client in every later server and service call; onClosed() does
  // nothing while it is still 0.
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

Connection::Receive IndexConnection::receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body) {
  const FrameReceiver::Result r = frame_.receive(*socket_, moved, budget);
  if (r == FrameReceiver::Broken) return Receive::kBroken;
  // The ledger is told only when bytes moved; its refusal turns a pending read into a drop.
  if (r == FrameReceiver::Pending) return moved && !accountFrame() ? Receive::kBroken : Receive::kPending;
  server_.frameEnded(key_);
  // body_ reads frame_'s buffer in place, so finishFrame() drops it before frame_.reset() frees
  // that buffer.
  body_.emplace(frame_.body(), frame_.bodyLength());
  makeReadable(*body_);
  body = &*body_;
  return Receive::kDone;
}

void IndexConnection::finishFrame() {
  body_.reset();
  frame_.reset();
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
  // The ledger entry goes first, so an unfinished frame does not stay counted after the close.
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
  // Once a close is requested, further answers are discarded.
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
  // Only accepted packets are counted, so queuedBytes(), which subtracts the bytes sent, measures
  // what still waits.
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
  // A second call keeps the open socket and reports success.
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
  // Each datagram's length is recorded against its sender before the service handles it.
  limiter_.received(from->ip(), datagramLength(), client_clock_ms());
  service_.handleDatagram(from->ip(), from->port(), datagram().data(), datagramLength(), output_);
}

bool IndexAnnex::Output::send(std::unique_ptr<UDPPacket> packet) {
  // A refused answer is dropped with nothing queued, and false tells the caller.
  if (annex_.queuedPackets() >= kMaxQueuedDatagrams) return false;
  // The bytes that leave: the datagram's body, marker included.
  if (!annex_.limiter_.allow(packet->ip(), packet->bodyLength(), client_clock_ms())) return false;
  annex_.Connection::send(std::move(packet));
  return true;
}
