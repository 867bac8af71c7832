// Builders of the messages this client sends to index servers, over TCP (Packet) and UDP
// (UDPPacket, to the server's TCP port + 4), and the reader of the found-sources answer
// that both carry back. Opcodes and record sizes: formats/server_opcodes.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/packet.h"
#include "formats/search_expr.h"
#include "formats/server_opcodes.h"
#include "server/server_events.h"

class ClientRecord;
class FileRecord;

// The body of a found-sources answer (TCP 0x42, UDP 0x9B): 16-byte file hash, u8 count,
// then count × (u32 client ID, u16 port). False, with nothing allocated, when the count
// runs past the body; a body cut short before the count raises the library error.
bool readFoundSources(u9_stream& in, MD4Hash& file, std::vector<SourceAddress>& sources);

// 0x01: the own record in network form.
std::unique_ptr<Packet> makeLoginPacket(const ClientRecord& own);
// A message without payload (0x14 get server list, 0x21 get statistics).
std::unique_ptr<Packet> makeBarePacket(uint8_t opcode);
// 0x16 / 0x1A: the expression; null when the search has no expression.
std::unique_ptr<Packet> makeSearchPacket(uint8_t opcode, const Search& search);
// 0x19: a file hash.
std::unique_ptr<Packet> makeGetSourcesPacket(const MD4Hash& file);
// 0x1C: the client ID to be called back.
std::unique_ptr<Packet> makeCallbackPacket(uint32_t client_id);
// 0x15: u32 count, then each file record in network form.
std::unique_ptr<Packet> makePublishPacket(const std::vector<const FileRecord*>& files);

// 0x96 with the challenge (milliseconds since the program started).
std::unique_ptr<UDPPacket> makeStatusRequest(uint32_t ip, uint16_t tcp_port, uint32_t challenge);
// 0x98 / 0x9D; null when the search has no expression.
std::unique_ptr<UDPPacket> makeUdpSearch(uint8_t opcode, const Search& search, uint32_t ip,
                                         uint16_t tcp_port);
// 0x9A.
std::unique_ptr<UDPPacket> makeUdpGetSources(const MD4Hash& file, uint32_t ip, uint16_t tcp_port);
// 0x9C: own ID, own TCP port, the ID to call back.
std::unique_ptr<UDPPacket> makeUdpCallback(uint32_t own_id, uint16_t own_port, uint32_t client_id,
                                           uint32_t ip, uint16_t tcp_port);
