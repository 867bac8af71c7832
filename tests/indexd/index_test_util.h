// Helpers shared by the index server's tests: tag lists, search trees and wire bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "formats/packet.h"
#include "formats/search_expr.h"
#include "support/wire_bytes.h"
#include "u9min/memory/memory_stream.h"

using support::Bytes;
using support::frame;
using support::join;
using support::le16;
using support::le32;
using support::text;

inline Bytes bytesOf(const u9_memory_stream& s) { return Bytes(s.data(), s.data() + s.length()); }

// A hash whose bytes are all `b` except the last, which is `n` (distinct hashes per n).
inline MD4Hash hashOf(uint8_t b, uint8_t n = 0) {
  MD4Hash h;
  for (uint8_t& x : h.bytes) x = b;
  h.bytes[15] = n;
  return h;
}

// The tags of a shared file: name, size, and optionally type and format.
inline std::unique_ptr<Meta> fileTags(const char* name, uint32_t size, const char* type = nullptr,
                                      const char* format = nullptr) {
  auto m = std::make_unique<Meta>();
  m->setOrAddSpecialString(SPECIAL_NAME, name);
  m->setOrAddSpecialInt(SPECIAL_SIZE, size);
  if (type) m->setOrAddSpecialString(SPECIAL_TYPE, type);
  if (format) m->setOrAddSpecialString(SPECIAL_FORMAT, format);
  return m;
}

// Search trees as a client builds them.
inline std::unique_ptr<SearchNode> word(const char* w) { return std::make_unique<SN_String>(w); }
inline std::unique_ptr<SearchNode> tagText(const char* text, int special) {
  return std::make_unique<SN_TagString>(text, MetaTag::wireName(special));
}
inline std::unique_ptr<SearchNode> sizeCompare(uint32_t value, uint8_t comparison) {
  return std::make_unique<SN_IntTagCompare>(value, MetaTag::wireName(SPECIAL_SIZE), comparison);
}
inline std::unique_ptr<SearchNode> both(uint8_t op, std::unique_ptr<SearchNode> l, std::unique_ptr<SearchNode> r) {
  return std::make_unique<SN_Boolean>(op, std::move(l), std::move(r));
}

inline Bytes treeBytes(const SearchNode& node) {
  u9_memory_stream s;
  node.toNetwork(s);
  return bytesOf(s);
}

// The whole frame of a TCP packet: header and body.
inline Bytes frameOf(const Packet& p) {
  Bytes out(p.header(), p.header() + 5);
  out.insert(out.end(), p.body().data(), p.body().data() + p.bodyLength());
  return out;
}

// The body of a datagram (marker first).
inline Bytes datagramOf(const UDPPacket& p) {
  return Bytes(p.body().data(), p.body().data() + p.body().length());
}
