// The client-server messages as the index server writes them: packet and datagram makers
// and the writers of the records that answers carry. The opcodes and record sizes are those
// the client uses too (formats/server_opcodes.h).
#pragma once

#include <cstdint>
#include <memory>

#include "formats/md4_hash.h"
#include "formats/packet.h"
#include "formats/server_opcodes.h"
#include "u9min/memory/memory_stream.h"

class Meta;

// Makes a stream made over a caller's block read the whole block: such a stream reads up
// to the furthest position reached, so move to the end and back. Reads never write.
inline void makeReadable(u9_memory_stream& in) {
  in.seek(in.capacity());
  in.seek(0);
}

// A TCP packet holding `opcode` followed by the bytes written to `payload` so far.
std::unique_ptr<Packet> makePacket(uint8_t opcode, const u9_memory_stream& payload);
// A datagram to (ip, port) holding `opcode` and the payload.
std::unique_ptr<UDPPacket> makeDatagram(uint8_t opcode, const u9_memory_stream& payload, uint32_t ip,
                                        uint32_t port);

// A file record as search answers carry it: hash, client ID 0, port 0, then the stored
// tag list (network form, count first) with one more tag, "Availability" = availability.
void writeResultRecord(u9_stream& out, const MD4Hash& hash, const uint8_t* tags, uint32_t tags_size,
                       uint32_t availability);
// Bytes writeResultRecord writes.
inline uint32_t resultRecordBytes(uint32_t tags_size) { return kRecordHeadBytes + tags_size + 8; }

// A client record: user hash, client ID, port, tags.
void writeClientRecord(u9_stream& out, const MD4Hash& user_hash, uint32_t id, uint16_t port, const Meta& tags);
