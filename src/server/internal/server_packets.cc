/*
 * Builds the messages sent to index servers and parses the found-sources answer. Each builder
 * allocates a Packet or UDPPacket sized to the opcode byte plus its payload, then writes the
 * opcode followed by the payload. The login, search and publish TCP builders seal their packet
 * after writing. Datagrams are addressed to serverUdpPort of the server's TCP port.
 */
#include "server/internal/server_packets.h"

#include "records/client_record.h"
#include "records/file_record.h"

bool readFoundSources(u9_stream& in, MD4Hash& file, std::vector<SourceAddress>& sources) {
  // A body too short for the hash or the count raises the library error before anything is
  // allocated.
  readAll(in, file.bytes, 16);
  uint8_t count = read_8(in);
  if (!stream_can_follow(in, count, kAddressBytes)) return false;
  // Replaces whatever sources held before.
  sources.assign(count, SourceAddress());
  for (SourceAddress& source : sources) {
    source.client_id = read_32(in);
    source.port = read_16(in);
  }
  return true;
}

std::unique_ptr<Packet> makeLoginPacket(const ClientRecord& own) {
  // Sized as one opcode byte plus the record's network size.
  auto packet = std::make_unique<Packet>(1 + own.byteSize());
  write_8(packet->body(), OP_LOGIN);
  own.toNetwork(packet->body());
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeBarePacket(uint8_t opcode) {
  auto packet = std::make_unique<Packet>(1);
  write_8(packet->body(), opcode);
  return packet;
}

std::unique_ptr<Packet> makeSearchPacket(uint8_t opcode, const Search& search) {
  // Without an expression, nothing is allocated and null is returned.
  if (!search.root()) return nullptr;
  auto packet = std::make_unique<Packet>(1 + search.byteSize());
  write_8(packet->body(), opcode);
  // If the expression cannot be written, the partly filled packet is discarded and null is
  // returned.
  if (!search.toNetwork(packet->body())) return nullptr;
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeGetSourcesPacket(const MD4Hash& file) {
  // 17 bytes: the opcode and the 16-byte hash.
  auto packet = std::make_unique<Packet>(17);
  write_8(packet->body(), OP_GET_SOURCES);
  packet->body().write(file.bytes, 16);
  return packet;
}

std::unique_ptr<Packet> makeCallbackPacket(uint32_t client_id) {
  // 5 bytes: the opcode and the u32 ID.
  auto packet = std::make_unique<Packet>(5);
  write_8(packet->body(), OP_CALLBACK_REQUEST);
  write_32(packet->body(), client_id);
  return packet;
}

std::unique_ptr<Packet> makePublishPacket(const std::vector<const FileRecord*>& files) {
  // One opcode byte, the u32 count, and each record's network size. For example, two records with
  // 40-byte tag lists give 5 + 62 + 62 = 129.
  uint32_t size = 1 + 4;
  for (const FileRecord* file : files) size += file->byteSize();
  auto packet = std::make_unique<Packet>(size);
  u9_memory_stream& body = packet->body();
  write_8(body, OP_PUBLISH);
  write_32(body, uint32_t(files.size()));
  for (const FileRecord* file : files) file->toNetwork(body);
  packet->seal();
  return packet;
}

std::unique_ptr<UDPPacket> makeStatusRequest(uint32_t ip, uint16_t tcp_port, uint32_t challenge) {
  // 5 bytes: the opcode and the u32 challenge, sent to the server's UDP port.
  auto packet = std::make_unique<UDPPacket>(5, ip, serverUdpPort(tcp_port));
  write_8(packet->body(), OP_UDP_STATUS_REQUEST);
  write_32(packet->body(), challenge);
  return packet;
}

std::unique_ptr<UDPPacket> makeUdpSearch(uint8_t opcode, const Search& search, uint32_t ip,
                                         uint16_t tcp_port) {
  if (!search.root()) return nullptr;
  // Sized like the TCP search, but the packet is not sealed.
  auto packet = std::make_unique<UDPPacket>(1 + search.byteSize(), ip, serverUdpPort(tcp_port));
  write_8(packet->body(), opcode);
  if (!search.toNetwork(packet->body())) return nullptr;
  return packet;
}

std::unique_ptr<UDPPacket> makeUdpGetSources(const MD4Hash& file, uint32_t ip, uint16_t tcp_port) {
  auto packet = std::make_unique<UDPPacket>(17, ip, serverUdpPort(tcp_port));
  write_8(packet->body(), OP_UDP_GET_SOURCES);
  packet->body().write(file.bytes, 16);
  return packet;
}

std::unique_ptr<UDPPacket> makeUdpCallback(uint32_t own_id, uint16_t own_port, uint32_t client_id,
                                           uint32_t ip, uint16_t tcp_port) {
  // 11 bytes: the opcode, own ID (4), own port (2) and the client ID (4).
  auto packet = std::make_unique<UDPPacket>(11, ip, serverUdpPort(tcp_port));
  write_8(packet->body(), OP_UDP_CALLBACK_REQUEST);
  write_32(packet->body(), own_id);
  write_16(packet->body(), own_port);
  write_32(packet->body(), client_id);
  return packet;
}
