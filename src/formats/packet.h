// Packet: one framed message of the TCP stream, built by a sender or filled by a
// receiver, and moved over a non-blocking socket a piece at a time.
//
// Frame: marker 0xE3, body length L (32-bit little-endian), then L body bytes: the opcode
// and the payload. Frames follow one another with nothing between them.
// A Packet is used by one thread at a time (the worker running its connection's task);
// a packet in a send queue is owned by that queue.
#pragma once

#include <cstdint>
#include <memory>

#include "u9min/memory/memory_stream.h"
#include "u9min/socket.h"

constexpr uint8_t kPacketMarker = 0xE3;
constexpr uint32_t kPacketHeaderSize = 5;
// The largest body a receiver accepts; a frame announcing more ends the connection.
constexpr uint32_t kMaxPacketBody = 16u * 1024 * 1024;
// The budget of a transfer with no rate limit.
constexpr uint32_t kNoByteBudget = 0x0FFFFFFF;
// Growth step of a packet's body stream.
constexpr uint32_t kPacketBodyStep = 1024;

// Results of Packet::receive and Packet::send.
enum : int {
  PACKET_PENDING = 0,  // not finished: call again when the socket is ready
  PACKET_DONE = 1,     // the whole frame is transferred
  PACKET_BROKEN = 2,   // connection broken or stream not framed: drop the connection
};

// An open file descriptor, closed when the last holder lets it go: a packet that sends
// bytes of a file (Packet::sealWithFileTail) holds it until it has left.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

class Packet {
 public:
  // The most by which a receiving packet's body block grows at a time: what an unfinished
  // frame holds passes the bytes received by at most this (or by a first 64 KiB).
  static constexpr uint32_t kMaxReceiveStep = 1024 * 1024;

  // An empty packet, ready to receive a frame.
  Packet();
  // A packet to send, with a zeroed body block of `length` bytes and the header's length
  // field set to `length`. The sender writes the opcode and the payload into body().
  explicit Packet(uint32_t length);
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  virtual ~Packet();

  // Moves the next bytes of the frame from `socket`, at most `budget` body bytes in this
  // call (header bytes are not budgeted). `moved` gets the bytes this call transferred.
  // After PACKET_DONE body() is positioned at the opcode; call reset() before the next
  // frame. A wrong marker, a body length of 0 or above `max_body` (itself at most
  // kMaxPacketBody), or a socket failure give PACKET_BROKEN; a frame refused for its
  // length is refused as its header completes, before any of its body is taken in. The
  // body block grows with the bytes that actually arrive.
  // The receive that ends a body also takes what is there of the next frame's header (at
  // most its kPacketHeaderSize bytes, kept across reset() for that frame), so that a frame
  // costs one receive rather than two: the next frame must be received into this packet.
  int receive(u9_socket& socket, uint32_t& moved, uint32_t budget = kNoByteBudget,
              uint32_t max_body = kMaxPacketBody);
  // Moves the next bytes of the frame to `socket`, at most `budget` body bytes.
  virtual int send(u9_socket& socket, uint32_t& moved, uint32_t budget = kNoByteBudget);
  // Called by the connection after the last byte of the packet has gone out.
  virtual void onSent() {}

  // Sets the body length and the header's length field to the bytes written into the
  // body so far.
  void seal();
  // Seals the packet with `bytes` bytes of `file` at `offset` after what was written into
  // the body: they go from the page cache to the socket when the packet is sent, never
  // through the body. A shortened file breaks the frame (PACKET_BROKEN) when it is sent.
  void sealWithFileTail(std::shared_ptr<const OpenFile> file, uint64_t offset, uint32_t bytes);
  // A new packet of the same body length and body bytes, with zero transfer counts (and
  // the same file tail).
  std::unique_ptr<Packet> clone() const;
  // Frees the body, zeroes counts, lengths and header: ready for the next frame (header
  // bytes of it that the last receive took stay).
  void reset();

  u9_memory_stream& body() { return *body_; }
  const u9_memory_stream& body() const { return *body_; }
  const uint8_t* header() const { return header_; }
  uint32_t headerCount() const { return header_count_; }
  uint32_t bodyLength() const { return body_length_; }
  uint32_t bodyCount() const { return body_count_; }
  // Bytes an unfinished received frame holds: its header bytes and its body block (0 while
  // no byte of a frame has come).
  size_t heldBytes() const { return header_count_ == 0 ? 0 : header_count_ + body_->capacity(); }
  // Memory a queued packet holds: the objects and the body's whole block, which may be far
  // larger than the frame it carries (a small answer in a stream's first block).
  size_t memoryBytes() const { return sizeof(Packet) + sizeof(u9_memory_stream) + body_->capacity(); }
  // The first body byte (0 while there is none).
  uint8_t opcode() const;

 protected:
  void setLength(uint32_t length);  // header field and body length

  uint8_t header_[kPacketHeaderSize] = {};
  uint32_t header_count_ = 0;  // header bytes transferred, 0..5
  uint32_t body_length_ = 0;
  uint32_t body_count_ = 0;    // body bytes transferred
  std::unique_ptr<u9_memory_stream> body_;  // never null
  // The body's last tail_bytes_ come from tail_file_ at tail_offset_ (none when null).
  std::shared_ptr<const OpenFile> tail_file_;
  uint64_t tail_offset_ = 0;
  uint32_t tail_bytes_ = 0;
  // Receiving: the next frame's first header bytes, taken with the end of this body.
  uint8_t ahead_[kPacketHeaderSize] = {};
  uint32_t ahead_count_ = 0;
};

// The datagram form: no header on the wire; the body is 0xE3, the opcode and the payload,
// and it is sent to its destination as one datagram. The body block holds message length
// + 1 bytes and starts with 0xE3 written at construction; the sender writes the opcode
// and the payload next.
class UDPPacket : public Packet {
 public:
  // `ip` in network order (first octet in the low byte), `port` in host order.
  UDPPacket(uint32_t messageLength, uint32_t ip, uint32_t port);

  // Sends the whole body as one datagram with send_to (the budget is not applied: a
  // datagram is never split). `moved` gets the bytes sent. PACKET_DONE once tried;
  // PACKET_BROKEN when the destination cannot be made into an address.
  int send(u9_socket& socket, uint32_t& moved, uint32_t budget = kNoByteBudget) override;

  uint32_t ip() const { return ip_; }
  uint32_t port() const { return port_; }

 private:
  uint32_t ip_;
  uint32_t port_;
};
