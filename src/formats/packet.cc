#include "formats/packet.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

namespace {

// Body bytes allocated ahead of what has arrived at first: a frame announcing a large body
// costs memory only as its bytes come in.
constexpr uint32_t kReceiveAhead = 64 * 1024;
// The largest body block that reset() keeps for the next frame.
constexpr uint32_t kKeptBodyBytes = 256 * 1024;

uint32_t headerLength(const uint8_t* header) {
  return uint32_t(header[1]) | uint32_t(header[2]) << 8 | uint32_t(header[3]) << 16 | uint32_t(header[4]) << 24;
}

}  // namespace

Packet::Packet() : body_(std::make_unique<u9_memory_stream>(kPacketBodyStep)) {}

Packet::Packet(uint32_t length) : Packet() {
  setLength(length);
  if (length != 0) {
    body_->reserve(length);
    // Bytes the sender does not write go out as zeros, never as stale heap contents.
    std::memset(body_->data(), 0, body_->capacity());
  }
}

Packet::~Packet() = default;

void Packet::setLength(uint32_t length) {
  header_[0] = kPacketMarker;
  header_[1] = uint8_t(length);
  header_[2] = uint8_t(length >> 8);
  header_[3] = uint8_t(length >> 16);
  header_[4] = uint8_t(length >> 24);
  body_length_ = length;
}

uint8_t Packet::opcode() const {
  const uint32_t available = body_count_ > body_->length() ? body_count_ : body_->length();
  return (available > 0 && body_->capacity() > 0) ? body_->data()[0] : 0;
}

int Packet::receive(u9_socket& socket, uint32_t& moved, uint32_t budget, uint32_t max_body) {
  moved = 0;
  if (header_count_ < kPacketHeaderSize) {
    // Header bytes taken with the previous frame's body come first.
    const uint32_t carried = std::min(ahead_count_, kPacketHeaderSize - header_count_);
    std::memcpy(header_ + header_count_, ahead_, carried);
    std::memmove(ahead_, ahead_ + carried, ahead_count_ - carried);
    ahead_count_ -= carried;
    header_count_ += carried;
    if (header_count_ < kPacketHeaderSize) {
      const int got = socket.read(header_ + header_count_, int(kPacketHeaderSize - header_count_));
      if (got < 0) return PACKET_BROKEN;
      if (got == 0) return PACKET_PENDING;
      moved += uint32_t(got);
      header_count_ += uint32_t(got);
      if (header_count_ < kPacketHeaderSize) return PACKET_PENDING;
    }
    if (header_[0] != kPacketMarker) return PACKET_BROKEN;
    body_length_ = headerLength(header_);
    // Every message carries its opcode; a bound on the body keeps a peer from making us
    // allocate what it never sends.
    if (body_length_ == 0 || body_length_ > std::min(max_body, kMaxPacketBody)) return PACKET_BROKEN;
    body_count_ = 0;
  }
  if (body_count_ >= body_length_) return body_length_ != 0 ? PACKET_DONE : PACKET_BROKEN;

  uint32_t remaining = body_length_ - body_count_;
  if (remaining > budget) remaining = budget;
  if (remaining < 1) return PACKET_PENDING;
  if (body_->capacity() < body_count_ + remaining) {
    // A quarter of what has come, within [kReceiveAhead, kMaxReceiveStep]: the block holds
    // little more than the bytes received, and a large body costs a few dozen moves.
    const uint32_t ahead = std::clamp(body_count_ / 4, kReceiveAhead, Packet::kMaxReceiveStep);
    const uint32_t target = body_count_ + ahead < body_length_ ? body_count_ + ahead : body_length_;
    body_->reserve(target);
    if (body_->capacity() < body_count_ + remaining) remaining = body_->capacity() - body_count_;
  }

  // A receive that can end the body takes the next header's bytes too (not budgeted).
  const bool to_the_end = body_count_ + remaining == body_length_ && ahead_count_ == 0;
  const int got = to_the_end ? socket.read_pair(body_->data() + body_count_, int(remaining), ahead_,
                                                int(kPacketHeaderSize))
                             : socket.read(body_->data() + body_count_, int(remaining));
  if (got < 0) return PACKET_BROKEN;
  if (got == 0) return PACKET_PENDING;
  moved += uint32_t(got);
  if (uint32_t(got) > remaining) ahead_count_ = uint32_t(got) - remaining;
  body_count_ += std::min(uint32_t(got), remaining);
  if (body_count_ < body_length_) return PACKET_PENDING;
  // The stream's length covers the received bytes; the handler reads from the opcode on.
  body_->seek(body_length_);
  body_->seek(0);
  return PACKET_DONE;
}

int Packet::send(u9_socket& socket, uint32_t& moved, uint32_t budget) {
  moved = 0;
  const uint32_t in_memory = body_length_ - tail_bytes_;  // the body bytes held in body_
  if (body_->capacity() < in_memory) body_->reserve(in_memory);
  // The header (not budgeted) and the body's bytes in memory leave in one call.
  if (header_count_ < kPacketHeaderSize || body_count_ < in_memory) {
    const uint32_t header_part = kPacketHeaderSize - header_count_;
    const uint32_t body_part = in_memory - body_count_ < budget ? in_memory - body_count_ : budget;
    if (header_part == 0 && body_part == 0) return PACKET_PENDING;
    const bool file_follows = tail_bytes_ != 0 && body_count_ + body_part == in_memory && body_part < budget;
    const int put = socket.write_pair(header_ + header_count_, int(header_part), body_->data() + body_count_,
                                      int(body_part), file_follows);
    if (put < 0) return PACKET_BROKEN;
    if (put == 0) return PACKET_PENDING;
    moved += uint32_t(put);
    const uint32_t to_header = uint32_t(put) < header_part ? uint32_t(put) : header_part;
    header_count_ += to_header;
    body_count_ += uint32_t(put) - to_header;
    budget -= uint32_t(put) - to_header;
    // Short of the memory part: the socket is full, or the budget is spent.
    if (header_count_ < kPacketHeaderSize || body_count_ < in_memory) return PACKET_PENDING;
  }
  // Checked before the budget, so that a packet with an empty body completes.
  if (body_count_ >= body_length_) return PACKET_DONE;

  uint32_t remaining = body_length_ - body_count_;
  if (remaining > budget) remaining = budget;
  if (remaining < 1) return PACKET_PENDING;
  const int put = socket.write_file(tail_file_->fd(), tail_offset_ + (body_count_ - in_memory), int(remaining));
  if (put < 0) return PACKET_BROKEN;
  if (put == 0) return PACKET_PENDING;
  moved += uint32_t(put);
  body_count_ += uint32_t(put);
  return body_count_ == body_length_ ? PACKET_DONE : PACKET_PENDING;
}

void Packet::seal() { setLength(body_->length()); }

void Packet::sealWithFileTail(std::shared_ptr<const OpenFile> file, uint64_t offset, uint32_t bytes) {
  tail_file_ = std::move(file);
  tail_offset_ = offset;
  tail_bytes_ = tail_file_ ? bytes : 0;
  setLength(body_->length() + tail_bytes_);
}

std::unique_ptr<Packet> Packet::clone() const {
  const uint32_t in_memory = body_length_ - tail_bytes_;
  auto copy = std::make_unique<Packet>(in_memory);
  const uint32_t have = body_->capacity() < in_memory ? body_->capacity() : in_memory;
  if (have != 0) std::memcpy(copy->body_->data(), body_->data(), have);
  copy->body_->seek(in_memory);
  copy->sealWithFileTail(tail_file_, tail_offset_, tail_bytes_);
  return copy;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void Packet::reset() {
  // A receiver's block is used again for the next frame unless a large frame grew it.
  if (body_ && body_->capacity() <= kKeptBodyBytes) {
    body_->rewind();
  } else {
    body_ = std::make_unique<u9_memory_stream>(kPacketBodyStep);
  }
  std::memset(header_, 0, sizeof header_);
  tail_file_.reset();
  tail_offset_ = 0;
  tail_bytes_ = 0;
  header_count_ = 0;
  body_length_ = 0;
  body_count_ = 0;
}

UDPPacket::UDPPacket(uint32_t messageLength, uint32_t ip, uint32_t port)
    : Packet(messageLength + 1), ip_(ip), port_(port) {
  write_8(*body_, kPacketMarker);
}

int UDPPacket::send(u9_socket& socket, uint32_t& moved, uint32_t budget) {
  moved = 0;
  std::unique_ptr<u9_address> address = resolve_host(ip_text(ip_).c_str(), false);
  if (!address || port_ == 0 || port_ > 0xFFFF) return PACKET_BROKEN;
  address->set_port(uint16_t(port_));
  if (body_->capacity() < body_length_) body_->reserve(body_length_);
  const int sent = socket.send_to(body_->data(), int(body_length_), *address);
  moved = sent > 0 ? uint32_t(sent) : 0;
  return PACKET_DONE;
}
