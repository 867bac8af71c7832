#include "media/flac_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::text;

// A STREAMINFO block's 34 bytes: block sizes and frame sizes, then rate (20 bits),
// channels - 1 (3), bits per sample - 1 (5) and total samples (36) packed big-endian, then
// the MD5 of the audio.
Bytes streamInfo(uint32_t rate_hz, uint64_t total_samples) {
  const uint64_t packed = uint64_t(rate_hz) << 44 | uint64_t(1) << 41 | uint64_t(15) << 36 | total_samples;
  return join({be16(4096), be16(4096), fill(3), fill(3), be64(packed), fill(16, 0xA5)});
}

// A metadata block: last-block flag and type in one byte, a 24-bit length, the data.
Bytes block(bool last, uint8_t type, const Bytes& data) {
  const uint32_t n = uint32_t(data.size());
  return join({bytes({(last ? 0x80 : 0) | type, int(n >> 16), int(n >> 8), int(n)}), data});
}

Bytes flac(const Bytes& blocks) { return join({text("fLaC"), blocks, fill(64, 0xFF)}); }

// An ID3v2.4 tag of `body` bytes (its size in four 7-bit bytes).
Bytes id3v2(uint32_t body) {
  return join({text("ID3"), bytes({4, 0, 0, int(body >> 21 & 0x7F), int(body >> 14 & 0x7F), int(body >> 7 & 0x7F),
                                   int(body & 0x7F)}),
               fill(body)});
}

TEST(FlacReader, PlayingTimeFromStreamInfo) {
  const Bytes seven_seconds = block(false, 0, streamInfo(44100, 308700));
  Bytes cut_id3 = id3v2(1000);
  cut_id3.resize(200);
  struct Row {
    const char* name;
    Bytes file;
    int64_t ms;  // -1: none
  };
  const std::vector<Row> rows = {
      {"44.1 kHz, 7 s", flac(join({seven_seconds, block(true, 4, fill(40))})), 7000},
      {"96 kHz, 1 h 2 min 5.5 s", flac(block(true, 0, streamInfo(96000, 357648000))), 3725500},
      {"largest total at the lowest rate", flac(block(true, 0, streamInfo(1, (uint64_t(1) << 36) - 1))), -1},
      {"an ID3v2 tag in front", join({id3v2(3000), flac(seven_seconds)}), 7000},
      {"total samples unknown", flac(block(true, 0, streamInfo(44100, 0))), -1},
      {"sample rate 0", flac(block(true, 0, streamInfo(0, 308700))), -1},
      {"first block no STREAMINFO", flac(join({block(false, 4, fill(34)), seven_seconds})), -1},
      {"STREAMINFO shorter than its fields", flac(block(true, 0, prefix(streamInfo(44100, 308700), 20))), -1},
      {"cut inside STREAMINFO", prefix(flac(seven_seconds), 30), -1},
      {"no fLaC", join({text("fLaX"), seven_seconds}), -1},
      {"an ID3v2 tag past the end", cut_id3, -1},
      {"empty", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto stream = streamOf(row.file);
    const auto time = readFlacPlayingTime(*stream);
    EXPECT_EQ(time.value_or(std::chrono::milliseconds(-1)).count(), row.ms);
  }
}

}  // namespace
