#include "media/ogg_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "media/flac_reader.h"
#include "media/internal/file_bytes.h"
#include "media/playing_time.h"
#include "u9min/file/stream.h"

namespace {

constexpr uint32_t kPageHeaderBytes = 27;
constexpr uint32_t kMaxLacingValues = 255;
// The first packet's bytes that name the codec and hold its rates.
constexpr uint32_t kIdentBytes = 64;
// Pages whose CRC the search of the tail checks before it gives up: a real file has its
// last page first in the search; a tail crafted full of page headers costs no more.
constexpr int kMaxCheckedPages = 64;
constexpr uint64_t kNoGranule = ~uint64_t(0);

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// The page's CRC, its own field counted as zeros. REQUIRES: `page` holds `bytes` >= 27.
uint32_t pageCrc(const uint8_t* page, size_t bytes) {
  uint32_t crc = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t byte = (i >= 22 && i < 26) ? 0 : page[i];
    crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ byte];
  }
  return crc;
}

bool isPageHeader(const uint8_t* p) { return std::memcmp(p, "OggS", 4) == 0 && p[4] == 0; }

// How the granule positions of a stream count time.
struct GranuleClock {
  uint32_t serial = 0;
  uint64_t per_second = 0;
  uint64_t pre_skip = 0;
};

// The clock of the stream whose first packet begins `ident` (`bytes` of it), or none.
std::optional<GranuleClock> clockOf(const uint8_t* ident, uint32_t bytes) {
  GranuleClock clock;
  if (bytes >= 19 && std::memcmp(ident, "OpusHead", 8) == 0) {
    clock.per_second = 48000;  // Opus granules count 48 kHz samples whatever the input rate
    clock.pre_skip = littleEndian16(ident + 10);
  } else if (bytes >= 30 && std::memcmp(ident, "\x01vorbis", 7) == 0) {
    clock.per_second = littleEndian32(ident + 12);
  } else if (bytes >= 17 + kFlacStreamInfoBytes &&
             std::memcmp(ident,
                         "\x7F"
                         "FLAC",
                         5) == 0 &&
             std::memcmp(ident + 9, "fLaC", 4) == 0) {
    clock.per_second = parseFlacStreamInfo(ident + 17).sample_rate_hz;
  } else if (bytes >= 40 && std::memcmp(ident, "Speex   ", 8) == 0) {
    clock.per_second = littleEndian32(ident + 36);
  } else {
    return std::nullopt;
  }
  if (clock.per_second == 0) return std::nullopt;
  return clock;
}

// The clock of the stream that the file's first page begins.
std::optional<GranuleClock> readFirstPage(u9_stream& file, uint32_t size) {
  uint8_t header[kPageHeaderBytes + kMaxLacingValues];
  if (!readAt(file, size, 0, header, kPageHeaderBytes) || !isPageHeader(header) || (header[5] & 2) == 0) {
    return std::nullopt;
  }
  const uint32_t segments = header[26];
  if (!readAt(file, size, kPageHeaderBytes, header + kPageHeaderBytes, segments)) return std::nullopt;
  // The first packet ends at the first lacing value below 255; an identification header
  // is far shorter than a page.
  uint32_t packet = 0, s = 0;
  for (; s < segments; ++s) {
    packet += header[kPageHeaderBytes + s];
    if (header[kPageHeaderBytes + s] < 255) break;
  }
  if (s == segments) return std::nullopt;
  uint8_t ident[kIdentBytes];
  const uint32_t bytes = std::min(packet, kIdentBytes);
  if (!readAt(file, size, kPageHeaderBytes + segments, ident, bytes)) return std::nullopt;
  auto clock = clockOf(ident, bytes);
  if (clock) clock->serial = littleEndian32(header + 14);
  return clock;
}

// The granule position of the last whole page of stream `serial` in `tail`, or kNoGranule.
uint64_t lastGranule(const std::vector<uint8_t>& tail, uint32_t serial) {
  int checked = 0;
  for (size_t at = tail.size() >= kPageHeaderBytes ? tail.size() - kPageHeaderBytes + 1 : 0; at-- > 0;) {
    const uint8_t* page = tail.data() + at;
    if (!isPageHeader(page)) continue;
    const size_t segments = page[26];
    if (tail.size() - at < kPageHeaderBytes + segments) continue;
    size_t bytes = kPageHeaderBytes + segments;
    for (size_t s = 0; s < segments; ++s) bytes += page[kPageHeaderBytes + s];
    if (tail.size() - at < bytes) continue;
    if (++checked > kMaxCheckedPages) break;
    if (pageCrc(page, bytes) != littleEndian32(page + 22)) continue;
    const uint64_t granule = littleEndian64(page + 6);
    if (littleEndian32(page + 14) == serial && granule != kNoGranule) return granule;
  }
  return kNoGranule;
}

}  // namespace

std::optional<std::chrono::milliseconds> readOggPlayingTime(u9_stream& file) {
  const uint32_t size = file.size();
  const auto clock = readFirstPage(file, size);
  if (!clock) return std::nullopt;
  std::vector<uint8_t> tail(std::min(size, kOggTailBytes));
  if (!readAt(file, size, size - tail.size(), tail.data(), uint32_t(tail.size()))) return std::nullopt;
  const uint64_t granule = lastGranule(tail, clock->serial);
  // A granule position is signed: one with the top bit set is damage, not a time.
  if (granule == kNoGranule || granule > uint64_t(INT64_MAX)) return std::nullopt;
  return playingTime(granule > clock->pre_skip ? granule - clock->pre_skip : 0, clock->per_second);
}
