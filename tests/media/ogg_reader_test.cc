#include "media/ogg_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::le16;
using support::le32;
using support::text;

// The page checksum of the Ogg format, bit by bit: CRC-32, polynomial 0x04C11DB7, not
// reflected, starting from 0.
uint32_t crc(const Bytes& page) {
  uint32_t r = 0;
  for (uint8_t byte : page) {
    r ^= uint32_t(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return r;
}

constexpr uint8_t kFirst = 2, kLast = 4;
constexpr uint64_t kNoPacketEnds = ~uint64_t(0);

// One page holding one whole packet, with its checksum.
Bytes page(uint8_t flags, uint64_t granule, uint32_t serial, uint32_t number, const Bytes& packet) {
  Bytes lacing(packet.size() / 255, 255);
  lacing.push_back(uint8_t(packet.size() % 255));
  Bytes out = join({text("OggS"), bytes({0, flags}), le64(granule), le32(serial), le32(number), le32(0),
                    bytes({int(lacing.size())}), lacing, packet});
  const Bytes sum = le32(crc(out));
  std::copy(sum.begin(), sum.end(), out.begin() + 22);
  return out;
}

Bytes opusHead(uint16_t pre_skip) {
  return join({text("OpusHead"), bytes({1, 2}), le16(pre_skip), le32(44100), le16(0), bytes({0})});
}
Bytes vorbisId(uint32_t rate) {
  return join({text("\x01vorbis"), le32(0), bytes({2}), le32(rate), le32(0), le32(128000), le32(0), bytes({0xB8, 1})});
}
// FLAC in Ogg: 0x7F "FLAC", version 1.0, one header after it, "fLaC", the STREAMINFO block.
Bytes oggFlacId(uint32_t rate) {
  const uint64_t packed = uint64_t(rate) << 44 | uint64_t(1) << 41 | uint64_t(15) << 36;
  return join({text("\x7F" "FLAC"), bytes({1, 0}), be16(1), text("fLaC"), bytes({0x80, 0, 0, 34}), be16(4096),
               be16(4096), fill(6), be64(packed), fill(16)});
}

// An Opus stream: its identification and comment pages, then audio pages ending at `ends`.
Bytes opus(uint16_t pre_skip, std::initializer_list<uint64_t> ends, uint32_t serial = 0x51) {
  Bytes out = join({page(kFirst, 0, serial, 0, opusHead(pre_skip)), page(0, 0, serial, 1, text("OpusTags...."))});
  uint32_t number = 2;
  for (uint64_t granule : ends) {
    const Bytes next = page(number == 1 + ends.size() ? kLast : 0, granule, serial, number, fill(700, 0x3C));
    out.insert(out.end(), next.begin(), next.end());
    ++number;
  }
  return out;
}

TEST(OggReader, PlayingTimeFromTheLastGranule) {
  Bytes bad_crc = opus(312, {48000 * 3 + 312, 48000 * 7 + 312});
  bad_crc[bad_crc.size() - 1] ^= 0x01;  // a byte of the last page's data
  const Bytes other_stream_last = join({opus(312, {48000 * 5 + 312}), page(kLast, 99999999, 0x77, 0, fill(50))});
  const Bytes no_packet_end_last = join({opus(312, {48000 * 4 + 312}), page(0, kNoPacketEnds, 0x51, 9, fill(300))});
  // A granule that passes 32 bits of seconds, with its top bit clear.
  const Bytes huge_granule = opus(0, {uint64_t(48000) << 33});
  const Bytes negative_granule = opus(0, {uint64_t(1) << 63});
  Bytes not_first = opus(312, {48000 * 7 + 312});
  not_first[5] = 0;
  // The tail of a file stuffed with page headers that promise whole pages: the search
  // checks a bounded number of them and finds no time.
  Bytes stuffed = page(kFirst, 0, 0x51, 0, opusHead(312));
  for (int i = 0; i < 3000; ++i) {
    const Bytes fake = join({text("OggS"), bytes({0, 0}), le64(1000), le32(0x51), le32(i), le32(0), bytes({1, 4})});
    stuffed.insert(stuffed.end(), fake.begin(), fake.end());
  }
  struct Row {
    const char* name;
    Bytes file;
    int64_t ms;  // -1: none
  };
  const std::vector<Row> rows = {
      {"Opus, 7 s after the pre-skip", opus(312, {48000 * 3 + 312, 48000 * 7 + 312}), 7000},
      {"Opus, one granule past the pre-skip", opus(312, {48 + 312}), 1},
      {"Opus, a granule below the pre-skip", opus(312, {100}), 0},
      {"Vorbis at 44.1 kHz", join({page(kFirst, 0, 9, 0, vorbisId(44100)), page(kLast, 308700 + 22050, 9, 1, fill(90))}),
       7500},
      {"FLAC in Ogg at 96 kHz", join({page(kFirst, 0, 3, 0, oggFlacId(96000)), page(kLast, 96000 * 10, 3, 1, fill(9))}),
       10000},
      {"a last page that fails its checksum: the one before", bad_crc, 3000},
      {"a last page of another stream", other_stream_last, 5000},
      {"a last page where no packet ends", no_packet_end_last, 4000},
      {"a granule past 32 bits of seconds", huge_granule, -1},
      {"a granule with its sign bit set", negative_granule, -1},
      {"the first page begins no stream", not_first, -1},
      {"Vorbis at 0 Hz", join({page(kFirst, 0, 9, 0, vorbisId(0)), page(kLast, 308700, 9, 1, fill(90))}), -1},
      {"Theora", join({page(kFirst, 0, 9, 0, join({text("\x80theora"), fill(40)})), page(kLast, 500, 9, 1, fill(9))}),
       -1},
      {"a tail stuffed with page headers", stuffed, -1},
      {"a first page cut short", prefix(opus(312, {}), 40), -1},
      {"no page", text("RIFF....WAVEfmt "), -1},
      {"empty", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto stream = streamOf(row.file);
    const auto time = readOggPlayingTime(*stream);
    EXPECT_EQ(time.value_or(std::chrono::milliseconds(-1)).count(), row.ms);
  }
}

// Only the last kOggTailBytes are searched: a stream whose last page lies before them (a
// chained file that ends in another stream) has no time.
TEST(OggReader, SearchesOnlyTheTail) {
  const Bytes ours = opus(312, {48000 * 2 + 312});
  Bytes other;
  for (uint32_t number = 0; other.size() <= kOggTailBytes; ++number) {
    const Bytes next = page(number == 0 ? kFirst : 0, number * 960, 0x99, number, fill(4000, 0x11));
    other.insert(other.end(), next.begin(), next.end());
  }
  const auto stream = streamOf(join({ours, other}));
  EXPECT_FALSE(readOggPlayingTime(*stream).has_value());
  const auto near = streamOf(join({ours, prefix(other, 8000)}));
  EXPECT_EQ(readOggPlayingTime(*near).value_or(std::chrono::milliseconds(-1)).count(), 2000);
}

}  // namespace
