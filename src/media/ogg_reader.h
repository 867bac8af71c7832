// The playing time of an Ogg file: the granule position of the last page of its first
// logical stream, less the stream's pre-skip, over the stream's granule rate.
//
// Page layout: "OggS", version 0 (byte 4), header type (5; bit 1 begins a stream), granule
// position (6..13, i64 LE; -1 on a page where no packet ends), serial number (14..17),
// page number (18..21), CRC-32 (22..25; polynomial 0x04C11DB7, over the page with this
// field zeroed), segment count (26), then that many lacing values and the data they sum to.
// A page holds at most 27 + 255 + 255 * 255 bytes.
//
// The first packet names the codec: "OpusHead" (granules at 48 kHz, pre-skip u16 LE at
// byte 10), "\x01vorbis" (sample rate u32 LE at 12), "\x7FFLAC" (a FLAC STREAMINFO from
// byte 17) or "Speex   " (sample rate u32 LE at 36). Other codecs give no time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class u9_stream;

// Bytes at the end of the file searched for the last page: a page of the largest size and
// room for what a tagger may append.
constexpr uint32_t kOggTailBytes = 128 * 1024;

// None when the file does not begin with a page that begins a stream of a known codec, or
// no page of that stream with a granule position and a matching CRC lies in the last
// kOggTailBytes (a chained file whose last stream is another one). Reads the first page and
// the tail, checking a bounded number of pages' CRCs. Never raises.
std::optional<std::chrono::milliseconds> readOggPlayingTime(u9_stream& file);
