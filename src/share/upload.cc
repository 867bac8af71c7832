/*
 * Keeps one upload's ranges, position and speed. request() prunes the sent list, keeps a half-sent
 * first range in front and adds listed ranges not yet sent; nextPiece() and advance() then walk
 * the position through the first range piece by piece, shifting the next range forward when one
 * ends. tick() turns sent bytes into a rolling average speed.
 */
#include "share/upload.h"

#include <algorithm>
#include <numeric>

#include "share/peer_connection.h"

Upload::Upload(std::shared_ptr<PeerConnection> connection, const MD4Hash& hash, std::unique_ptr<UploadFile> file)
    : connection_(std::move(connection)), hash_(hash), file_(std::move(file)) {}

bool Upload::wasSent(const UploadRange& range) const {
  return std::find(sent_ranges_.begin(), sent_ranges_.end(), range) != sent_ranges_.end();
}

Upload::Requested Upload::request(const uint32_t starts[kMaxRequestedRanges],
                                  const uint32_t ends[kMaxRequestedRanges]) {
  std::array<UploadRange, kMaxRequestedRanges> listed{};
  for (size_t i = 0; i < kMaxRequestedRanges; ++i) {
    // Any listed range the file does not hold refuses the whole request, before the sent list is
    // touched.
    if (starts[i] >= ends[i]) continue;  // unused
    listed[i] = {starts[i], ends[i]};
    if (!file_->holds(starts[i], ends[i])) return Requested::refused;
  }
  auto isListed = [&listed](const UploadRange& range) {
    return std::find(listed.begin(), listed.end(), range) != listed.end();
  };
  // A range left out is wanted again if a later request lists it (a part that failed its
  // check): it is sent again then.
  std::erase_if(sent_ranges_, [&](const UploadRange& range) { return !isListed(range); });

  // When nothing is being served, the last completed range stands in, so a request between two
  // ranges can still report a change of part.
  const UploadRange before = !ranges_[0].empty() ? ranges_[0] : last_completed_;
  const UploadRange current =
      (!ranges_[0].empty() && position_ > ranges_[0].start && position_ < ranges_[0].end) ? ranges_[0] : UploadRange{};

  std::array<UploadRange, kMaxRequestedRanges> next{};
  size_t n = 0;
  auto taken = [&next, &n](const UploadRange& range) { return std::find(next.begin(), next.begin() + long(n), range) != next.begin() + long(n); };
  if (!current.empty() && isListed(current)) next[n++] = current;
  for (const UploadRange& range : listed) {
    if (range.empty() || wasSent(range) || taken(range)) continue;
    next[n++] = range;
  }
  ranges_ = next;
  idle_ms_ = 0;
  if (!ranges_[0].empty() && (position_ < ranges_[0].start || position_ >= ranges_[0].end)) position_ = ranges_[0].start;

  // No piece queued yet means there is no earlier part to have moved from.
  if (started_ && !before.empty() && !ranges_[0].empty() && partOf(ranges_[0].start) != partOf(before.start)) {
    return Requested::moved;
  }
  return Requested::ok;
}

bool Upload::nextPiece(UploadRange& piece) const {
  if (ranges_[0].empty()) return false;
  const uint32_t left = ranges_[0].end - position_;
  piece = {position_, position_ + std::min(left, kChunkBytes)};
  return true;
}

bool Upload::advance(const UploadRange& piece) {
  started_ = true;
  position_ = piece.end;
  if (position_ < ranges_[0].end) return false;
  const UploadRange done = ranges_[0];
  last_completed_ = done;
  if (!wasSent(done)) sent_ranges_.push_back(done);
  std::move(ranges_.begin() + 1, ranges_.end(), ranges_.begin());
  ranges_.back() = {};
  position_ = ranges_[0].start;
  // Example with 9,728,000-byte parts: finishing {9,700,000, 9,728,000} before {9,728,000,
  // 9,800,000} returns true.
  return !ranges_[0].empty() && partOf(ranges_[0].start) != partOf(done.start);
}

void Upload::tick(uint32_t elapsed_ms) {
  idle_ms_ = idle() ? int32_t(std::min<int64_t>(int64_t(idle_ms_) + elapsed_ms, INT32_MAX)) : 0;
  sample_ms_ = int32_t(std::min<int64_t>(int64_t(sample_ms_) + elapsed_ms, INT32_MAX));
  if (sample_ms_ <= kSamplePeriodMs) return;
  samples_[sample_index_] = float(bytes_sent_ - bytes_at_sample_) / float(sample_ms_);
  sample_index_ = (sample_index_ + 1) % kSamples;
  // The divisor is always kSamples, so early on zero slots pull the average down: one sample of 10
  // bytes/ms gives 1.25.
  speed_ = std::accumulate(samples_.begin(), samples_.end(), 0.0f) / float(kSamples);
  bytes_at_sample_ = bytes_sent_;
  sample_ms_ = 0;
}
