/*
 * Finds the FLAC signature after any ID3v2 tags, checks that the first metadata block is a
 * STREAMINFO of at least full size, and turns its total samples over its sample rate into a
 * playing time. The file is read once, for one fixed-size header.
 */
#include "media/flac_reader.h"

#include <algorithm>

#include "media/internal/file_bytes.h"
#include "media/playing_time.h"
#include "u9min/file/stream.h"

namespace {

constexpr uint32_t kMagicBytes = 4;
constexpr uint32_t kBlockHeaderBytes = 4;
constexpr uint8_t kStreamInfoType = 0;

}  // namespace

FlacStreamInfo parseFlacStreamInfo(const uint8_t* block) {
  FlacStreamInfo info;
  // 20 bits across bytes 10 to 12; for example 0x0A 0xC4 0x42 gives 40960 + 3136 + 4 = 44100 Hz.
  info.sample_rate_hz = uint32_t(block[10]) << 12 | uint32_t(block[11]) << 4 | block[12] >> 4;
  // Only the low 4 bits of byte 13 belong to the 36-bit total; its high bits belong to the
  // bits-per-sample field.
  info.total_samples = uint64_t(block[13] & 0x0F) << 32 | bigEndian32(block + 14);
  return info;
}

std::optional<std::chrono::milliseconds> readFlacPlayingTime(u9_stream& file) {
  const uint32_t size = file.size();
  const int64_t start = skipId3v2Tags(file, size);
  if (start < 0) return std::nullopt;
  uint8_t head[kMagicBytes + kBlockHeaderBytes + kFlacStreamInfoBytes];
  if (!readAt(file, size, uint64_t(start), head, sizeof head)) return std::nullopt;
  if (!std::equal(head, head + kMagicBytes, "fLaC")) return std::nullopt;
  const uint8_t* block_header = head + kMagicBytes;
  // Bit 7, the last-block flag, is masked off; a length above 34 is accepted, shorter is refused.
  if ((block_header[0] & 0x7F) != kStreamInfoType || bigEndian24(block_header + 1) < kFlacStreamInfoBytes) {
    return std::nullopt;
  }
  const FlacStreamInfo info = parseFlacStreamInfo(block_header + kBlockHeaderBytes);
  // A zero total gives none; a zero sample rate is left for playingTime to handle.
  if (info.total_samples == 0) return std::nullopt;
  return playingTime(info.total_samples, info.sample_rate_hz);
}
