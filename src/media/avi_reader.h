// AviInfo: what the AVI importer learns from an AVI (RIFF) file: the main header, the
// headers of its first video and first audio stream, and its playing time.
//
// File layout read: "RIFF", size (u32), "AVI ", then the header list "LIST", size n (u32
// LE, counting the list type), "hdrl", and n - 4 bytes of chunks. Each chunk is an id (4
// characters), a size (u32 LE) and its data; the walk steps over 8 + size bytes. "avih" is
// the 56-byte main header: microseconds per frame (0..3), total frames (16..19). Each "LIST"
// of type "strl" holds a stream's chunks, of which "strh" is the stream header: type (0..3,
// "vids" video, "auds" audio), handler (4..7), scale (20..23), rate (24..27), length
// (32..35) in units of scale / rate seconds, sample size (44..47). A "LIST" of type "odml"
// holds "dmlh", whose first u32 counts the frames of every RIFF part of a file past 1 GiB.
// After the header list come the "movi" list of stream chunks, named by the stream's
// number in two decimal digits ("00dc" video, "01wb" audio), and the "idx1" index of
// 16-byte entries (chunk id, flags, offset, size).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class u9_stream;

// The most bytes of header list read into memory. Real header lists hold a few kilobytes
// (an OpenDML super index adds a few more); a larger size field is damage, not a file.
constexpr uint32_t kAviMaxHeaderListBytes = 1024 * 1024;

// The most chunks the walk of a "movi" list reads when the file has no index: hours of
// video with its sound. A longer walk gives no playing time rather than a short one.
constexpr uint32_t kAviMaxWalkedChunks = 1 << 20;

struct AviStreamHeader {
  std::string handler;  // four characters, as stored
  uint32_t scale = 0;
  uint32_t rate = 0;         // rate / scale: units per second
  uint32_t length = 0;       // units: frames, or samples of sample_size bytes
  uint32_t sample_size = 0;  // bytes per unit; 0: each chunk is one unit (a frame)
  int number = 0;            // the stream's place in the header list, which names its chunks
};

struct AviInfo {
  bool has_main_header = false;
  uint8_t main_header[56] = {};
  // The header of the first video ("vids") and the first audio ("auds") stream.
  std::optional<AviStreamHeader> video;
  std::optional<AviStreamHeader> audio;
  uint32_t odml_frames = 0;  // from "dmlh"; 0 when the file has none
  // The playing time of the video stream (of the audio stream when there is no video):
  // its units from the stream header's length where that is set and the file can hold so
  // many chunks, else from the OpenDML or the main header's frame count, else counted in
  // the index or, without one, in the "movi" list; its unit from the stream header's
  // scale / rate, else (video) the main header's microseconds per frame. None when neither
  // gives a time.
  std::optional<std::chrono::milliseconds> playing_time;

  uint32_t microsPerFrame() const;
  uint32_t totalFrames() const;
};

// Fills `info` from the file; false when the file is not an AVI file or its header list is
// damaged: a short read, a mismatched id, a list size that is smaller than its type or
// larger than the file (less the 24 bytes before the list) or kAviMaxHeaderListBytes. A
// main header whose size is not 56 logs "AVI header not correct size!\n" and gives false. A
// chunk whose header or data runs past its list ends that list's walk; a count or size that
// the bytes after it cannot hold is not believed. Reads the index or walks the "movi" list
// only when no header gives the length, in blocks of bounded size. Never raises.
bool readAvi(u9_stream& file, AviInfo& info);

// The playing time that one stream header states (length * scale / rate seconds) as the
// "length" text. None when rate or scale is 0 (no unit, so no time) or the time does not
// fit 32 bits of seconds.
std::optional<std::string> aviLengthText(const AviStreamHeader& stream);
