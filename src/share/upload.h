// Upload: one peer's request for one file being served over its peer connection. It keeps
// the (up to three) byte ranges the peer asked for last, the next byte to send, the ranges
// already sent, and the speed of the last eight two-second samples. The pool keeps a few of
// its data messages queued on the connection: a new one is queued while fewer than
// UploadPool::kPacketsInFlight wait there (and each time one has left, packetSent), so that
// a slow peer holds at most that many messages of it.
//
// Owned by the UploadPool (std::shared_ptr: a queued data message holds a weak reference,
// the views copy what they show). Every member is used under the pool's lock; the class has
// no lock of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/peer_opcodes.h"
#include "share/upload_source.h"

class PeerConnection;

// A byte range [start, end); {0, 0} is the empty range.
struct UploadRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start >= end; }
  bool operator==(const UploadRange&) const = default;
};

class Upload {
 public:
  static constexpr uint32_t kChunkBytes = kSendingPartChunk;
  static constexpr int32_t kSamplePeriodMs = 2000;
  static constexpr size_t kSamples = 8;

  enum class Requested {
    ok,        // ranges taken
    moved,     // taken; the first range lies in another part than the one being served
    refused,   // a range lies outside what the file may serve: the upload is to end
  };

  Upload(std::shared_ptr<PeerConnection> connection, const MD4Hash& hash, std::unique_ptr<UploadFile> file);
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // Takes a request of the peer (kMaxRequestedRanges ranges, empty ones start >= end).
  // A range already sent that every request since has still listed is not sent again (the
  // peer asked before that data reached it); the range being sent stays first so that its
  // sent bytes are not sent again.
  Requested request(const uint32_t starts[kMaxRequestedRanges], const uint32_t ends[kMaxRequestedRanges]);

  // The next piece to send: at most kChunkBytes from the position within the first range.
  // False when no range is left.
  bool nextPiece(UploadRange& piece) const;
  // The piece was queued: the position moves past it. True when this finished the first
  // range and the next one lies in another part (the upload moves on to another part).
  bool advance(const UploadRange& piece);
  // Whether the position stands at the start of a range (no range half sent).
  bool atRangeStart() const { return ranges_[0].empty() || position_ == ranges_[0].start; }
  // Reads the piece's bytes. False when they cannot be read.
  bool read(const UploadRange& piece, uint8_t* out) { return file_->read(piece.start, piece.end, out); }
  // The open file to send the piece from without reading it (UploadFile::sendFrom), or null.
  std::shared_ptr<const OpenFile> sendFrom(const UploadRange& piece) { return file_->sendFrom(piece.start, piece.end); }

  // A data message of `bytes` file bytes left the connection.
  void sent(uint32_t bytes) { bytes_sent_ += bytes; }
  // Data messages queued on the connection and not sent yet.
  void queued() { ++in_flight_; }
  void landed() {
    if (in_flight_ > 0) --in_flight_;
  }
  int inFlight() const { return in_flight_; }
  // Every range asked for has left and no message is queued: the upload waits for the
  // peer's next request. "Left" means taken by the socket, which may hold far more than a
  // block; the peer asks again only when the first block it asked for has arrived whole.
  bool drained() const { return ranges_[0].empty() && in_flight_ == 0; }
  // Milliseconds drained since the last request that gave the upload something to send
  // (tick() counts them).
  int32_t drainedMs() const { return drained_ms_; }
  // The speed's sampling and the drained time: `elapsed_ms` since the last call.
  void tick(uint32_t elapsed_ms);
  // Bytes per millisecond (KB/s) over the last samples.
  float speed() const { return speed_; }

  const MD4Hash& hash() const { return hash_; }
  const std::shared_ptr<PeerConnection>& connection() const { return connection_; }
  std::string fileName() const { return file_->name(); }
  uint32_t bytesSent() const { return bytes_sent_; }
  bool stopping() const { return stopping_; }
  void setStopping() { stopping_ = true; }
  const std::array<UploadRange, kMaxRequestedRanges>& ranges() const { return ranges_; }

 private:
  static uint32_t partOf(uint32_t offset) { return offset / kPartSize; }
  bool wasSent(const UploadRange& range) const;

  const std::shared_ptr<PeerConnection> connection_;
  const MD4Hash hash_;
  const std::unique_ptr<UploadFile> file_;

  std::array<UploadRange, kMaxRequestedRanges> ranges_{};  // first range first
  UploadRange last_completed_;
  // Ranges sent in full that every request since has listed (at most two requests' worth).
  std::vector<UploadRange> sent_ranges_;
  uint32_t position_ = 0;  // next byte to send of the first range
  int in_flight_ = 0;      // data messages queued, not sent yet
  bool started_ = false;   // a piece has been queued
  bool stopping_ = false;
  int32_t drained_ms_ = 0;  // see drainedMs()

  uint32_t bytes_sent_ = 0;
  std::array<float, kSamples> samples_{};
  size_t sample_index_ = 0;
  int32_t sample_ms_ = 0;
  uint32_t bytes_at_sample_ = 0;
  float speed_ = 0;
};
