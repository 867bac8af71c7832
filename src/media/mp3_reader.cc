#include "media/mp3_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "media/internal/file_bytes.h"
#include "u9min/file/stream.h"

namespace {

// Bytes of the scan window after the ID3v2 tags: a header may start at
// kMp3LastHeaderOffset, and the header of the frame after it is read too.
constexpr uint32_t kScanBytes = kMp3LastHeaderOffset + 4;
constexpr uint32_t kScanWindowBytes = kScanBytes + kMp3MaxFrameBytes;
// The scan's first read; most files have their first frame within it. Each further read
// doubles the window.
constexpr uint32_t kFirstScanRead = 16 * 1024;
constexpr uint32_t kXingBytes = 12;
constexpr uint32_t kId3Bytes = 128;

// Kilobits per second by bitrate index 0..15 (0 free, 15 bad: never valid).
constexpr uint16_t kMpeg1Bitrates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // layer III
};
constexpr uint16_t kMpeg2Bitrates[3][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layer II
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layer III
};
// Hz by version field (0 MPEG 2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1) and sampling index.
constexpr uint32_t kSamplingRates[4][3] = {
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

// An ID3v1 text field: cut at the first NUL byte (the field is a C string padded with NULs
// or spaces), then trailing spaces removed.
std::string id3Text(const uint8_t* field, size_t length) {
  size_t end = 0;
  while (end < length && field[end] != 0) ++end;
  while (end > 0 && field[end - 1] == ' ') --end;
  return std::string(reinterpret_cast<const char*>(field), end);
}

int id3Year(const uint8_t* field) {
  int year = 0;
  size_t i = 0;
  while (i < 4 && field[i] == ' ') ++i;
  for (; i < 4 && field[i] >= '0' && field[i] <= '9'; ++i) year = year * 10 + (field[i] - '0');
  return year;
}

void readId3(const uint8_t* tag, Mp3Info& info) {
  info.has_id3 = true;
  info.title = id3Text(tag + 3, 30);
  info.artist = id3Text(tag + 33, 30);
  info.album = id3Text(tag + 63, 30);
  info.year = id3Year(tag + 93);
  info.genre = tag[127];
  if (tag[125] == 0 && tag[126] != 0) {
    info.id3_minor = 1;
    info.comment = id3Text(tag + 97, 28);
    info.track = tag[126];
  } else {
    info.id3_minor = 0;
    info.comment = id3Text(tag + 97, 30);
    info.track = -1;
  }
}

uint32_t tableKbps(uint32_t header) {
  if (!isMp3FrameHeader(header)) return 0;
  const uint32_t version = (header >> 19) & 3, layer = 4 - ((header >> 17) & 3), index = (header >> 12) & 0xF;
  return version == 3 ? kMpeg1Bitrates[layer - 1][index] : kMpeg2Bitrates[layer - 1][index];
}

uint32_t samplingHz(uint32_t header) {
  if (!isMp3FrameHeader(header)) return 0;
  return kSamplingRates[(header >> 19) & 3][(header >> 10) & 3];
}

uint32_t bytesFactor(uint32_t header) {
  const uint32_t version = (header >> 19) & 3, layer = 4 - ((header >> 17) & 3);
  if (layer == 1) return 12;
  return layer == 3 && version != 3 ? 72 : 144;
}

uint32_t headerFrameBytes(uint32_t header) {
  const uint32_t kbps = tableKbps(header), hz = samplingHz(header);
  if (kbps == 0 || hz == 0) return 0;
  const uint32_t padding = (header >> 9) & 1;
  const uint32_t slots = bytesFactor(header) * kbps * 1000 / hz + padding;
  // A layer I slot is 4 bytes; the factor 12 counts slots.
  return bytesFactor(header) == 12 ? slots * 4 : slots;
}

// The bytes of a file from one offset on, read in growing blocks, at most `limit` of them.
class ScanWindow {
 public:
  ScanWindow(u9_stream& file, uint32_t start, uint32_t limit)
      : file_(file), limit_(limit), readable_(file.seek(start) == start) {}

  // Whether the window holds `count` bytes, reading more when it does not yet.
  bool holds(uint64_t count) {
    while (bytes_.size() < count) {
      if (!readable_ || bytes_.size() >= limit_) return false;
      const size_t have = bytes_.size();
      const size_t want = size_t(std::min<uint64_t>(limit_, std::max<uint64_t>(count, have + next_read_)));
      bytes_.resize(want);
      const uint32_t got = read_up_to(file_, bytes_.data() + have, uint32_t(want - have));
      bytes_.resize(have + got);
      next_read_ *= 2;
      // A read that brings nothing is the end of the file or a failed read.
      if (got == 0) readable_ = false;
    }
    return true;
  }
  // REQUIRES: holds(offset + 4).
  uint32_t word(uint64_t offset) const { return bigEndian32(bytes_.data() + offset); }
  // REQUIRES: holds(offset + 1).
  uint8_t byte(uint64_t offset) const { return bytes_[offset]; }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  u9_stream& file_;
  const uint32_t limit_;
  bool readable_;
  uint32_t next_read_ = kFirstScanRead;
  std::vector<uint8_t> bytes_;
};

// Fields that stay the same from frame to frame of one stream: sync, version, layer and
// sampling index.
constexpr uint32_t kSameStreamMask = 0xFFFE0C00;

// Whether the valid header at window offset `p` is confirmed: a header of the same stream
// starts where its frame ends, or its frame ends at or past `audio_end` (the window's
// offset 0 lying at `start` in the file).
bool confirmed(ScanWindow& window, uint32_t start, uint32_t p, uint32_t header, uint32_t audio_end) {
  const uint64_t next = uint64_t(p) + headerFrameBytes(header);
  if (start + next >= audio_end) return true;
  if (!window.holds(next + 4)) return false;
  const uint32_t following = window.word(next);
  return isMp3FrameHeader(following) && ((header ^ following) & kSameStreamMask) == 0;
}

// Window offset of the first confirmed frame header at offsets 0..kMp3LastHeaderOffset, or -1.
int64_t findFrame(ScanWindow& window, uint32_t start, uint32_t audio_end) {
  for (uint32_t p = 0; p <= kMp3LastHeaderOffset && window.holds(uint64_t(p) + 4); ++p) {
    if (window.byte(p) != 0xFF) continue;
    const uint32_t header = window.word(p);
    if (isMp3FrameHeader(header) && confirmed(window, start, p, header, audio_end)) return p;
  }
  return -1;
}

}  // namespace

bool isMp3FrameHeader(uint32_t header) {
  if ((header >> 21) != 0x7FF) return false;
  if (((header >> 19) & 3) == 1) return false;  // reserved version
  if (((header >> 17) & 3) == 0) return false;  // reserved layer
  const uint32_t bitrate_index = (header >> 12) & 0xF;
  if (bitrate_index == 0 || bitrate_index == 15) return false;
  if (((header >> 10) & 3) == 3) return false;  // reserved sampling index
  return (header & 3) != 2;                     // reserved emphasis
}

uint32_t Mp3Info::tableBitrate() const { return tableKbps(header); }

uint32_t Mp3Info::samplingRate() const { return samplingHz(header); }

uint32_t Mp3Info::frameBytesFactor() const { return bytesFactor(header); }

uint32_t Mp3Info::frameBytes() const { return headerFrameBytes(header); }

uint32_t Mp3Info::sideInfoBytes() const {
  const bool mono = channelMode() == 3;
  if (version() == 3) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

uint32_t Mp3Info::samplesPerFrame() const { return layer() == 1 ? 384 : frameBytesFactor() * 8; }

uint32_t Mp3Info::audioBytes() const {
  const uint64_t tags = uint64_t(audio_offset) + (has_id3 ? kId3Bytes : 0);
  return file_size > tags ? uint32_t(file_size - tags) : 0;
}

uint32_t Mp3Info::bitrate() const {
  const uint32_t rate = samplingRate();
  // A Xing header without a frame count (or with a count of 0) gives nothing to divide
  // the audio by: the first frame's table bitrate stands for the whole file, as it does
  // for an Info header, whose frames all have it.
  if (!xing || cbr_info || xing_frames <= 0 || rate == 0) return tableBitrate();
  const double kbps =
      double(rate) * (double(audioBytes()) / double(xing_frames)) / (1000.0 * frameBytesFactor());
  return kbps >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(kbps);
}

uint32_t Mp3Info::frameCount() const {
  if (xing && xing_frames >= 0) return uint32_t(std::min<int64_t>(xing_frames, UINT32_MAX));
  const uint32_t rate = samplingRate();
  const uint32_t kbps = tableBitrate();
  if (rate == 0 || kbps == 0) return 0;
  const double frame_bytes = double(kbps) * 1000.0 / rate * frameBytesFactor();
  return uint32_t(double(audioBytes()) / frame_bytes);
}

uint32_t Mp3Info::playingSeconds() const {
  const uint32_t rate = samplingRate();
  // The frame count gives the time exactly; the bitrate, truncated to whole kilobits,
  // would make a variable-bitrate file of minutes seconds longer than it plays.
  if (xing && xing_frames > 0 && rate != 0) {
    return uint32_t(std::min<uint64_t>(uint64_t(xing_frames) * samplesPerFrame() / rate, UINT32_MAX));
  }
  const uint32_t kbps = bitrate();
  if (kbps == 0) return 0;
  // In 64 bits: audio bytes * 8 pass 32 bits from 512 MiB on.
  return uint32_t((uint64_t(audioBytes()) * 8 / 1000) / kbps);
}

bool readMp3(u9_stream& file, Mp3Info& info) {
  info = Mp3Info{};
  info.file_size = file.size();
  const int64_t start = skipId3v2Tags(file, info.file_size);
  if (start < 0) return false;
  info.audio_offset = uint32_t(start);

  uint8_t tag[kId3Bytes];
  if (info.file_size >= kId3Bytes && readAt(file, info.file_size, info.file_size - kId3Bytes, tag, kId3Bytes) &&
      std::equal(tag, tag + 3, "TAG")) {
    readId3(tag, info);
  }
  const uint32_t audio_end = info.file_size - (info.has_id3 ? kId3Bytes : 0);

  ScanWindow window(file, info.audio_offset, std::min(info.file_size - info.audio_offset, kScanWindowBytes));
  const int64_t at = findFrame(window, info.audio_offset, audio_end);
  if (at < 0) return false;
  info.header_offset = info.audio_offset + uint32_t(at);
  info.header = window.word(uint64_t(at));

  const uint64_t xing_at = uint64_t(at) + 4 + info.sideInfoBytes();
  if (window.holds(xing_at + kXingBytes)) {
    const uint8_t* xing = window.data() + xing_at;
    info.cbr_info = std::equal(xing, xing + 4, "Info");
    if (info.cbr_info || std::equal(xing, xing + 4, "Xing")) {
      info.xing = true;
      info.xing_frames = (xing[7] & 1) ? int64_t(bigEndian32(xing + 8)) : -1;
    }
  }
  return true;
}
