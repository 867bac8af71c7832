// The client-to-client exchange as both of its ends speak it: the opcodes of the peer
// messages (framed packets over the peer TCP connection) and the limits of the transfer
// messages. The download side and the upload side both take them from here, so the two
// cannot drift apart. Bodies are read and built in formats/peer_messages.h.
#pragma once

#include <cstdint>

enum : uint8_t {
  // Identity and connection state
  OP_HELLO = 0x01,          // sent by the side that opened the connection
  OP_OUT_OF_DATE = 0x05,
  OP_HELLO_ANSWER = 0x4C,
  OP_ID_CHANGED = 0x4D,
  // File status, names and part hashes
  OP_NO_SUCH_FILE = 0x48,
  OP_FILE_REQUEST = 0x4F,
  OP_FILE_STATUS = 0x50,
  OP_HASH_SET_REQUEST = 0x51,
  OP_HASH_SET = 0x52,
  OP_FILE_NAME_REQUEST = 0x58,
  OP_FILE_NAME = 0x59,
  // Transfers
  OP_SENDING_PART = 0x46,
  OP_REQUEST_PARTS = 0x47,
  OP_END_OF_DOWNLOAD = 0x49,
  OP_START_UPLOAD = 0x54,
  OP_UPLOAD_ACCEPTED = 0x55,
  OP_CANCEL_TRANSFER = 0x56,
  OP_SLOT_RELEASED = 0x57,
  // Browsing and user messages
  OP_ASK_SHARED_FILES = 0x4A,
  OP_SHARED_FILES = 0x4B,
  OP_MESSAGE = 0x4E,
  OP_NOT_ACCEPTING = 0x53,
};

// File bytes an upload puts into one sending-part message.
inline constexpr uint32_t kSendingPartChunk = 10240;
// Byte ranges that one request-parts message carries; unused ranges are sent as 0, 0.
inline constexpr uint32_t kMaxRequestedRanges = 3;
