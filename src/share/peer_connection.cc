/*
 * Runs one connection to another client: builds the three identity messages from this client's
 * preferences, reads the peer's, and keeps the peer's record and server address under
 * record_lock_. An outgoing connection sends its hello once connected and then joins the
 * PeerConnectionList. A received hello is answered, a received answer is not, and both mark the
 * peer identified and tell the list's events. Until then, frames are capped at the hello size, and
 * every other opcode goes to the events. PeerDoor makes accepted connections, lists them at once,
 * and gives the door its connection limit and frame watch.
 */
#include "share/peer_connection.h"

#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "formats/packet.h"
#include "share/peer_events.h"
#include "share/peer_connection_list.h"
#include "u9min/threads/error.h"

namespace {

// The own record, then the server that gave the client its ID.
void writeIdentity(u9_stream& out, const Preferences& prefs, const ClientRecord& own) {
  // The trailing 6 bytes are the 4-byte server IP and 2-byte port, counted as the "+ 6" in the
  // packet sizes below.
  own.toNetwork(out);
  write_32(out, prefs.serverIp());
  write_16(out, prefs.serverPort());
}

// The peer door's limit: the list's connections against "maxCon".
class PeerLimit : public ConnectionLimit {
 public:
  explicit PeerLimit(PeerConnectionList& list) : list_(list) {}
  // Counts every listed connection, identified or not.
  int openConnections() const override { return int(list_.count()); }
  int maxConnections() const override { return int(list_.prefs().maxConnections); }

 private:
  PeerConnectionList& list_;
};

}  // namespace

// peer_ starts as the record that was called, so peer() and description() have a name before any
// hello arrives; both constructors set the same send-queue bounds.
PeerConnection::PeerConnection(PeerConnectionList& list, const ClientRecord& peer, uint32_t ip,
                               uint16_t port)
    : Connection(ip, port), list_(list), outgoing_(true) {
  peer_ = peer;
  setSendQueueBounds({kPauseSendQueueBytes, kPauseSendQueuePackets, kMaxSendQueueBytes, kMaxSendQueuePackets});
}

PeerConnection::PeerConnection(PeerConnectionList& list, std::unique_ptr<u9_socket> socket,
                               socketpool& pool)
    : Connection(std::move(socket), pool), list_(list), outgoing_(false) {
  setSendQueueBounds({kPauseSendQueueBytes, kPauseSendQueuePackets, kMaxSendQueueBytes, kMaxSendQueuePackets});
}

PeerConnection::~PeerConnection() = default;

std::unique_ptr<Packet> PeerConnection::makeHello(const Preferences& prefs) {
  ClientRecord own = prefs.identity();
  // Opcode byte, hash-length byte, the own record and the 6 address bytes; the answer below lacks
  // the hash-length byte.
  auto packet = std::make_unique<Packet>(1 + 1 + own.byteSize() + 6);
  write_8(packet->body(), kHello);
  write_8(packet->body(), kHashLength);
  writeIdentity(packet->body(), prefs, own);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> PeerConnection::makeHelloAnswer(const Preferences& prefs) {
  ClientRecord own = prefs.identity();
  auto packet = std::make_unique<Packet>(1 + own.byteSize() + 6);
  write_8(packet->body(), kHelloAnswer);
  writeIdentity(packet->body(), prefs, own);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> PeerConnection::makeIdChange(uint32_t client_id, uint32_t server_ip) {
  // 9 bytes: opcode, 4-byte client ID, 4-byte server IP.
  auto packet = std::make_unique<Packet>(9);
  write_8(packet->body(), kIdChanged);
  write_32(packet->body(), client_id);
  write_32(packet->body(), server_ip);
  return packet;
}

void PeerConnection::onConnected() {
  // Queued before the connection joins its pool, so the hello goes out first.
  send(makeHello(list_.prefs()));
  list_.add(std::static_pointer_cast<PeerConnection>(shared_from_this()));
}

// The list is told before the events, and the base class's handling runs last.
void PeerConnection::onConnectFailed() {
  list_.callFailed(*this);
  list_.events().callFailed(*this);
  Connection::onConnectFailed();
}

void PeerConnection::onClosed() {
  // The event is raised only when remove reports it took the connection out.
  if (list_.remove(*this)) list_.events().peerClosed(*this);
}

// The record is read into a local first and stored only once the whole body has read, so a short
// body leaves peer_ as it was. The stored port is what a later ID change keeps.
bool PeerConnection::readIdentity(u9_memory_stream& body) {
  ClientRecord record;
  if (!record.fromNetwork(body)) return false;
  if (!stream_can_follow(body, 6)) return false;
  uint32_t server_ip = read_32(body);
  uint16_t server_port = read_16(body);
  record.setServer(server_ip, server_port);
  {
    u9_lock_guard guard(record_lock_);
    peer_ = record;
    peer_server_ip_ = server_ip;
    peer_server_port_ = server_port;
  }
  identified_.store(true);
  return true;
}

void PeerConnection::receivePassDone() {
  // Messages from a peer that has not said who it is raise no pass-done event.
  if (identified()) list_.events().receivePassDone(*this);
}

bool PeerConnection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  // Any received message, even a malformed one, resets the idle time.
  touch();
  switch (opcode) {
    case kHello:
      // A hello that does not hold a 16-byte hash and a record is not accepted; nothing is
      // answered.
      if (!stream_can_follow(body, 1) || read_8(body) != kHashLength) return true;
      // A hello with the right length byte but an unreadable record gets no answer and leaves the
      // peer unidentified.
      if (!readIdentity(body)) return true;
      send(makeHelloAnswer(list_.prefs()));
      list_.identified(*this);
      list_.events().peerIdentified(*this, opcode);
      return true;
    case kHelloAnswer:
      if (!readIdentity(body)) return true;
      list_.identified(*this);
      list_.events().peerIdentified(*this, opcode);
      return true;
    case kIdChanged: {
      uint32_t client_id = read_32(body);
      uint32_t server_ip = read_32(body);
      {
        u9_lock_guard guard(record_lock_);
        peer_.setClientId(client_id);
        // The message names the new server's address only: the port stays the one the
        // hello named (servers mostly listen on the default one).
        peer_.setServer(server_ip, peer_server_port_);
        peer_server_ip_ = server_ip;
      }
      list_.events().peerIdentified(*this, opcode);
      return true;
    }
    case kOutOfDate:
      messageSink().print("Either your client or one you are connected to is out of date.");
      return true;
    default:
      return list_.events().peerMessage(*this, opcode, body);
  }
}

// Before the peer is identified, a frame larger than a full hello is refused.
uint32_t PeerConnection::largestFrameBody() const { return identified() ? kMaxPacketBody : kMaxHelloBody; }

ClientRecord PeerConnection::peer() {
  u9_lock_guard guard(record_lock_);
  return peer_;
}

uint32_t PeerConnection::peerServerIp() {
  u9_lock_guard guard(record_lock_);
  return peer_server_ip_;
}

void PeerConnection::sendMessage(std::unique_ptr<Packet> packet) {
  touch();
  send(std::move(packet));
}

std::string PeerConnection::description() {
  std::string name = peer().name();
  std::string address = addressText() + ":" + std::to_string(port());
  return name.empty() ? address : name + " (" + address + ")";
}

PeerDoor::PeerDoor(PeerConnectionList& list, uint16_t port, socketpool& pool, size_t frame_memory_bytes,
                   FrameWatch::Clock clock)
    : Door(port, pool), list_(list) {
  setConnectionLimit(std::make_shared<PeerLimit>(list));
  // The stall limit is the frame watch's default; `clock` is passed through as given.
  setFrameWatch(std::make_shared<FrameWatch>(frame_memory_bytes, FrameWatch::kDefaultStallMs, std::move(clock)));
}

std::shared_ptr<Connection> PeerDoor::makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) {
  auto connection = std::make_shared<PeerConnection>(list_, std::move(socket), pool);
  // Listed here, as the accepting constructor requires, before the door hands the connection on.
  list_.add(connection);
  return connection;
}
