#include "share/upload_pool.h"

#include <algorithm>
#include <vector>

#include "formats/meta_tag.h"
#include "formats/packet.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "u9min/file/stream.h"
#include "u9min/socket.h"

namespace {

constexpr uint32_t kHashBytes = 16;
// 0x46: opcode, file hash, start, end, then the data.
constexpr uint32_t kDataHeadBytes = 1 + kHashBytes + 4 + 4;

std::unique_ptr<Packet> opcodeMessage(uint8_t opcode) {
  auto packet = std::make_unique<Packet>(1);
  write_8(packet->body(), opcode);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> noSuchFile(const MD4Hash& file) {
  auto packet = std::make_unique<Packet>(1 + kHashBytes);
  write_8(packet->body(), OP_NO_SUCH_FILE);
  packet->body().write(file.bytes, kHashBytes);
  packet->seal();
  return packet;
}

// A data message of an upload: when its last byte has left, the pool sends the next one.
class UploadDataPacket : public Packet {
 public:
  // The file's bytes go from the page cache to the socket when the file allows it
  // (`from_file`: the sender seals the packet with them as its file tail), else they are
  // read straight into the message (fill) rather than copied in.
  UploadDataPacket(UploadPool& pool, const std::shared_ptr<Upload>& upload, const UploadRange& piece, bool from_file)
      : Packet(kDataHeadBytes + (from_file ? 0 : piece.end - piece.start)),
        pool_(pool),
        upload_(upload),
        bytes_(piece.end - piece.start) {
    u9_memory_stream& out = body();
    write_8(out, OP_SENDING_PART);
    out.write(upload->hash().bytes, kHashBytes);
    write_32(out, piece.start);
    write_32(out, piece.end);
  }
  bool fill(Upload& upload, const UploadRange& piece) {
    if (!upload.read(piece, body().data() + kDataHeadBytes)) return false;
    body().seek(kDataHeadBytes + bytes_);
    seal();
    return true;
  }

  void onSent() override {
    // An upload that has ended since is gone, and the pool with it at shut-down.
    if (std::shared_ptr<Upload> upload = upload_.lock()) pool_.packetSent(upload, bytes_);
  }

 private:
  UploadPool& pool_;
  std::weak_ptr<Upload> upload_;
  uint32_t bytes_;
};

UploadPool::PeerRow peerRow(const ClientRecord& peer) {
  return {peer.name(), peer.clientId(), peer.serverIp()};
}

}  // namespace

UploadPool::UploadPool(Preferences& prefs, PeerConnectionList& peers, UploadSource& source)
    : prefs_(prefs), peers_(peers), source_(source), clock_(client_clock_ms) {}

UploadPool::~UploadPool() { stop(); }

void UploadPool::setClock(std::function<uint32_t()> clock) {
  u9_lock_guard hold(lock_);
  clock_ = std::move(clock);
}

bool UploadPool::slotRule(float limit_kbps, float peak_kbps, float current_kbps, float requeued_kbps, size_t slots,
                          size_t uploads, size_t requeued) {
  const double bandwidth = limit_kbps != 0 ? limit_kbps : peak_kbps;
  const double rate = double(current_kbps) - requeued_kbps;
  const double spare = (bandwidth - rate) - 0.1 * bandwidth;
  const int64_t active = int64_t(slots) + int64_t(uploads) - int64_t(requeued);
  const int64_t minimum = std::max<int64_t>(2, int64_t(bandwidth / 6.0));
  return active < minimum || 3.0 * double(slots + 1) < spare;
}

bool UploadPool::canOpenSlotLocked() {
  return slotRule(prefs_.uploadLimitKbps.load(), prefs_.peakUp.kbps(), prefs_.currentUpKbps.load(),
                  requeuedSpeedLocked(), slots_.size(), uploads_.size(), requeue_.size());
}

float UploadPool::requeuedSpeedLocked() {
  float sum = 0;
  for (const auto& upload : requeue_) sum += upload->speed();
  return sum;
}

bool UploadPool::inRequeueLocked(const Upload& upload) {
  return std::any_of(requeue_.begin(), requeue_.end(), [&](const auto& listed) { return listed.get() == &upload; });
}

std::vector<UploadPool::Slot>::iterator UploadPool::slotOfLocked(const ClientRecord& peer) {
  return std::find_if(slots_.begin(), slots_.end(),
                      [&](const Slot& slot) { return ClientRecord::samePeer(slot.peer, peer); });
}

void UploadPool::removeSlotLocked(std::vector<Slot>::iterator slot) { slots_.erase(slot); }

bool UploadPool::usesConnection(PeerConnection& connection) {
  const ClientRecord peer = connection.peer();
  u9_lock_guard hold(lock_);
  for (const auto& upload : uploads_) {
    if (upload->connection().get() == &connection) return true;
  }
  return peer.clientId() != 0 && slotOfLocked(peer) != slots_.end();
}

std::shared_ptr<Upload> UploadPool::uploadOnLocked(const MD4Hash& file, const PeerConnection& connection) {
  for (const auto& upload : uploads_) {
    if (upload->connection().get() == &connection && upload->hash() == file) return upload;
  }
  return nullptr;
}

// ---------------------------------------------------------------- the queue and slots

void UploadPool::queuePeerLocked(const ClientRecord& peer) {
  const uint32_t now = clock_();
  auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiting& w) { return ClientRecord::samePeer(w.peer, peer); });
  if (waiting != waiting_.end()) {
    waiting->peer.setOrAddSpecialInt(SPECIAL_QTIME, now);
    return;
  }
  Waiting entry{peer, now};
  // The entry's own request time; a "QTime" the peer put into its hello means nothing here.
  entry.peer.setOrAddSpecialInt(SPECIAL_QTIME, now);
  waiting_.push_back(std::move(entry));
}

void UploadPool::gotRequest(const std::shared_ptr<PeerConnection>& connection) {
  if (!connection || (!connection->identified() && !connection->outgoing())) return;
  const ClientRecord peer = connection->peer();
  u9_lock_guard hold(lock_);
  if (stopped_) return;
  // The peer asks anew: an upload that had sent it all it asked for is over, and the
  // requeue gives the peer its turn.
  if (endDrainedLocked(*connection)) return;
  const bool has_upload = std::any_of(uploads_.begin(), uploads_.end(),
                                      [&](const auto& upload) { return upload->connection() == connection; });
  if (has_upload) return;
  if (slotOfLocked(peer) != slots_.end()) {
    // A slot holder that asks again did not take the grant on this connection (another
    // of its downloads may have had it): it is told again.
    connection->sendMessage(opcodeMessage(OP_UPLOAD_ACCEPTED));
    return;
  }
  auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiting& w) { return ClientRecord::samePeer(w.peer, peer); });
  if (canOpenSlotLocked()) {
    if (waiting != waiting_.end()) waiting_.erase(waiting);
    openSlotLocked(peer);
    return;
  }
  // With the queue full the request is dropped: a new peer is refused, and a peer already
  // waiting keeps its place with the time of its last request that found room.
  if (waiting_.size() < kMaxWaiting) queuePeerLocked(peer);
}

void UploadPool::openSlotLocked(const ClientRecord& peer) {
  slots_.push_back(Slot{peer});
  messageSink().debug("Slot added: %s\n", peer.name().c_str());
  tellPeerLocked(slots_.back());
}

void UploadPool::tellPeerLocked(Slot& slot) {
  slot.retry = false;
  messageSink().debug("UploadSlot::tellPeer() %s,%d\n", ip_text(slot.peer.clientId()).c_str(), int(slot.peer.port()));
  std::shared_ptr<PeerConnection> existing;
  switch (peers_.connect(slot.peer, &existing)) {
    case PeerConnectionList::kConnected:
      if (existing) existing->sendMessage(opcodeMessage(OP_UPLOAD_ACCEPTED));
      break;
    case PeerConnectionList::kLimitReached:
      slot.timer_ms = kCallRetryMs;
      slot.retry = true;
      break;
    case PeerConnectionList::kCalling:
      break;  // gotCall tells the peer once the connection is made
    default:
      slot.timer_ms = kSlotTimeoutMs;  // no way to reach the peer: expires at the next tick
      break;
  }
}

void UploadPool::fillSlotsLocked() {
  if (stopped_ || !canOpenSlotLocked()) return;
  const uint32_t now = clock_();
  while (!waiting_.empty()) {
    Waiting entry = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    // The latest request: the time it was queued, renewed by each request since that came
    // while the queue had room. Never 0 for an entry queued here, so the expiry counts from
    // a request, not from the client's start.
    const uint32_t asked = entry.peer.getInt(MetaTag::wireName(SPECIAL_QTIME));
    if (now - asked < kWaitingExpiryMs) {
      openSlotLocked(entry.peer);
      return;
    }
    messageSink().debug("Queue entry expired: %s\n", entry.peer.name().c_str());
  }
}

void UploadPool::gotCall(PeerConnection& connection) {
  const ClientRecord peer = connection.peer();
  u9_lock_guard hold(lock_);
  if (slotOfLocked(peer) == slots_.end()) return;
  connection.sendMessage(opcodeMessage(OP_UPLOAD_ACCEPTED));
  messageSink().debug("UploadPool::gotCall(%s)\n", connection.description().c_str());
}

void UploadPool::callFailed(const ClientRecord& peer) {
  u9_lock_guard hold(lock_);
  auto slot = slotOfLocked(peer);
  if (slot == slots_.end()) return;
  removeSlotLocked(slot);
  fillSlotsLocked();
}

// ---------------------------------------------------------------- uploads

void UploadPool::uploadRequest(const MD4Hash& file, const uint32_t starts[kMaxRequestedRanges],
                               const uint32_t ends[kMaxRequestedRanges],
                               const std::shared_ptr<PeerConnection>& connection) {
  if (!connection) return;
  const ClientRecord peer = connection->peer();
  u9_lock_guard hold(lock_);
  if (stopped_) return;
  std::shared_ptr<Upload> upload = uploadOnLocked(file, *connection);
  if (upload) {
    switch (upload->request(starts, ends)) {
      case Upload::Requested::ok:
        break;
      case Upload::Requested::moved:
        markForRequeueLocked(upload);
        break;
      case Upload::Requested::refused:
        messageSink().debug("Refused upload request: %s\n", connection->description().c_str());
        requeueLocked(upload);
        return;
    }
    // A data message under way sends from the new ranges when it has left; a drained
    // upload has none, so it starts here.
    if (upload->inFlight() == 0) sendNextLocked(upload);
    return;
  }
  // A request for another file: the peer is done with what it had asked for here.
  endDrainedLocked(*connection);
  auto slot = slotOfLocked(peer);
  if (slot == slots_.end()) {
    messageSink().debug("Invalid upload request\n");
    return;
  }
  std::unique_ptr<UploadFile> opened = source_.open(file);
  if (!opened) {
    connection->sendMessage(noSuchFile(file));
    return;
  }
  if (!requeue_.empty()) {
    std::shared_ptr<Upload> giving_way = requeue_.front();
    messageSink().debug("Queueing: %s\n", giving_way->connection()->description().c_str());
    requeueLocked(giving_way);
    slot = slotOfLocked(peer);  // the requeue refilled the slots
    if (slot == slots_.end()) return;
  }
  removeSlotLocked(slot);
  upload = std::make_shared<Upload>(connection, file, std::move(opened));
  uploads_.push_back(upload);
  messageSink().debug("Upload added: %s\n", upload->fileName().c_str());
  if (upload->request(starts, ends) == Upload::Requested::refused) {
    // Bytes this client may not serve: the peer goes back to the queue.
    messageSink().debug("Refused upload request: %s\n", connection->description().c_str());
    requeueLocked(upload);
    return;
  }
  sendNextLocked(upload);
}

void UploadPool::sendNextLocked(const std::shared_ptr<Upload>& upload) {
  // A few messages queued at once, so that the connection always has the next one at hand
  // instead of waiting for a pass of the pool between two messages.
  while (upload->inFlight() < kPacketsInFlight) {
    if (stopped_ || upload->stopping()) return;
    // An upload that is to give way ends before it starts another range.
    if (inRequeueLocked(*upload) && upload->atRangeStart()) {
      if (upload->inFlight() == 0) requeueLocked(upload);
      return;
    }
    UploadRange piece;
    // Nothing left to send: the upload waits for the peer's next request (drained).
    if (!upload->nextPiece(piece)) return;
    std::shared_ptr<const OpenFile> file = upload->sendFrom(piece);
    auto packet = std::make_unique<UploadDataPacket>(*this, upload, piece, file != nullptr);
    if (file) {
      packet->sealWithFileTail(std::move(file), piece.start, piece.end - piece.start);
    } else if (!packet->fill(*upload, piece)) {
      messageSink().debug("Upload of %s ended: the file cannot be read\n", upload->fileName().c_str());
      requeueLocked(upload);
      return;
    }
    upload->queued();
    upload->connection()->sendMessage(std::move(packet));
    if (upload->advance(piece)) markForRequeueLocked(upload);
  }
}

void UploadPool::packetSent(const std::shared_ptr<Upload>& upload, uint32_t bytes) {
  u9_lock_guard hold(lock_);
  if (stopped_ || upload->stopping()) return;
  upload->landed();
  upload->sent(bytes);
  sendNextLocked(upload);
}

void UploadPool::markForRequeueLocked(const std::shared_ptr<Upload>& upload) {
  if (waiting_.empty() || inRequeueLocked(*upload)) return;
  requeue_.push_back(upload);
}

void UploadPool::requeueLocked(const std::shared_ptr<Upload>& upload) {
  upload->setStopping();
  std::erase(uploads_, upload);
  const std::shared_ptr<PeerConnection>& connection = upload->connection();
  connection->sendMessage(opcodeMessage(OP_SLOT_RELEASED));
  connection->sendMessage(opcodeMessage(OP_SLOT_RELEASED));
  queuePeerLocked(connection->peer());
  std::erase(requeue_, upload);
  messageSink().debug("Upload removed: %s\n", upload->fileName().c_str());
  fillSlotsLocked();
}

bool UploadPool::endDrainedLocked(const PeerConnection& connection) {
  std::vector<std::shared_ptr<Upload>> drained;
  for (const auto& upload : uploads_) {
    if (upload->connection().get() == &connection && upload->drained()) drained.push_back(upload);
  }
  for (const auto& upload : drained) requeueLocked(upload);
  return !drained.empty();
}

void UploadPool::stopUpload(const MD4Hash& file, PeerConnection& connection) {
  messageSink().debug("UploadPool::stopUpload(%s)\n", connection.description().c_str());
  u9_lock_guard hold(lock_);
  if (std::shared_ptr<Upload> upload = uploadOnLocked(file, connection)) requeueLocked(upload);
}

void UploadPool::cancelled(PeerConnection& connection) {
  const ClientRecord peer = connection.peer();
  u9_lock_guard hold(lock_);
  if (stopped_) return;
  bool removed = false;
  // A connection that never said hello has no peer, and so no slot.
  if (connection.identified() || connection.outgoing()) {
    if (auto slot = slotOfLocked(peer); slot != slots_.end()) {
      removeSlotLocked(slot);
      removed = true;
    }
  }
  auto on_connection = [&connection](const std::shared_ptr<Upload>& upload) {
    if (upload->connection().get() != &connection) return false;
    upload->setStopping();
    return true;
  };
  removed |= std::erase_if(uploads_, on_connection) > 0;
  std::erase_if(requeue_, on_connection);
  if (removed) fillSlotsLocked();
}

// ---------------------------------------------------------------- periodic work

void UploadPool::tick(uint32_t elapsed_ms) {
  const int32_t elapsed = int32_t(std::min<uint32_t>(elapsed_ms, INT32_MAX));
  u9_lock_guard hold(lock_);
  if (stopped_) return;
  bool expired = false;
  for (size_t i = 0; i < slots_.size();) {
    Slot& slot = slots_[i];
    slot.timer_ms = int32_t(std::min<int64_t>(int64_t(slot.timer_ms) + elapsed, INT32_MAX));
    if (slot.timer_ms > kSlotTimeoutMs) {
      if (!slot.retry) {
        messageSink().debug("Slot time out: %s\n", slot.peer.name().c_str());
        slots_.erase(slots_.begin() + long(i));
        expired = true;
        continue;
      }
      slot.timer_ms = 0;
      tellPeerLocked(slot);
    }
    ++i;
  }
  refill_ms_ = int32_t(std::min<int64_t>(int64_t(refill_ms_) + elapsed, INT32_MAX));
  float total = 0;
  std::vector<std::shared_ptr<Upload>> silent;
  // Decided before any of them is requeued: a requeued peer waits too, but is no reason to
  // end another upload sooner.
  const int32_t drained_limit_ms = waiting_.empty() ? kDrainedUploadMs : kDrainedWhileWaitingMs;
  for (const auto& upload : uploads_) {
    upload->tick(elapsed_ms);
    total += upload->speed();
    if (upload->drainedMs() > drained_limit_ms) silent.push_back(upload);
  }
  for (const auto& upload : silent) {
    messageSink().debug("Upload ended, nothing asked: %s\n", upload->connection()->description().c_str());
    requeueLocked(upload);
  }
  prefs_.currentUpKbps.store(total);
  prefs_.peakUp.raise(total);
  if (expired || refill_ms_ > kRefillMs) {
    fillSlotsLocked();
    refill_ms_ = 0;
  }
}

void UploadPool::stop() {
  u9_lock_guard hold(lock_);
  stopped_ = true;
  for (const auto& upload : uploads_) upload->setStopping();
  uploads_.clear();
  requeue_.clear();
  slots_.clear();
  waiting_.clear();
}

// ---------------------------------------------------------------- views

std::vector<UploadPool::UploadRow> UploadPool::uploads() {
  u9_lock_guard hold(lock_);
  std::vector<UploadRow> rows;
  rows.reserve(uploads_.size());
  for (const auto& upload : uploads_) {
    const ClientRecord peer = upload->connection()->peer();
    rows.push_back({upload->fileName(), peer.name(), upload->speed(), upload->hash(), peer.clientId(), peer.port()});
  }
  return rows;
}

void UploadPool::queue(std::vector<PeerRow>& slots, std::vector<PeerRow>& waiting) {
  u9_lock_guard hold(lock_);
  slots.clear();
  waiting.clear();
  for (const Slot& slot : slots_) slots.push_back(peerRow(slot.peer));
  for (const Waiting& entry : waiting_) waiting.push_back(peerRow(entry.peer));
}

size_t UploadPool::waitingCount() {
  u9_lock_guard hold(lock_);
  return waiting_.size();
}

size_t UploadPool::slotCount() {
  u9_lock_guard hold(lock_);
  return slots_.size();
}
