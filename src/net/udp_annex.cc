/*
 * Runs a non-blocking datagram socket as a pool connection. isReady() decides on the pool thread
 * whether a pass is due, and doTask() then drains up to kMaxDatagramsPerPass received datagrams
 * and sends at most one queued packet. Each datagram goes through deliverDatagram(), which fills
 * the one shared buffer_ and sets datagram_ and sender_ around the subclass's handleDatagram()
 * call. busy_ is set by isReady() and cleared at the end of doTask(), so no second pass starts
 * while one runs.
 */
#include "net/udp_annex.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "net/net_settings.h"
#include "net/socket_pool.h"
#include "u9min/threads/error.h"

UDPAnnex::UDPAnnex(socketpool& pool)
    : Connection(0, 0), buffer_(std::make_unique<uint8_t[]>(kBufferBytes)) {
  attachPool(pool);
}

UDPAnnex::~UDPAnnex() = default;

bool UDPAnnex::open() {
  // A second call keeps the existing socket and reports success.
  if (socket_) return true;
  auto socket = std::make_unique<u9_socket>();
  if (!socket->create(U9_DATAGRAM) || !bindDatagramSocket(*socket)) {
    log_printf("ERROR: UDPAnnex::UDPAnnex()\n");
    return false;
  }
  socket->set_blocking(false);
  // The socket is stored before joining the pool, because isReady() returns false while socket_ is
  // null.
  socket_ = std::move(socket);
  pool_->add(self());
  return true;
}

bool UDPAnnex::isReady() {
  if (busy_ || !socket_ || !pool_) return false;
  if (closeRequested()) {
    // busy_ stays set after removal, so every later isReady() call returns false at once.
    busy_ = true;
    pool_->remove(self());
    return false;
  }
  events_ = pool_->socketSet().is_set(*socket_, Readable | Writable | Failed);
  if (events_ & Failed) {
    log_printf("ERROR: UDPAnnex::needWorker()\n");
    // Reading the pending error clears it, so the next wait does not report it again.
    socket_->pending_error();
    return false;
  }
  // A writable socket alone starts no pass; a queued packet must also be waiting.
  if ((events_ & Readable) || ((events_ & Writable) && queuedPackets())) {
    busy_ = true;
    return true;
  }
  return false;
}

void UDPAnnex::deliverDatagram(const uint8_t* bytes, uint32_t length, const u9_address& from) {
  length = std::min(length, kBufferBytes);
  // The copy is skipped when doTask() passes buffer_ itself. Lengths were already cut above, so a
  // 4000-byte datagram keeps its first 3072 bytes.
  if (length && bytes != buffer_.get()) std::memmove(buffer_.get(), bytes, length);
  datagram_length_ = length;
  datagram_ = std::make_unique<u9_memory_stream>(buffer_.get(), datagram_length_);
  datagram_->seek(datagram_length_);  // the stream's readable length
  datagram_->seek(0);
  sender_ = std::make_unique<u9_address>(from);
  try {
    handleDatagram();
  } catch (const std::exception&) {
    // One bad datagram does not cost the others waiting behind it.
    log_printf("*** Exception in UDPAnnex\n");
  }
  sender_.reset();
}

void UDPAnnex::doTask(socketpool& pool) {
  u9_lock_guard hold(lock_);
  try {
    if (events_ & Readable) {
      for (int handled = 0; handled < kMaxDatagramsPerPass; ++handled) {
        u9_address from;
        int got = socket_->receive_from(buffer_.get(), int(kBufferBytes), from);
        if (got <= 0) break;
        addBytesReceived(uint32_t(got));
        deliverDatagram(buffer_.get(), uint32_t(got), from);
      }
    }
    if ((events_ & Writable)) {
      if (Packet* packet = frontPacket()) {
        uint32_t moved = 0;
        int r = packet->send(*socket_, moved);
        addBytesSent(moved);
        if (r == PACKET_BROKEN) log_printf("Bad UDPAnnex out packet");
        // A datagram is tried once, whatever came of it.
        popPacket()->onSent();
      }
    }
  } catch (const std::exception&) {
    log_printf("*** Exception in UDPAnnex\n");
  }
  sender_.reset();
  busy_ = false;
}
