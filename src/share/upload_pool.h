// UploadPool: decides which other clients this client uploads to. Peers that ask for an
// upload (0x54) wait in a queue that takes new ones while fewer than kMaxWaiting wait (a
// peer whose upload ended goes back to it whatever the count); while the bandwidth allows,
// the peer at the front gets a slot and is called (0x55 on its connection, made through the
// peer connection list when there is none); a slot holder's first block request (0x47)
// starts an Upload that sends the ranges in data messages (0x46) one after another. An
// upload that moves on to another part of the file while others wait is ended (0x57) and
// its peer goes to the back of the queue, so that every waiting peer gets its turn.
//
// An upload that has sent every range asked for is not ended then: the socket takes its
// messages long before the peer reads them (a slow or rate-limited peer may be several
// blocks behind), and the peer asks for the next block only when the first it asked for
// has arrived. Ending it there would requeue a peer that is still downloading and send
// again, to a new upload, the blocks already on the way. A drained upload ends when its
// peer asks for an upload or another file on the connection, or asks for nothing new for
// kDrainedUploadMs; while other peers wait, already after kDrainedWhileWaitingMs, so that
// a peer that has stopped asking does not keep a slot from them. Ending it requeues its
// peer (0x57), and the front of the queue gets the slot as fillSlots allows.
//
// One per client, owned by the core's upload wiring. Threads: peer messages and the data
// messages' completions on the socket-pool thread, tick() on the EventLoop, the views on
// any thread, callFailed() on the worker task. lock_ guards everything below it.
// Lock order: a connection's pass lock, then lock_, then the peer connection list's lock or
// what UploadSource::open takes (the shared-file and known-file lists' locks, the
// downloads' locks);
// nothing here takes a connection's pass lock, and sending only queues (a connection whose
// queue is past its ceiling is closed later, on the pool thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/peer_opcodes.h"
#include "records/client_record.h"
#include "share/upload.h"
#include "share/upload_source.h"
#include "u9min/threads/threads.h"

class PeerConnection;
class PeerConnectionList;
class Preferences;

class UploadPool {
 public:
  // Data messages an upload keeps queued on its connection.
  static constexpr int kPacketsInFlight = 4;
  static constexpr size_t kMaxWaiting = 50;
  static constexpr int32_t kSlotTimeoutMs = 120000;
  static constexpr int32_t kCallRetryMs = 60000;
  // A waiting peer that has not asked for this long is dropped when its turn comes.
  static constexpr uint32_t kWaitingExpiryMs = 2700000;
  static constexpr int32_t kRefillMs = 30000;
  // A drained upload whose peer asks for nothing new for this long is ended, as a grant
  // that is not taken up expires: the peer is done, or too slow to keep a slot.
  static constexpr int32_t kDrainedUploadMs = kSlotTimeoutMs;
  // The same while a peer waits in the queue. A peer that is still downloading asks again
  // as soon as the first block it asked for has arrived: even several blocks behind, with
  // the socket's buffer full, that is a few seconds at a rate worth a slot. Longer silence
  // means it has stopped asking, or is too slow to hold a slot that others wait for; the
  // blocks already under way still reach it (0x57 follows them on the connection), so
  // nothing is sent twice.
  static constexpr int32_t kDrainedWhileWaitingMs = 5000;

  // One row of the views: an upload in progress, a slot or a waiting peer.
  struct UploadRow {
    std::string file_name;
    std::string peer_name;
    float speed_kbps = 0;
    MD4Hash file_hash;
    uint32_t client_id = 0;  // the peer's
    uint16_t port = 0;
  };
  struct PeerRow {
    std::string user_name;
    uint32_t client_id = 0;
    uint32_t server_ip = 0;  // network order
  };

  // REQUIRES: prefs, peers and source outlive the pool.
  UploadPool(Preferences& prefs, PeerConnectionList& peers, UploadSource& source);
  ~UploadPool();
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // ---- peer messages ----
  // 0x54: the peer is served at once when a slot can open, else queued while fewer than
  // kMaxWaiting wait (a peer already waiting keeps its place and has its latest request
  // time renewed then; with the queue full its request is dropped and its time stays); a
  // peer that holds a slot is told again; a drained upload on the connection ends.
  void gotRequest(const std::shared_ptr<PeerConnection>& connection);
  // 0x47 with its file hash and ranges (range i is [starts[i], ends[i]); unused ones empty).
  void uploadRequest(const MD4Hash& file, const uint32_t starts[kMaxRequestedRanges],
                     const uint32_t ends[kMaxRequestedRanges], const std::shared_ptr<PeerConnection>& connection);
  // 0x49: the peer wants no more of `file` on this connection.
  void stopUpload(const MD4Hash& file, PeerConnection& connection);
  // 0x56, and the connection's end: its slot and uploads go; the peer is not queued again.
  void cancelled(PeerConnection& connection);
  // The peer on `connection` identified itself (hello or hello answer): a slot waiting for
  // a connection to that peer tells it now.
  void gotCall(PeerConnection& connection);
  // A call this client made to `peer` failed: a direct call, or a call-back request for a
  // low ID (`peer` then holds the ID and the server that said so). The slot of that peer
  // goes.
  void callFailed(const ClientRecord& peer);
  // True while an upload runs on `connection` or its peer holds a slot (the grant is taken
  // up on it): the connection is not to be closed under them.
  bool usesConnection(PeerConnection& connection);

  // A data message of `upload` left its connection: the next one goes.
  void packetSent(const std::shared_ptr<Upload>& upload, uint32_t bytes);

  // ---- periodic work and shut-down ----
  // EventLoop idle pass: slot calls and time-outs, speeds, the total and peak upload rate,
  // and the queue's refill every kRefillMs.
  void tick(uint32_t elapsed_ms);
  // Destroys every slot, upload and waiting entry; later messages find nothing.
  void stop();

  // ---- views (each a consistent copy taken under the lock) ----
  std::vector<UploadRow> uploads();
  void queue(std::vector<PeerRow>& slots, std::vector<PeerRow>& waiting);
  size_t waitingCount();
  size_t slotCount();

  // The client clock in milliseconds; tests drive their own.
  void setClock(std::function<uint32_t()> clock);

  // Whether a slot may open: B is the limit when set, else the smoothed peak; R the current
  // total rate less what the uploads about to end send (KB/s).
  static bool slotRule(float limit_kbps, float peak_kbps, float current_kbps, float requeued_kbps, size_t slots,
                       size_t uploads, size_t requeued);

 private:
  // A grant not yet taken up by a block request.
  struct Slot {
    ClientRecord peer;
    int32_t timer_ms = 0;  // since the grant or the last call
    bool retry = false;    // the call found the connection table full
  };
  struct Waiting {
    ClientRecord peer;  // its "QTime" tag: the peer's latest request that found room
    uint32_t queued_ms = 0;
  };

  bool canOpenSlotLocked() REQUIRES(lock_);
  void openSlotLocked(const ClientRecord& peer) REQUIRES(lock_);
  void tellPeerLocked(Slot& slot) REQUIRES(lock_);
  void fillSlotsLocked() REQUIRES(lock_);
  // Sends the upload's next data messages, or ends it (requeue) when it is to give way to
  // waiting peers or its data cannot be read. With nothing left to send it stays, drained.
  void sendNextLocked(const std::shared_ptr<Upload>& upload) REQUIRES(lock_);
  // Ends (requeues) the drained uploads on `connection`; true when there was one.
  bool endDrainedLocked(const PeerConnection& connection) REQUIRES(lock_);
  void markForRequeueLocked(const std::shared_ptr<Upload>& upload) REQUIRES(lock_);
  // Ends the upload: 0x57 twice, the peer at the back of the queue, a slot for the next.
  void requeueLocked(const std::shared_ptr<Upload>& upload) REQUIRES(lock_);
  void queuePeerLocked(const ClientRecord& peer) REQUIRES(lock_);
  bool inRequeueLocked(const Upload& upload) REQUIRES(lock_);
  float requeuedSpeedLocked() REQUIRES(lock_);
  std::shared_ptr<Upload> uploadOnLocked(const MD4Hash& file, const PeerConnection& connection) REQUIRES(lock_);
  std::vector<Slot>::iterator slotOfLocked(const ClientRecord& peer) REQUIRES(lock_);
  void removeSlotLocked(std::vector<Slot>::iterator slot) REQUIRES(lock_);

  Preferences& prefs_;
  PeerConnectionList& peers_;
  UploadSource& source_;

  // Not re-entrant: what is called under it (the peer connection list, a connection's send
  // queue) never calls back into the pool on the same thread; failed calls come back later
  // from the worker task.
  u9_mutex lock_;
  std::vector<std::shared_ptr<Upload>> uploads_ GUARDED_BY(lock_);
  std::vector<Waiting> waiting_ GUARDED_BY(lock_);  // front first
  std::vector<Slot> slots_ GUARDED_BY(lock_);
  std::vector<std::shared_ptr<Upload>> requeue_ GUARDED_BY(lock_);
  int32_t refill_ms_ GUARDED_BY(lock_) = 0;
  std::function<uint32_t()> clock_ GUARDED_BY(lock_);
  bool stopped_ GUARDED_BY(lock_) = false;
};
