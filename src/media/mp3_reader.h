// Mp3Info: what the audio importer learns from an MP3 file: the ID3v2 tags at its start
// (stepped over by their own sizes), the first MPEG audio frame header in the 204,804 bytes
// after them that the next frame's header confirms, a Xing or Info header behind it, and an
// ID3v1 tag in the last 128 bytes; plus the values derived from them (bitrate, playing time).
//
// Frame header word (big-endian, bits from the most significant): sync 11, version 2,
// layer 2, protection 1, bitrate index 4, sampling index 2, padding 1, private 1,
// channel mode 2, mode extension 2, copyright and original 2, emphasis 2.
#pragma once

#include <cstdint>
#include <string>

#include "media/playing_time.h"  // playingTimeText, the text of playingSeconds()

class u9_stream;

// Last offset, counted from the end of the ID3v2 tags (Mp3Info::audio_offset), at which a
// frame header is looked for; the scan reads the 4 bytes there too.
constexpr uint32_t kMp3LastHeaderOffset = 204800;
// The longest frame any valid header describes: layer II of MPEG 2.5 at 160 kbit/s and
// 8000 Hz, padded. The scan reads this far past its last offset to find the next header.
constexpr uint32_t kMp3MaxFrameBytes = 2881;

struct Mp3Info {
  uint32_t header = 0;         // the first confirmed frame header
  uint32_t header_offset = 0;  // where it starts in the file
  uint32_t file_size = 0;      // bytes
  uint32_t audio_offset = 0;   // bytes of the ID3v2 tags at the start (0 when none)

  // A Xing header follows the first frame's side information; lame writes the same header
  // under the name "Info" into constant-bitrate files (cbr_info). The frame holding it is
  // not counted in xing_frames.
  bool xing = false;
  bool cbr_info = false;
  int64_t xing_frames = -1;  // its frame count; -1 when its flags say it carries none

  bool has_id3 = false;  // the last 128 bytes are an ID3v1 tag; the fields below are from it
  int id3_minor = 0;     // 0 for ID3v1.0, 1 for ID3v1.1
  std::string title;     // each at most 30 bytes, trailing spaces and NUL bytes removed,
  std::string artist;    // and cut at an inner NUL byte
  std::string album;
  std::string comment;  // 28 bytes in version 1.1, 30 in 1.0
  int year = 0;         // leading decimal digits of its four bytes, 0 when none
  int track = -1;       // 1..255 in version 1.1, -1 in 1.0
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
  uint32_t samplesPerFrame() const;
  // Bytes of the first frame, padding included (a layer I slot is 4 bytes); 0 when the
  // header is not valid.
  uint32_t frameBytes() const;

  // The bytes of MPEG audio: the file less its ID3v2 tags at the start and its ID3v1 tag at
  // the end. The Xing frame is among them, as in the byte count that lame writes there.
  uint32_t audioBytes() const;
  // Kilobits per second: from the audio bytes and the Xing frame count of a Xing header,
  // else the table bitrate (an Info header marks a constant bitrate). At most UINT32_MAX.
  uint32_t bitrate() const;
  // The Xing frame count, else the frames that the table bitrate gives the audio bytes.
  uint32_t frameCount() const;
  // With a Xing or Info frame count: frames * samples per frame / sampling rate. Else
  // ((audio bytes * 8) / 1000) / bitrate, truncated at each step; 0 when the bitrate is 0.
  uint32_t playingSeconds() const;
};

// Fills `info` from the file; false when no confirmed frame header starts at an offset up
// to audio_offset + kMp3LastHeaderOffset (or the file ends first), and when an ID3v2 tag's
// size reaches past the end of the file. A header is confirmed when a valid header of the
// same version, layer and sampling rate starts where its frame ends, or when its frame ends
// at or past the end of the audio (the last frame of the file).
// Reads only what it needs: 10 bytes per ID3v2 tag and 10 after them (a tag's body is
// seeked over, never read; a bounded number of tags in a row), the last 128 bytes, the scan
// in a few growing blocks of at most kMp3LastHeaderOffset + kMp3MaxFrameBytes + 4 bytes in
// all, then at most 12 bytes for the Xing header. Never raises: a short read is a missing
// part.
bool readMp3(u9_stream& file, Mp3Info& info);

// Whether a 32-bit word is a valid frame header: all sync bits set, and neither the
// reserved version, the reserved layer, the free or bad bitrate index, the reserved
// sampling index nor the reserved emphasis.
bool isMp3FrameHeader(uint32_t header);
