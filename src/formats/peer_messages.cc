/*
 * Reads and builds the bodies of the peer messages that carry file hashes, part maps, part
 * digests, byte ranges, names and text. Every reader follows one pattern. It checks the bytes left
 * with `left` before each primitive read, fills a local value, and copies it to `out` only once
 * the whole layout has been read. Every builder first sizes a Packet for its exact body length,
 * then writes the opcode through `startPacket`, writes the fields in wire order, and seals it. The
 * two sides share the same caps (kMaxFileParts, kMaxPeerFileName, kMaxMessageText), so a builder
 * never produces a body its reader rejects.
 */
#include "formats/peer_messages.h"

#include <cstring>

#include "formats/md4.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

// Size of one MD4 digest on the wire; also the stride of the digests in a hash set.
constexpr uint32_t kHashBytes = 16;

// Every read below is checked against the bytes left first, so that no primitive raises:
// a memory stream knows its length exactly, even when it is empty.
bool left(u9_memory_stream& body, uint64_t n) { return n <= stream_bytes_left(body); }

// The length check comes first, so a short body returns false instead of making the read raise.
bool takeHash(u9_memory_stream& body, MD4Hash& hash) {
  if (!left(body, kHashBytes)) return false;
  readAll(body, hash.bytes, kHashBytes);
  return true;
}

bool take16(u9_memory_stream& body, uint32_t& value) {
  if (!left(body, 2)) return false;
  value = read_16(body);
  return true;
}

bool take32(u9_memory_stream& body, uint32_t& value) {
  if (!left(body, 4)) return false;
  value = read_32(body);
  return true;
}

// Bytes of the bit block that carries `bits` bits on the wire.
uint32_t bitBytes(uint32_t bits) { return bits > 0 ? bits / 8 + 1 : 0; }

// A packet sized for `length` body bytes starting with `opcode`.
std::unique_ptr<Packet> startPacket(uint32_t length, uint8_t opcode) {
  auto packet = std::make_unique<Packet>(length);
  write_8(packet->body(), opcode);
  return packet;
}

// The length of the longest prefix of `name` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
size_t cutName(const std::string& name, size_t limit) {
  // Example: limit 4 and a name whose bytes 3 and 4 form one two-byte sequence. name[4] is a
  // continuation byte, so cut steps back to 3 and the prefix ends before that sequence. When
  // name[limit] is ASCII or a lead byte, the cut stays at limit.
  if (name.size() <= limit) return name.size();
  size_t cut = limit;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the cut sequence.
  while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

// Reads into a local hash, so `file` stays untouched when the body is short.
bool readFileHash(u9_memory_stream& body, MD4Hash& file) {
  MD4Hash hash;
  if (!takeHash(body, hash)) return false;
  file = hash;
  return true;
}

// Example: bits = 10 gives bitBytes = 2. Part 9 is bit 1 of block[1], and the six high bits of
// block[1] are padding.
bool readFileStatus(u9_memory_stream& body, FileStatus& out) {
  MD4Hash hash;
  uint32_t bits = 0;
  if (!takeHash(body, hash) || !take16(body, bits)) return false;
  // The cap comes before the size check and before the BoolArray is built, so a peer cannot force
  // a map larger than kMaxFileParts bits.
  if (bits > kMaxFileParts || !left(body, bitBytes(bits))) return false;
  // The bit block is read in place from the body's memory, not through the stream; the position is
  // advanced by hand afterwards.
  const uint8_t* block = body.data() + body.position();
  BoolArray parts{int32_t(bits)};
  // Bit by bit, so that the padding past the last part never reaches the map.
  for (uint32_t i = 0; i < bits; ++i) parts.set(int32_t(i), (block[i / 8] >> (i % 8)) & 1);
  // Skips the whole block, padding included, so any bytes after the message start on a byte
  // boundary.
  body.seek(body.position() + bitBytes(bits));
  out.file = hash;
  out.parts = parts;
  return true;
}

bool readHashSet(u9_memory_stream& body, HashSet& out) {
  MD4Hash hash;
  uint32_t count = 0;
  if (!takeHash(body, hash) || !take16(body, count)) return false;
  // The product is taken in 64 bits, and both checks run before the vector is sized, so the
  // allocation never exceeds what the body actually holds.
  if (count > kMaxFileParts || !left(body, uint64_t(count) * kHashBytes)) return false;
  std::vector<MD4Hash> parts(count);
  for (MD4Hash& part : parts) readAll(body, part.bytes, kHashBytes);
  out.file = hash;
  out.parts = std::move(parts);
  return true;
}

// All three starts come before all three ends on the wire. Ranges with start == end, such as 0, 0,
// pass the check.
bool readPartRequest(u9_memory_stream& body, PartRequest& out) {
  PartRequest request;
  if (!takeHash(body, request.file)) return false;
  for (uint32_t& start : request.start)
    if (!take32(body, start)) return false;
  for (uint32_t& end : request.end)
    if (!take32(body, end)) return false;
  for (uint32_t i = 0; i < kMaxRequestedRanges; ++i)
    if (request.start[i] > request.end[i]) return false;
  out = request;
  return true;
}

bool readSendingPart(u9_memory_stream& body, SendingPart& out) {
  SendingPart part;
  if (!takeHash(body, part.file) || !take32(body, part.start) || !take32(body, part.end)) return false;
  // Requiring start < end rejects empty ranges. The difference is widened so that the comparison
  // with the bytes left cannot wrap.
  if (part.start >= part.end || !left(body, uint64_t(part.end) - part.start)) return false;
  // No copy is made: `data` aliases the body's buffer.
  part.data = body.data() + body.position();
  body.seek(body.position() + (part.end - part.start));
  out = part;
  return true;
}

bool readFileName(u9_memory_stream& body, FileName& out) {
  MD4Hash hash;
  uint32_t length = 0;
  if (!takeHash(body, hash) || !take16(body, length)) return false;
  // The name is capped at kMaxPeerFileName, and the length must fit in what is left before
  // anything is copied.
  if (length > kMaxPeerFileName || !left(body, length)) return false;
  const char* text = reinterpret_cast<const char*>(body.data() + body.position());
  out.name.assign(text, length);
  body.seek(body.position() + length);
  out.file = hash;
  return true;
}

bool readTextMessage(u9_memory_stream& body, std::string& text) {
  uint32_t length = 0;
  // Only the u16 and the bytes left bound the length. The whole string is consumed so the body
  // ends up after it, even when the kept text is shorter.
  if (!take16(body, length) || !left(body, length)) return false;
  const std::string whole(reinterpret_cast<const char*>(body.data() + body.position()), length);
  body.seek(body.position() + length);
  text = cutMessageText(whole);
  return true;
}

std::string cutMessageText(const std::string& text) { return text.substr(0, cutName(text, kMaxMessageText)); }

// Body length 1: the opcode byte alone.
std::unique_ptr<Packet> makeEmptyMessage(uint8_t opcode) {
  auto packet = startPacket(1, opcode);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeFileHashMessage(uint8_t opcode, const MD4Hash& file) {
  auto packet = startPacket(1 + kHashBytes, opcode);
  packet->body().write(file.bytes, kHashBytes);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeFileStatus(const MD4Hash& file, const BoolArray& parts) {
  const uint32_t bits = uint32_t(parts.size());
  if (bits > kMaxFileParts) U9_ERROR("file status of %u parts", bits);
  // Example: 10 parts give 1 + 16 + 2 + 2 = 21 body bytes. An empty map gives 19, with no bit
  // block.
  auto packet = startPacket(1 + kHashBytes + 2 + bitBytes(bits), OP_FILE_STATUS);
  u9_memory_stream& body = packet->body();
  body.write(file.bytes, kHashBytes);
  write_16(body, uint16_t(bits));
  // Bit by bit, so that padding bits of the caller's block go out as 0.
  uint8_t block[kMaxFileParts / 8 + 1] = {};
  for (uint32_t i = 0; i < bits; ++i)
    if (parts.get(int32_t(i))) block[i / 8] |= uint8_t(1u << (i % 8));
  body.write(block, bitBytes(bits));
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeHashSet(const MD4Hash& file, const std::vector<MD4Hash>& parts) {
  if (parts.size() > kMaxFileParts) U9_ERROR("hash set of %u parts", uint32_t(parts.size()));
  const uint32_t count = uint32_t(parts.size());
  auto packet = startPacket(1 + kHashBytes + 2 + count * kHashBytes, OP_HASH_SET);
  u9_memory_stream& body = packet->body();
  body.write(file.bytes, kHashBytes);
  write_16(body, uint16_t(count));
  for (const MD4Hash& part : parts) body.write(part.bytes, kHashBytes);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeFileName(const MD4Hash& file, const std::string& name) {
  // A long name is cut here instead of raising, so it still passes the receiver's kMaxPeerFileName
  // check.
  const uint32_t length = uint32_t(cutName(name, kMaxPeerFileName));
  auto packet = startPacket(1 + kHashBytes + 2 + length, OP_FILE_NAME);
  u9_memory_stream& body = packet->body();
  body.write(file.bytes, kHashBytes);
  write_16(body, uint16_t(length));
  body.write(name.data(), length);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeTextMessage(const std::string& text) {
  const uint32_t length = uint32_t(cutName(text, kMaxMessageText));
  auto packet = startPacket(1 + 2 + length, OP_MESSAGE);
  write_16(packet->body(), uint16_t(length));
  packet->body().write(text.data(), length);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makePartRequest(const MD4Hash& file, const uint32_t start[kMaxRequestedRanges],
                                        const uint32_t end[kMaxRequestedRanges]) {
  for (uint32_t i = 0; i < kMaxRequestedRanges; ++i)
    if (start[i] > end[i]) U9_ERROR("requested range %u..%u runs backwards", start[i], end[i]);
  // 1 + 16 + 2 × 3 × 4 = 41 bytes, because all kMaxRequestedRanges ranges are always written.
  auto packet = startPacket(1 + kHashBytes + 2 * kMaxRequestedRanges * 4, OP_REQUEST_PARTS);
  u9_memory_stream& body = packet->body();
  body.write(file.bytes, kHashBytes);
  for (uint32_t i = 0; i < kMaxRequestedRanges; ++i) write_32(body, start[i]);
  for (uint32_t i = 0; i < kMaxRequestedRanges; ++i) write_32(body, end[i]);
  packet->seal();
  return packet;
}

std::unique_ptr<Packet> makeSendingPart(const MD4Hash& file, uint32_t start, uint32_t end,
                                        const uint8_t* data) {
  // The header is opcode, hash, start and end: 25 bytes. The data may fill whatever room
  // kMaxPacketBody leaves after it.
  constexpr uint32_t kHead = 1 + kHashBytes + 4 + 4;
  if (start >= end || !data || end - start > kMaxPacketBody - kHead)
    U9_ERROR("sending part %u..%u cannot be sent", start, end);
  auto packet = startPacket(kHead + (end - start), OP_SENDING_PART);
  u9_memory_stream& body = packet->body();
  body.write(file.bytes, kHashBytes);
  write_32(body, start);
  write_32(body, end);
  body.write(data, end - start);
  packet->seal();
  return packet;
}

// Example: with 3 parts, the MD4 of the 48 concatenated digest bytes must equal set.file. With 1
// part, no hashing is done and the single digest is compared directly.
bool hashSetMatches(const HashSet& set, uint32_t expected_parts) {
  if (expected_parts == 0 || set.parts.size() != expected_parts) return false;
  if (expected_parts == 1) return set.parts[0] == set.file;
  MD4Context md4;
  for (const MD4Hash& part : set.parts) md4.update(part.bytes, kHashBytes);
  MD4Hash digest;
  md4.final(digest.bytes);
  return digest == set.file;
}
