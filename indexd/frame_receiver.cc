/*
 * Assembles one client frame, either straight from a socket (receive) or from bytes already read
 * (take). Both paths first collect the five header bytes, which headerDone() checks, then copy the
 * body into a buffer that grow() enlarges step by step. Both share the same counters, so one frame
 * must finish and reset() run before the next starts.
 */
#include "frame_receiver.h"

#include <algorithm>
#include <cstring>

#include "formats/packet.h"

void FrameReceiver::reset() {
  body_.reset();
  capacity_ = 0;
  header_count_ = 0;
  body_length_ = 0;
  body_count_ = 0;
}

bool FrameReceiver::headerDone() {
  if (header_[0] != kPacketMarker) return false;
  // The length is little-endian: bytes 0x10, 0, 0, 0 read as 16.
  body_length_ = uint32_t(header_[1]) | uint32_t(header_[2]) << 8 | uint32_t(header_[3]) << 16 |
                 uint32_t(header_[4]) << 24;
  return body_length_ != 0 && body_length_ <= kMaxPacketBody;
}

void FrameReceiver::grow() {
  // At 0 bytes received the step is 16 KiB; at 8 MiB received a quarter is 2 MiB, clamped to 1
  // MiB; a 100-byte body gets a 100-byte buffer because the target never passes body_length_.
  const uint32_t step = std::clamp(body_count_ / 4, kFirstStepBytes, kMaxStepBytes);
  const uint32_t target = std::min(body_length_, body_count_ + step);
  if (target <= capacity_) return;
  auto bigger = std::make_unique<uint8_t[]>(target);
  if (body_count_) std::memcpy(bigger.get(), body_.get(), body_count_);
  body_ = std::move(bigger);
  capacity_ = target;
}

FrameReceiver::Result FrameReceiver::receive(u9_socket& socket, uint32_t& moved, uint32_t budget) {
  moved = 0;
  if (header_count_ < sizeof header_) {
    const int got = socket.read(header_ + header_count_, int(sizeof header_ - header_count_));
    if (got < 0) return Broken;
    if (got == 0) return Pending;
    moved += uint32_t(got);
    header_count_ += uint32_t(got);
    // A partial header returns Pending; the next call resumes from header_count_.
    if (header_count_ < sizeof header_) return Pending;
    if (!headerDone()) return Broken;
  }
  if (body_count_ == body_length_) return Done;
  if (budget == 0) return Pending;
  if (capacity_ == body_count_) grow();
  const uint32_t room = std::min(capacity_ - body_count_, budget);
  // room is never zero here: grow() ran if the buffer was full, body_count_ is below body_length_,
  // and budget is nonzero.
  const int got = socket.read(body_.get() + body_count_, int(room));
  if (got < 0) return Broken;
  if (got == 0) return Pending;
  moved += uint32_t(got);
  body_count_ += uint32_t(got);
  return body_count_ == body_length_ ? Done : Pending;
}

FrameReceiver::Result FrameReceiver::take(const uint8_t* bytes, size_t size, size_t& used) {
  used = 0;
  while (header_count_ < sizeof header_) {
    if (used == size) return Pending;
    header_[header_count_++] = bytes[used++];
    if (header_count_ == sizeof header_ && !headerDone()) return Broken;
  }
  while (body_count_ < body_length_) {
    if (used == size) return Pending;
    if (capacity_ == body_count_) grow();
    const size_t n = std::min<size_t>(capacity_ - body_count_, size - used);
    std::memcpy(body_.get() + body_count_, bytes + used, n);
    body_count_ += uint32_t(n);
    used += n;
  }
  return Done;
}
