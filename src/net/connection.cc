#include "net/connection.h"

#include <algorithm>
#include <cctype>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net/frame_watch.h"
#include "net/pool_waker.h"
#include "net/socket_pool.h"
#include "u9min/threads/error.h"

Connection::Connection(uint32_t ip, uint32_t port)
    : ip_(ip), port_(port), address_text_(ipToText(ip)) {}

Connection::Connection(std::unique_ptr<u9_socket> socket, socketpool& pool)
    : socket_(std::move(socket)), pool_(&pool), ip_(0), port_(0), waker_(pool.waker()) {
  if (socket_) {
    if (std::unique_ptr<u9_address> peer = socket_->peer_address()) {
      ip_ = peer->ip();
      port_ = peer->port();
    }
  }
  address_text_ = ipToText(ip_);
}

// The socket and every packet still queued go with the members.
Connection::~Connection() = default;

std::unique_ptr<u9_address> Connection::localAddress() const {
  return socket_ ? socket_->local_address() : nullptr;
}

void Connection::setSocket(std::unique_ptr<u9_socket> socket, socketpool& pool) {
  socket_ = std::move(socket);
  pool_ = &pool;
  u9_lock_guard hold(send_lock_);
  waker_ = pool.waker();
}

void Connection::attachPool(socketpool& pool) {
  if (pool_) return;
  pool_ = &pool;
  u9_lock_guard hold(send_lock_);
  waker_ = pool.waker();
}

void Connection::send(std::unique_ptr<Packet> packet) {
  if (!packet) return;
  std::shared_ptr<PoolWaker> waker;
  bool refused = false;
  {
    u9_lock_guard hold(send_lock_);
    if (closed_.load()) return;  // the packet goes with this scope
    // What the packet holds in memory, not its frame length: a 29-byte answer may hold a
    // 1.4 KB block. A queued packet's block does not change until it is sent.
    const size_t bytes = packet->memoryBytes();
    const size_t ceiling = ceiling_bytes_.load();
    const size_t ceiling_packets = ceiling_packets_.load();
    refused = (ceiling != 0 && queued_bytes_.load() + bytes > ceiling) ||
              (ceiling_packets != 0 && send_queue_.size() + 1 > ceiling_packets);
    if (refused) {
      ++refused_packets_;  // the packet goes with this scope
    } else {
      send_queue_.push_back(std::move(packet));
      queued_ = send_queue_.size();
      queued_bytes_ = queued_bytes_.load() + bytes;
      waker = waker_;
    }
  }
  if (refused) {
    log_printf("Send queue of %s past its ceiling: connection dropped\n", address_text_.c_str());
    requestClose();
    return;
  }
  if (waker) waker->wake();
}

void Connection::setSendQueueBounds(const SendQueueBounds& bounds) {
  pause_bytes_ = bounds.pause_bytes;
  pause_packets_ = bounds.pause_packets;
  ceiling_bytes_ = bounds.ceiling_bytes;
  ceiling_packets_ = bounds.ceiling_packets;
}

bool Connection::readingPaused() const {
  const size_t bytes = pause_bytes_.load();
  const size_t packets = pause_packets_.load();
  return (bytes != 0 && queued_bytes_.load() >= bytes) || (packets != 0 && queued_.load() >= packets);
}

void Connection::requestClose() {
  close_requested_ = true;
  std::shared_ptr<PoolWaker> waker;
  {
    u9_lock_guard hold(send_lock_);
    waker = waker_;
  }
  if (waker) waker->wake();
}

void Connection::resetByteCounters() {
  bytes_sent_.store(0, std::memory_order_relaxed);
  bytes_received_.store(0, std::memory_order_relaxed);
}

Packet* Connection::frontPacket() {
  u9_lock_guard hold(send_lock_);
  return send_queue_.empty() ? nullptr : send_queue_.front().get();
}

std::unique_ptr<Packet> Connection::popPacket() {
  u9_lock_guard hold(send_lock_);
  if (send_queue_.empty()) return nullptr;
  std::unique_ptr<Packet> packet = std::move(send_queue_.front());
  send_queue_.pop_front();
  queued_ = send_queue_.size();
  queued_bytes_ = queued_bytes_.load() - std::min(queued_bytes_.load(), packet->memoryBytes());
  return packet;
}

int Connection::wantedEvents() const {
  return (readingPaused() ? 0 : Readable) | Failed | (queued_.load() ? Writable : 0);
}

void Connection::registerWith(u9_socket_set& set) {
  if (!socket_) return;
  if (socket_->kind() == U9_STREAM) {
    // A frame leaves in two writes (header, then body); without this the second waits
    // for the peer's delayed acknowledgement of the first.
    int on = 1;
    ::setsockopt(socket_->handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  registered_set_ = &set;
  registered_events_ = wantedEvents();
  set.add(*socket_, registered_events_);
}

void Connection::updateRegistration(u9_socket_set& set, int events) {
  if (!socket_ || (registered_set_ == &set && registered_events_ == events)) return;
  set.remove(*socket_);
  set.add(*socket_, events);
  registered_set_ = &set;
  registered_events_ = events;
}

void Connection::removeFrom(socketpool* pool) {
  if (pool)
    pool->remove(self());
  else
    log_printf("ERROR: socketPool NULL\n");
}

bool Connection::isReady() {
  if (busy_) return false;
  if (close_requested_.load()) {
    busy_ = true;
    return true;
  }
  if (!socket_ || !pool_) {
    // Nothing to wait on: the connection can only be taken off.
    busy_ = true;
    removeFrom(pool_);
    return false;
  }
  events_ = pool_->socketSet().is_set(*socket_, Readable | Writable | Failed);
  if (events_ & Failed) {
    busy_ = true;
    onSocketFailed(socket_->pending_error());
    removeFrom(pool_);
    return false;
  }
  if ((events_ & Readable) || ((events_ & Writable) && queued_.load())) {
    busy_ = true;
    return true;
  }
  return false;
}

void Connection::doTask(socketpool& pool) {
  if (close_requested_.load()) {
    pool.remove(self());
    return;
  }
  u9_lock_guard hold(lock_);
  try {
    bool wrote = false;  // a packet was advanced on the sending side in this pass
    if (events_ & Writable) {
      wrote = frontPacket() != nullptr;
      // Queued packets go out one after the other while the socket takes them whole, up to
      // the same share of the pass as on the receiving side.
      uint32_t given = 0;
      for (int n = 0; n < kMessagesPerPass && given < kBytesPerPass && frontPacket(); ++n) {
        const uint32_t before = bytesSent();
        bool finished = false;
        if (!sendFront(pool, given, &finished)) return;
        given += bytesSent() - before;
        if (!finished || !socket_ || close_requested_.load()) break;  // the socket is full
      }
    }
    // Several messages in one pass when they are there already, up to a share of the pass
    // so that one busy peer does not hold the others back: a wait between every message
    // would cost a system call per message.
    uint32_t taken = 0;
    int handled = 0;
    for (int n = 0; (events_ & Readable) && n < kMessagesPerPass && taken < kBytesPerPass; ++n) {
      // Answers the peer has not taken yet hold its next requests back.
      if (readingPaused()) break;
      uint32_t moved = 0;
      u9_memory_stream* body = nullptr;
      const int64_t budget = int64_t(receiveBudgetIn(pool)) - taken;
      if (budget <= 0) break;
      const Receive r = receiveFrame(uint32_t(budget), moved, body);
      addBytesReceived(moved);
      taken += moved;
      if (r == Receive::kBroken) {
        pool.remove(self());
        return;
      }
      if (r != Receive::kDone) break;
      uint8_t opcode = read_8(*body);
      bool keep = greeted_ ? handleMessage(opcode, *body) : handleFirstMessage(opcode, *body);
      finishFrame();
      ++handled;
      if (!keep) {
        pool.remove(self());
        return;
      }
      // A reply queued by the handler goes out in this pass when nothing went out yet:
      // waiting for a poll to report the socket writable would cost a whole pass over
      // every connection. The socket is non-blocking, so a full buffer only leaves the
      // packet queued for the writable event. A closed send budget is left alone.
      if (!wrote && socket_ && queued_.load() && sendBudgetIn(pool) > 0 && !sendFront(pool)) return;
      if (close_requested_.load() || !socket_) break;
    }
    if (handled && socket_ && !close_requested_.load()) {
      receivePassDone();
      if (!wrote && queued_.load() && sendBudgetIn(pool) > 0 && !sendFront(pool)) return;
    }
  } catch (const std::exception&) {
    log_printf("Exception in Connection::doTask %d\n", int32_t(ip_));
    pool.remove(self());
    return;
  }
  busy_ = false;
}

void Connection::watchFrames(std::shared_ptr<FrameWatch> watch) {
  if (frame_watch_) frame_watch_->left(frame_key_);
  frame_watch_ = std::move(watch);
  frame_key_ = frame_watch_ ? frame_watch_->join(self()) : 0;
}

Connection::Receive Connection::receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body) {
  int r = incoming_.receive(*socket_, moved, budget, largestFrameBody());
  if (r == PACKET_BROKEN) {
    incoming_.reset();
    if (frame_watch_) frame_watch_->ended(frame_key_);
    return Receive::kBroken;
  }
  if (r != PACKET_DONE) {
    if (frame_watch_ && moved != 0 && !frame_watch_->progress(frame_key_, incoming_.heldBytes())) {
      log_printf("%s dropped: its unfinished message is the largest past the door's ceiling\n", address_text_.c_str());
      return Receive::kBroken;
    }
    return Receive::kPending;
  }
  if (frame_watch_) frame_watch_->ended(frame_key_);
  body = &incoming_.body();
  return Receive::kDone;
}

void Connection::finishFrame() { incoming_.reset(); }

int32_t Connection::sendBudgetIn(const socketpool& pool) const {
  return usesBudgets() ? pool.sendBudget() : socketpool::kNoLimit;
}

int32_t Connection::receiveBudgetIn(const socketpool& pool) const {
  return usesBudgets() ? pool.receiveBudget() : socketpool::kNoLimit;
}

bool Connection::sendFront(socketpool& pool, uint32_t spent, bool* finished) {
  Packet* packet = frontPacket();
  if (!packet) return true;
  uint32_t moved = 0;
  int r = packet->send(*socket_, moved, uint32_t(std::max<int64_t>(0, int64_t(sendBudgetIn(pool)) - spent)));
  addBytesSent(moved);
  if (r == PACKET_BROKEN) {
    popPacket();
    pool.remove(self());
    return false;
  }
  if (r == PACKET_DONE) {
    if (finished) *finished = true;
    popPacket()->onSent();
  }
  return true;
}

bool Connection::handleMessage(uint8_t opcode, u9_memory_stream& body) {
  log_printf("Unknown msg from Connection: %d\n", int(opcode));
  return true;
}

bool Connection::handleFirstMessage(uint8_t opcode, u9_memory_stream& body) {
  greeted_ = true;
  return handleMessage(opcode, body);
}

void Connection::close() {
  if (closed_.exchange(true)) return;
  {
    u9_lock_guard hold(lock_);
    if (socket_) {
      if (registered_set_) socket_->remove_from(*registered_set_);
      socket_.reset();
    }
    registered_set_ = nullptr;
    busy_ = true;
    incoming_.reset();  // an unfinished frame's block goes now, not with the last reference
  }
  {
    // Packets still queued will never go out.
    u9_lock_guard hold(send_lock_);
    send_queue_.clear();
    queued_ = 0;
    queued_bytes_ = 0;
  }
  if (frame_watch_) frame_watch_->left(frame_key_);
  onClosed();
}

void Connection::onConnectFailed() { close(); }

std::string ipToText(uint32_t ip) { return ip_text(ip); }

uint32_t textToIp(const char* text) {
  if (!text) return 0;
  uint32_t ip = 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&ip);
  const char* at = text;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (*at != '.') return 0;
      ++at;
    }
    // As "%d" reads a number: blanks, a sign, then at least one digit. The value is kept
    // modulo 2^32, which keeps it modulo 256.
    while (std::isspace(static_cast<unsigned char>(*at))) ++at;
    bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    if (!std::isdigit(static_cast<unsigned char>(*at))) return 0;
    uint32_t value = 0;
    while (std::isdigit(static_cast<unsigned char>(*at))) value = value * 10 + uint32_t(*at++ - '0');
    if (negative) value = 0u - value;
    bytes[field] = uint8_t(value);
  }
  return ip;
}
