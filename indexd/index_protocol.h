// The client-server messages as the index server reads and writes them: opcodes, and the
// writers of the records that answers carry. Layouts are those the client sends and expects.
#pragma once

#include <cstdint>
#include <memory>

#include "formats/md4_hash.h"
#include "formats/packet.h"
#include "u9min/memory/memory_stream.h"

class Meta;

enum : uint8_t {
  // TCP, client to server
  OP_LOGIN = 0x01,
  OP_GET_SERVER_LIST = 0x14,
  OP_PUBLISH = 0x15,
  OP_SEARCH = 0x16,
  OP_GET_SOURCES = 0x19,
  OP_SEARCH_USERS = 0x1A,
  OP_CALLBACK_REQUEST = 0x1C,
  OP_GET_STATS = 0x21,
  // TCP, server to client
  OP_REJECT = 0x05,
  OP_SERVER_LIST = 0x32,
  OP_SEARCH_RESULTS = 0x33,
  OP_SERVER_STATUS = 0x34,
  OP_CALLBACK_REQUESTED = 0x35,
  OP_CALLBACK_FAILED = 0x36,
  OP_SERVER_MESSAGE = 0x38,
  OP_ID_CHANGE = 0x40,
  OP_SERVER_IDENTITY = 0x41,
  OP_FOUND_SOURCES = 0x42,
  OP_USER_LIST = 0x43,
  // UDP
  OP_UDP_STATUS = 0x96,
  OP_UDP_STATUS_ANSWER = 0x97,
  OP_UDP_SEARCH = 0x98,
  OP_UDP_SEARCH_RESULT = 0x99,
  OP_UDP_GET_SOURCES = 0x9A,
  OP_UDP_FOUND_SOURCES = 0x9B,
  OP_UDP_CALLBACK_REQUEST = 0x9C,
  OP_UDP_SEARCH_USERS = 0x9D,
  OP_UDP_CALLBACK_FAILED = 0x9E,
};

// Bytes of the fixed part of a client or file record: hash, ID, port.
inline constexpr uint32_t kRecordHeadBytes = 16 + 4 + 2;
// The smallest record on the wire: the fixed part and an empty tag list.
inline constexpr uint32_t kMinRecordBytes = kRecordHeadBytes + 4;
// The largest datagram either side handles.
inline constexpr uint32_t kMaxDatagramBytes = 3072;

// Bytes left to read in a stream.
inline uint32_t bytesLeft(u9_stream& s) { return s.size() > s.position() ? s.size() - s.position() : 0; }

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
