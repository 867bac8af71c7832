#include "chat/irc_connection.h"

#include <algorithm>
#include <cerrno>

#include "formats/packet.h"

namespace {

// A packet that carries text as it is, without the network's frame header.
class TextPacket : public Packet {
 public:
  explicit TextPacket(std::string text) : text_(std::move(text)) {}

  int send(u9_socket& socket, uint32_t& moved, uint32_t budget) override {
    moved = 0;
    const size_t left = std::min<size_t>(text_.size() - sent_, budget);
    if (left == 0) return sent_ == text_.size() ? PACKET_DONE : PACKET_PENDING;
    const int put = socket.write(text_.data() + sent_, int(left));
    if (put < 0) return PACKET_BROKEN;
    moved = uint32_t(put);
    sent_ += size_t(put);
    return sent_ == text_.size() ? PACKET_DONE : PACKET_PENDING;
  }

 private:
  std::string text_;
  size_t sent_ = 0;
};

}  // namespace

IrcConnection::IrcConnection(std::string host, uint16_t port, Listener* listener)
    : Connection(0, port), host_(std::move(host)), marker_(16), listener_(listener) {
  address_text_ = host_;
  setSendQueueBounds({0, 0, kMaxQueuedBytes, 0});
}

void IrcConnection::onConnected() {
  u9_lock_guard hold(listener_lock_);
  if (listener_) listener_->ircConnected(*this);
}

void IrcConnection::connectFailed(const std::string& why) {
  close_reason_ = why;
  close();
}

IrcConnection::~IrcConnection() = default;

void IrcConnection::sendText(std::string text) {
  if (!text.empty()) send(std::make_unique<TextPacket>(std::move(text)));
}

void IrcConnection::detach() {
  u9_lock_guard hold(listener_lock_);
  listener_ = nullptr;
}

Connection::Receive IrcConnection::receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body) {
  moved = 0;
  char bytes[kReadBytes];
  // errno tells a failed read ("Receive error: %d") from the server's orderly close, which
  // the socket reports as a failed read too but leaves errno as it was.
  errno = 0;
  const int n = socket_->read(bytes, int(std::min<uint32_t>(budget, kReadBytes)));
  if (n < 0) {
    if (errno != 0) close_reason_ = "Receive error: " + std::to_string(errno);
    return Receive::kBroken;
  }
  if (n == 0) return Receive::kPending;
  moved = uint32_t(n);
  batch_.clear();
  if (!buffer_.append(bytes, size_t(n), batch_)) {
    close_reason_ = "The server sent " + std::to_string(IrcLineBuffer::kMaxPending) + " bytes without a line end";
    return Receive::kBroken;
  }
  if (batch_.empty()) return Receive::kPending;
  // The connection hands a body whose first byte it takes as an opcode; the lines stay here.
  marker_.rewind();
  const uint8_t opcode = 0;
  marker_.write(&opcode, 1);
  marker_.seek(0);
  body = &marker_;
  return Receive::kDone;
}

bool IrcConnection::handleMessage(uint8_t, u9_memory_stream&) {
  u9_lock_guard hold(listener_lock_);
  if (listener_) listener_->ircLines(*this, batch_);
  return true;
}

void IrcConnection::onSocketFailed(int error) {
  if (close_reason_.empty() && error != 0) close_reason_ = "Receive error: " + std::to_string(error);
}

void IrcConnection::onClosed() {
  u9_lock_guard hold(listener_lock_);
  if (listener_) listener_->ircClosed(*this, close_reason_);
  listener_ = nullptr;
}
