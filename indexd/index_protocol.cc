/*
 * Builds outgoing TCP packets and datagrams as an opcode byte followed by a payload, and writes
 * the file and client records that answers carry.
 */
#include "index_protocol.h"

#include "formats/meta.h"

std::unique_ptr<Packet> makePacket(uint8_t opcode, const u9_memory_stream& payload) {
  auto packet = std::make_unique<Packet>(1 + payload.length());
  write_8(packet->body(), opcode);
  if (payload.length()) packet->body().write(payload.data(), payload.length());
  // Only the TCP packet is sealed once its body is complete; the datagram maker makes no such
  // call.
  packet->seal();
  return packet;
}

std::unique_ptr<UDPPacket> makeDatagram(uint8_t opcode, const u9_memory_stream& payload, uint32_t ip,
                                        uint32_t port) {
  auto packet = std::make_unique<UDPPacket>(1 + payload.length(), ip, port);
  write_8(packet->body(), opcode);
  if (payload.length()) packet->body().write(payload.data(), payload.length());
  return packet;
}

void writeResultRecord(u9_stream& out, const MD4Hash& hash, const uint8_t* tags, uint32_t tags_size,
                       uint32_t availability) {
  out.write(hash.bytes, 16);
  // A file record carries client ID 0 and port 0.
  write_32(out, 0);
  write_16(out, 0);
  // The stored list starts with its count as a little-endian u32; it is written one higher so the
  // appended Availability tag is counted, e.g. 3 becomes 4.
  const uint32_t count = uint32_t(tags[0]) | uint32_t(tags[1]) << 8 | uint32_t(tags[2]) << 16 |
                         uint32_t(tags[3]) << 24;
  write_32(out, count + 1);
  out.write(tags + 4, tags_size - 4);
  std::unique_ptr<MetaTag> tag = MetaTag::makeSpecialTag(SPECIAL_AVAILABILITY, &availability);
  tag->toBytes(out);
}

void writeClientRecord(u9_stream& out, const MD4Hash& user_hash, uint32_t id, uint16_t port, const Meta& tags) {
  out.write(user_hash.bytes, 16);
  write_32(out, id);
  write_16(out, port);
  tags.toNetwork(out);
}
