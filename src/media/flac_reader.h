// The playing time of a FLAC stream, from its STREAMINFO block: the stream's total samples
// over its sample rate.
//
// File layout read: ID3v2 tags that taggers may put in front (stepped over), "fLaC", then
// metadata blocks of a header byte (bit 7: last block, bits 0..6: type, 0 = STREAMINFO,
// which comes first) and a 24-bit big-endian length. STREAMINFO is 34 bytes; from its byte
// 10 on, big-endian bit fields: sample rate 20 bits, channels - 1 3 bits, bits per sample
// - 1 5 bits, total samples 36 bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class u9_stream;

constexpr uint32_t kFlacStreamInfoBytes = 34;

struct FlacStreamInfo {
  uint32_t sample_rate_hz = 0;
  uint64_t total_samples = 0;  // 0: the encoder did not know them (it wrote to a pipe)
};

// REQUIRES: `block` holds kFlacStreamInfoBytes bytes.
FlacStreamInfo parseFlacStreamInfo(const uint8_t* block);

// None when the file is no FLAC stream, its first block is no STREAMINFO of full size, or
// the block gives no sample rate or no total. Reads a few dozen bytes. Never raises.
std::optional<std::chrono::milliseconds> readFlacPlayingTime(u9_stream& file);
