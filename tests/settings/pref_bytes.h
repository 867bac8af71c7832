// Test helpers: the bytes of "pref.met" written out by hand, little-endian, tag by tag, so
// that files can be built and expected without the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace pref_bytes {

inline std::string u8(uint8_t v) { return std::string(1, char(v)); }
inline std::string u16(uint16_t v) { return u8(v & 0xFF) + u8(v >> 8); }
inline std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
inline std::string str(const std::string& s) { return u16(uint16_t(s.size())) + s; }

// Named tags: type code, name, value.
inline std::string intTag(const std::string& name, uint32_t v) { return u8(3) + str(name) + u32(v); }
inline std::string floatTag(const std::string& name, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return u8(4) + str(name) + u32(bits);
}
inline std::string stringTag(const std::string& name, const std::string& v) {
  return u8(2) + str(name) + str(v);
}
// Well-known tags travel under their one-byte id.
inline std::string specialInt(uint8_t id, uint32_t v) { return intTag(std::string(1, char(id)), v); }
inline std::string specialString(uint8_t id, const std::string& v) {
  return stringTag(std::string(1, char(id)), v);
}

// The hash 01 02 .. 10.
inline std::string knownHash() {
  std::string h;
  for (int i = 1; i <= 16; ++i) h += char(i);
  return h;
}

// An identity in its disk form: ID, port, hash, tag count, tags.
inline std::string identity(uint32_t id, uint16_t port, const std::string& hash, uint32_t count,
                            const std::string& tags) {
  return u32(id) + u16(port) + hash + u32(count) + tags;
}

}  // namespace pref_bytes
