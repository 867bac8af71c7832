// Byte strings as they travel, spelled out from literal values in the tests: never from the
// production code's constants, so that a wrong constant there cannot agree with itself here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace support {

using Bytes = std::vector<uint8_t>;

// {0xE3, 0x01} -> the bytes; each value is taken modulo 256.
inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  out.reserve(values.size());
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

// The parts one after another.
inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The characters of `s`, without a terminator.
// "4aa78d..." -> the bytes.
inline Bytes hex(std::string_view digits) {
  Bytes out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoul(std::string(digits.substr(i, 2)), nullptr, 16)));
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A string as the wire carries it: its length in 16 bits (little-endian), then its bytes.
inline Bytes str16(std::string_view s) { return join({le16(uint16_t(s.size())), text(s)}); }

// A TCP frame: the marker 0xE3, the length of opcode and payload (32 bits, little-endian),
// the opcode, the payload.
inline Bytes frame(uint8_t opcode, const Bytes& payload = {}) {
  return join({{0xE3}, le32(uint32_t(1 + payload.size())), {opcode}, payload});
}

}  // namespace support
