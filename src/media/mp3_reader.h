// Mp3Info: what the audio importer learns from an MP3 file: the first valid MPEG audio
// frame header in the first 204,804 bytes, a Xing header behind it, and an ID3v1 tag in
// the last 128 bytes; plus the values derived from them (bitrate, playing time).
//
// Frame header word (big-endian, bits from the most significant): sync 11, version 2,
// layer 2, protection 1, bitrate index 4, sampling index 2, padding 1, private 1,
// channel mode 2, mode extension 2, copyright and original 2, emphasis 2.
#pragma once

#include <cstdint>
#include <string>

class u9_stream;

// Last offset at which a frame header is looked for; the scan reads the 4 bytes there too.
constexpr uint32_t kMp3LastHeaderOffset = 204800;

struct Mp3Info {
  uint32_t header = 0;         // the first valid frame header
  uint32_t header_offset = 0;  // where it starts in the file
  uint32_t file_size = 0;      // bytes

  bool xing = false;         // a Xing header follows the first frame's side information
  int64_t xing_frames = -1;  // its frame count; -1 when its flags say it carries none

  bool has_id3 = false;  // the last 128 bytes are an ID3v1 tag; the fields below are from it
  int id3_minor = 0;     // 0 for ID3v1.0, 1 for ID3v1.1
  std::string title;     // each at most 30 bytes, trailing spaces and NUL bytes removed,
  std::string artist;    // and cut at an inner NUL byte
  std::string album;
  std::string comment;   // 28 bytes in version 1.1, 30 in 1.0
  int year = 0;          // leading decimal digits of its four bytes, 0 when none
  int track = -1;        // 1..255 in version 1.1, -1 in 1.0
  uint8_t genre = 0;

  // Header fields. version: 3 MPEG-1, 2 MPEG-2, 0 MPEG 2.5. layer: 1..3 (I..III).
  int version() const { return int(header >> 19) & 3; }
  int layer() const { return 4 - (int(header >> 17) & 3); }
  int channelMode() const { return int(header >> 6) & 3; }  // 3: mono
  // Kilobits per second from the standards' table by version, layer and bitrate index.
  uint32_t tableBitrate() const;
  // Hz from the standards' table; MPEG 2.5 has 11025, 12000 and 8000.
  uint32_t samplingRate() const;
  // Bytes per frame are samplesPerFrame / 8 * bitrate / samplingRate: 12 for layer I
  // (384 samples), 144 for layers II and III, except 72 for layer III of MPEG-2 and 2.5,
  // whose frames hold 576 samples.
  uint32_t frameBytesFactor() const;
  // Side information between the frame header and a Xing header, in bytes.
  uint32_t sideInfoBytes() const;

  // Kilobits per second: from the file size and the Xing frame count when there is one,
  // else the table bitrate. At most UINT32_MAX.
  uint32_t bitrate() const;
  // The Xing frame count, else the frames that the table bitrate gives the whole file.
  uint32_t frameCount() const;
  // ((file size * 8) / 1000) / bitrate, truncated at each step; 0 when the bitrate is 0.
  uint32_t playingSeconds() const;
};

// Fills `info` from the file; false when no valid frame header starts at an offset up to
// kMp3LastHeaderOffset (or the file ends first). Reads only what it needs: the scan reads
// in a few growing blocks and stops at the first valid header; then at most 12 bytes for
// the Xing header and the last 128 bytes. Never raises: a short read is a missing part.
bool readMp3(u9_stream& file, Mp3Info& info);

// Whether a 32-bit word is a valid frame header: all sync bits set, and neither the
// reserved version, the reserved layer, the free or bad bitrate index, the reserved
// sampling index nor the reserved emphasis.
bool isMp3FrameHeader(uint32_t header);

// "%02d:%02d:%02d" (hours, minutes, seconds) from one hour up, else "%02d:%02d".
std::string playingTimeText(uint32_t seconds);
