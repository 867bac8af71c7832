// The client-server exchange as both of its ends speak it: the opcodes of the messages over
// TCP (framed packets) and over UDP (datagrams to and from the server's TCP port + 4), and
// the sizes of the records and entries they carry. The client's server link and the index
// server both take them from here, so the two sides cannot drift apart.
#pragma once

#include <cstdint>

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
  OP_IGNORED_3E = 0x3E,  // u32, string: read and discarded
  OP_IGNORED_3F = 0x3F,  // u8 flag, then a client record unless it is 0: read and discarded
  OP_ID_CHANGE = 0x40,
  OP_SERVER_IDENTITY = 0x41,
  OP_FOUND_SOURCES = 0x42,
  OP_USER_LIST = 0x43,
  // UDP, client to server
  OP_UDP_STATUS_REQUEST = 0x96,
  OP_UDP_SEARCH = 0x98,
  OP_UDP_GET_SOURCES = 0x9A,
  OP_UDP_CALLBACK_REQUEST = 0x9C,
  OP_UDP_SEARCH_USERS = 0x9D,
  // UDP, server to client
  OP_UDP_STATUS_ANSWER = 0x97,
  OP_UDP_SEARCH_RESULT = 0x99,
  OP_UDP_FOUND_SOURCES = 0x9B,
  OP_UDP_CALLBACK_FAILED = 0x9E,
};

// Bytes of the fixed part of a client, file or server record in network form: a 16-byte
// hash, a u32 client ID (or ip) and a u16 port.
inline constexpr uint32_t kRecordHeadBytes = 16 + 4 + 2;
// The smallest record in network form: the fixed part and the u32 count of an empty tag
// list. Readers check a record count from the wire against it before allocating.
inline constexpr uint32_t kMinRecordBytes = kRecordHeadBytes + 4;
// One entry of a server list or a source list: u32 ip (or client ID), u16 port.
inline constexpr uint32_t kAddressBytes = 4 + 2;

// The UDP port of a server whose TCP port is `tcp_port`.
constexpr uint32_t serverUdpPort(uint16_t tcp_port) { return uint32_t(tcp_port) + 4; }
// The TCP port of a server that sends from UDP port `udp_port`.
constexpr uint16_t serverTcpPort(uint16_t udp_port) { return uint16_t(udp_port - 4); }
