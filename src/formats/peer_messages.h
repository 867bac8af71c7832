// Bodies of the peer messages that carry files: the readers the receiving side applies to a
// body that its packet receiver handed over, and the builders of the packets that the
// sending side queues on its connection. Opcodes and transfer limits:
// formats/peer_opcodes.h. Integers are little-endian; a hash is 16 bytes; a string is a
// u16 length and that many bytes.
//
// Readers take `body` positioned just after the opcode. On success they leave it after the
// bytes they read (bytes beyond the layout are left unread). They return false on a short
// or malformed body, with `out` unchanged and nothing allocated beyond what the body holds,
// and never throw. Builders return a sealed Packet ready for Connection::send; a builder
// given arguments that no receiver would accept raises the library error instead.
// Free functions without state: any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/packet.h"
#include "formats/peer_opcodes.h"
#include "u9min/memory/bool_array.h"
#include "u9min/memory/memory_stream.h"

// 0x50: hash, u16 bit count n, then n/8 + 1 bytes of bits when n > 0 (bit i in byte i/8,
// least significant first). parts.size() == 0: the sender has the whole file. Bits past n
// in the last byte are dropped.
struct FileStatus {
  MD4Hash file;
  BoolArray parts;
};
// 0x52: hash, u16 count k, k part digests.
struct HashSet {
  MD4Hash file;
  std::vector<MD4Hash> parts;
};
// 0x47: hash, the three starts, the three ends. Range i is [start[i], end[i]); a range with
// start == end (normally 0, 0) is unused.
struct PartRequest {
  MD4Hash file;
  uint32_t start[kMaxRequestedRanges];
  uint32_t end[kMaxRequestedRanges];
};
// 0x46: hash, u32 start, u32 end, then the end - start bytes of the range [start, end).
// `data` points into the body that was read: valid while that body lives.
struct SendingPart {
  MD4Hash file;
  uint32_t start = 0;
  uint32_t end = 0;
  const uint8_t* data = nullptr;
};
// 0x59: hash, string. The name is the peer's bytes as they came: never use it as a path.
struct FileName {
  MD4Hash file;
  std::string name;
};

// The longest file name that a 0x59 may carry; a longer one is malformed.
inline constexpr uint32_t kMaxPeerFileName = 1024;
// The most bytes of a user's text message (0x4E) that are kept and shown; the rest of a
// longer text is cut off at the start of a UTF-8 sequence.
inline constexpr uint32_t kMaxMessageText = 1024;

// 0x4F file request, 0x48 no such file, 0x58 file name request, 0x51 hash set request,
// 0x49 end of download: the file hash alone.
bool readFileHash(u9_memory_stream& body, MD4Hash& file);
// 0x50. A bit count above kMaxFileParts (the parts of the largest file) is
// malformed.
bool readFileStatus(u9_memory_stream& body, FileStatus& out);
// 0x52. A count above kMaxFileParts is malformed; a count of 0 reads (and
// never matches, see hashSetMatches).
bool readHashSet(u9_memory_stream& body, HashSet& out);
// 0x47. A range whose start lies beyond its end is malformed; the ranges are not checked
// against the file's size here.
bool readPartRequest(u9_memory_stream& body, PartRequest& out);
// 0x46. False unless start < end and the body holds at least end - start bytes after the
// header; the body is left after those bytes. A range beyond the file's size is the
// caller's check ("Crazy packet").
bool readSendingPart(u9_memory_stream& body, SendingPart& out);
// 0x59. A name longer than kMaxPeerFileName is malformed.
bool readFileName(u9_memory_stream& body, FileName& out);

// 0x4E: string. `text` receives at most kMaxMessageText bytes of it (cut at the start of a
// UTF-8 sequence); the body is left after the whole string. The text is the peer's bytes as
// they came: shown as text, never interpreted.
bool readTextMessage(u9_memory_stream& body, std::string& text);
// The part of `text` that a 0x4E carries: its first kMaxMessageText bytes at most, cut at
// the start of a UTF-8 sequence.
std::string cutMessageText(const std::string& text);

// Opcode alone: 0x54 start upload, 0x55 upload accepted, 0x56 cancel transfer, 0x57 slot
// released, 0x4A ask for shared files, 0x53 not accepting messages.
std::unique_ptr<Packet> makeEmptyMessage(uint8_t opcode);
// Opcode and hash: 0x4F, 0x48, 0x58, 0x51, 0x49.
std::unique_ptr<Packet> makeFileHashMessage(uint8_t opcode, const MD4Hash& file);
// 0x50. An empty `parts` announces the whole file.
// REQUIRES: parts.size() <= kMaxFileParts (raises otherwise).
std::unique_ptr<Packet> makeFileStatus(const MD4Hash& file, const BoolArray& parts);
// 0x52. REQUIRES: parts.size() <= kMaxFileParts (raises otherwise).
std::unique_ptr<Packet> makeHashSet(const MD4Hash& file, const std::vector<MD4Hash>& parts);
// 0x59. A name longer than kMaxPeerFileName is cut to at most that many bytes, at the
// start of a UTF-8 sequence, so that the receiver still takes it.
std::unique_ptr<Packet> makeFileName(const MD4Hash& file, const std::string& name);
// 0x4E with at most kMaxMessageText bytes of `text`, cut as readTextMessage cuts.
std::unique_ptr<Packet> makeTextMessage(const std::string& text);
// 0x47 with kMaxRequestedRanges ranges; unused ones are 0, 0.
// REQUIRES: start[i] <= end[i] for each range (raises otherwise).
std::unique_ptr<Packet> makePartRequest(const MD4Hash& file, const uint32_t start[kMaxRequestedRanges],
                                        const uint32_t end[kMaxRequestedRanges]);
// 0x46 with the end - start bytes at `data`.
// REQUIRES: start < end, data != null, and the message fits a frame (raises otherwise).
std::unique_ptr<Packet> makeSendingPart(const MD4Hash& file, uint32_t start, uint32_t end,
                                        const uint8_t* data);

// Whether `set` is the part-hash set of its file: it holds `expected_parts` digests (the
// file's part count) and the MD4 of their concatenation equals set.file. A one-part file's
// only digest is the file hash itself, so for expected_parts == 1 the one digest must equal
// set.file. No set matches an expected count of 0, and an empty set never matches.
bool hashSetMatches(const HashSet& set, uint32_t expected_parts);
