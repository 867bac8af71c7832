#include "index_connections.h"

#include "index_server.h"
#include "net/socket_pool.h"
#include "u9min/threads/error.h"

// ---- IndexConnection ----

IndexConnection::IndexConnection(std::unique_ptr<u9_socket> socket, socketpool& pool, IndexServer& server)
    : Connection(std::move(socket), pool), server_(server), output_(*this) {}

void IndexConnection::open() {
  uint32_t local_ip = 0;
  if (socket_) {
    if (std::unique_ptr<u9_address> local = socket_->local_address()) local_ip = local->ip();
  }
  key_ = server_.service().openSession(ip(), local_ip, &output_, client_clock_ms());
  server_.connectionOpened(key_, self());
  log_printf("%s: connected\n", addressText().c_str());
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
  if (connection_.queuedPackets() >= MaxQueuedPackets) {
    if (!connection_.closeRequested()) {
      log_printf("%s: dropped: %u answers not read\n", connection_.addressText().c_str(), unsigned(MaxQueuedPackets));
      connection_.requestClose();
    }
    return;
  }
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
  service_.handleDatagram(from->ip(), from->port(), datagram().data(), datagramLength(), output_);
}

void IndexAnnex::Output::send(std::unique_ptr<UDPPacket> packet) {
  if (annex_.queuedPackets() >= MaxQueuedDatagrams) return;
  annex_.Connection::send(std::move(packet));
}

// ---- ProbeConnection ----

void ProbeConnection::onConnected() {
  // The answer comes first; the pool then takes the connection off and closes it.
  server_.probeEnded(ip(), uint16_t(port()), true);
  requestClose();
}

void ProbeConnection::onConnectFailed() {
  server_.probeEnded(ip(), uint16_t(port()), false);
  Connection::onConnectFailed();
}
