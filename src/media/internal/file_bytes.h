// Byte-level reading shared by the media readers: fixed-width numbers from a buffer, exact
// reads at an offset that never pass the end of the file, and the ID3v2 tags that taggers
// put in front of MP3 and FLAC files alike.
#pragma once

#include <cstdint>

class u9_stream;

inline uint16_t littleEndian16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t littleEndian64(const uint8_t* p) {
  return uint64_t(littleEndian32(p)) | uint64_t(littleEndian32(p + 4)) << 32;
}

inline uint32_t bigEndian24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]); }

inline uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint64_t bigEndian64(const uint8_t* p) { return uint64_t(bigEndian32(p)) << 32 | bigEndian32(p + 4); }

// Exactly `count` bytes at `offset` of a file of `size` bytes, or false when the file does
// not hold them there (offsets past 32 bits included).
bool readAt(u9_stream& file, uint32_t size, uint64_t offset, uint8_t* buffer, uint32_t count);

// Offset of the first byte after the ID3v2 tags that follow one another from offset 0 (a
// bounded number of them), or -1 when a tag's size reaches past the end of the file. Reads
// each tag's 10-byte header only; the bodies are stepped over.
int64_t skipId3v2Tags(u9_stream& file, uint32_t size);
