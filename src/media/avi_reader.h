// AviInfo: what the AVI importer learns from the header list of an AVI (RIFF) file: the
// main header and the header of its first video stream.
//
// File layout read: "RIFF", size (u32, not used), "AVI ", then the header list "LIST",
// size n (u32 LE, counting the list type), "hdrl", and n - 4 bytes of chunks. Each chunk is
// an id (4 characters), a size (u32 LE) and its data; the walk steps over 8 + size bytes.
// "avih" is the 56-byte main header; each "LIST" of type "strl" holds a stream's chunks, of
// which "strh" is the stream header: type (0..3, "vids" for video), handler (4..7),
// scale (20..23), rate (24..27), length in frames (32..35).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class u9_stream;

// The most bytes of header list read into memory. Real header lists hold a few kilobytes
// (an OpenDML super index adds a few more); a larger size field is damage, not a file.
constexpr uint32_t kAviMaxHeaderListBytes = 1024 * 1024;

struct AviVideoHeader {
  std::string handler;  // four characters, as stored
  uint32_t scale = 0;
  uint32_t rate = 0;    // rate / scale: frames per second
  uint32_t length = 0;  // frames
};

struct AviInfo {
  bool has_main_header = false;
  uint8_t main_header[56] = {};
  // The header of the first video ("vids") stream, when the file has one.
  std::optional<AviVideoHeader> video;
};

// Fills `info` from the header list; false when the file is not an AVI file or its header
// list is damaged: a short read, a mismatched id, a list size that is smaller than its type
// or larger than the file (less the 24 bytes before the list) or kAviMaxHeaderListBytes.
// A main header whose size is not 56 logs "AVI header not correct size!\n" and gives false.
// A chunk whose header or data runs past its list ends that list's walk. Never raises.
bool readAvi(u9_stream& file, AviInfo& info);

// The playing time of a video stream as "%d:%2d" (hours, minutes; the minutes padded with a
// space), minutes being truncate(length / (rate / scale)) / 60. None when rate or scale is
// 0 (no frame rate, so no playing time) or the time does not fit 32 bits of seconds.
std::optional<std::string> aviLengthText(const AviVideoHeader& video);
