/*
 * Streams a collection file to disk entry by entry with little-endian helpers, so memory use stays
 * small however many entries are asked for.
 */
#include "support/large_collection.h"

#include <fstream>

namespace support {

namespace {

void put16(std::ofstream& out, uint16_t v) { out.put(char(v & 0xFF)).put(char(v >> 8)); }

void put32(std::ofstream& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.put(char(v >> shift & 0xFF));
}

// A string tag with a one-byte name (a well-known tag): type 2, name length 1, the id.
void putStringTag(std::ofstream& out, uint8_t id, const std::string& value) {
  out.put(char(0x02));
  put16(out, 1);
  out.put(char(id));
  put16(out, uint16_t(value.size()));
  out << value;
}

}  // namespace

void writeLargeCollection(const std::string& path, uint32_t entries, const std::string& name) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The length 10 prefixes the 10-byte label written next.
  put16(out, 10);
  out << "collectio2";
  out.put(char(0x0E));
  put32(out, entries);
  // Each entry: a 32-bit time, 16 hash bytes, a 16-bit count of part hashes (0), a 32-bit tag
  // count of 2, then the two tags.
  for (uint32_t i = 0; i < entries; ++i) {
    put32(out, 0);
    // Hash byte b is byte (b % 4) of i plus b, cut to 8 bits, so that entries differ; for i = 1,
    // bytes 0 and 4 are 1 and 5.
    for (int b = 0; b < 16; ++b) out.put(char((i >> (b % 4 * 8)) + uint32_t(b)));
    put16(out, 0);
    put32(out, 2);
    putStringTag(out, 0x01, "an entry of the collection, number " + std::to_string(i));
    out.put(char(0x03));  // "Size", an integer
    put16(out, 1);
    out.put(char(0x02));
    put32(out, i);
  }
  // After the entries come the collection's own tags: a count of 1, then the name.
  put32(out, 1);
  putStringTag(out, 0x01, name);
}

}  // namespace support
