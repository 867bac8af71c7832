#include "media/mp3_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "u9min/file/stream.h"

namespace {

// Bytes of the scan window: a header may start at kMp3LastHeaderOffset.
constexpr uint32_t kScanBytes = kMp3LastHeaderOffset + 4;
// The scan's first read; most files have their first frame within it (after an ID3v2 tag
// of a few kilobytes at most). Each further read doubles the window.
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

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Exactly `count` bytes at `offset`, or false when the file does not hold them there.
bool readAt(u9_stream& file, uint32_t size, uint32_t offset, uint8_t* buffer, uint32_t count) {
  if (offset > size || size - offset < count) return false;
  if (file.seek(offset) != offset) return false;
  return read_up_to(file, buffer, count) == count;
}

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

// Offset of the first valid frame header, scanning offsets 0..kMp3LastHeaderOffset, or -1.
// `window` receives the bytes read from offset 0 on.
int64_t findFrame(u9_stream& file, uint32_t size, std::vector<uint8_t>& window) {
  const uint32_t limit = std::min(size, kScanBytes);
  window.clear();
  if (file.seek(0) != 0) return -1;
  uint32_t have = 0;
  uint32_t p = 0;
  uint32_t next_read = kFirstScanRead;
  while (true) {
    const uint32_t before = have;
    const uint32_t want = std::min(limit, have + next_read);
    window.resize(want);
    have += read_up_to(file, window.data() + have, want - have);
    window.resize(have);
    next_read *= 2;
    for (; p + 4 <= have && p <= kMp3LastHeaderOffset; ++p) {
      if (window[p] == 0xFF && isMp3FrameHeader(bigEndian32(&window[p]))) return p;
    }
    // Done when the scan passed its last offset, the window holds all it may, or a read
    // brought nothing (the end of the file, or a failed read).
    if (p > kMp3LastHeaderOffset || have >= limit || have == before) return -1;
  }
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

uint32_t Mp3Info::tableBitrate() const {
  if (!isMp3FrameHeader(header)) return 0;
  const uint32_t index = (header >> 12) & 0xF;
  return version() == 3 ? kMpeg1Bitrates[layer() - 1][index] : kMpeg2Bitrates[layer() - 1][index];
}

uint32_t Mp3Info::samplingRate() const {
  if (!isMp3FrameHeader(header)) return 0;
  return kSamplingRates[version()][(header >> 10) & 3];
}

uint32_t Mp3Info::frameBytesFactor() const {
  if (layer() == 1) return 12;
  return layer() == 3 && version() != 3 ? 72 : 144;
}

uint32_t Mp3Info::sideInfoBytes() const {
  const bool mono = channelMode() == 3;
  if (version() == 3) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

uint32_t Mp3Info::bitrate() const {
  const uint32_t rate = samplingRate();
  // A Xing header without a frame count (or with a count of 0) gives nothing to divide
  // the file by: the first frame's table bitrate stands for the whole file.
  if (!xing || xing_frames <= 0 || rate == 0) return tableBitrate();
  const double kbps = double(rate) * (double(file_size) / double(xing_frames)) / (1000.0 * frameBytesFactor());
  return kbps >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(kbps);
}

uint32_t Mp3Info::frameCount() const {
  if (xing && xing_frames >= 0) return uint32_t(std::min<int64_t>(xing_frames, UINT32_MAX));
  const uint32_t rate = samplingRate();
  const uint32_t kbps = tableBitrate();
  if (rate == 0 || kbps == 0) return 0;
  const double frame_bytes = double(kbps) * 1000.0 / rate * frameBytesFactor();
  return uint32_t(double(file_size) / frame_bytes);
}

uint32_t Mp3Info::playingSeconds() const {
  const uint32_t kbps = bitrate();
  if (kbps == 0) return 0;
  // In 64 bits: file_size * 8 passes 32 bits from 512 MiB on.
  return uint32_t((uint64_t(file_size) * 8 / 1000) / kbps);
}

bool readMp3(u9_stream& file, Mp3Info& info) {
  info = Mp3Info{};
  info.file_size = file.size();
  std::vector<uint8_t> window;
  const int64_t at = findFrame(file, info.file_size, window);
  if (at < 0) return false;
  info.header_offset = uint32_t(at);
  info.header = bigEndian32(&window[info.header_offset]);

  const uint64_t xing_at = uint64_t(info.header_offset) + 4 + info.sideInfoBytes();
  uint8_t xing[kXingBytes];
  bool have_xing = false;
  if (xing_at + kXingBytes <= window.size()) {
    std::copy_n(window.begin() + xing_at, kXingBytes, xing);
    have_xing = true;
  } else {
    have_xing = readAt(file, info.file_size, uint32_t(xing_at), xing, kXingBytes);
  }
  if (have_xing && std::equal(xing, xing + 4, "Xing")) {
    info.xing = true;
    info.xing_frames = (xing[7] & 1) ? int64_t(bigEndian32(xing + 8)) : -1;
  }

  uint8_t tag[kId3Bytes];
  if (info.file_size >= kId3Bytes && readAt(file, info.file_size, info.file_size - kId3Bytes, tag, kId3Bytes) &&
      std::equal(tag, tag + 3, "TAG")) {
    readId3(tag, info);
  }
  return true;
}

std::string playingTimeText(uint32_t seconds) {
  const uint32_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
  char text[32];
  if (h >= 1) {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%02u:%02u", m, s);
  }
  return text;
}
