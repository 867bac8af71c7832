// The playing time of a media file as the importers tag it: "length" as text and "bitrate"
// as the file's average in kilobits per second, and the arithmetic every container reader
// shares to turn its tick counts into a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// "%02d:%02d:%02d" (hours, minutes, seconds) from one hour up, else "%02d:%02d".
std::string playingTimeText(uint32_t seconds);

// `ticks` of which `ticks_per_second` make a second, truncated to milliseconds. None when
// ticks_per_second is 0 or the time passes 32 bits of seconds (no file plays that long:
// the count is damage).
std::optional<std::chrono::milliseconds> playingTime(uint64_t ticks, uint64_t ticks_per_second);

// A file's average bitrate in kilobits per second (bits per millisecond), truncated; 0 when
// the time is not positive.
uint32_t averageKbps(uint32_t file_bytes, std::chrono::milliseconds time);
