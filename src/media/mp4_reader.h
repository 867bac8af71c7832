// The playing time of an ISO base media file (MP4, M4A, M4V, 3GP) or a QuickTime movie,
// from its movie header.
//
// Box layout: size (u32 BE, counting the header; 1: a u64 BE size follows the type; 0: the
// box runs to the end of the file), type (4 characters), data. The top level holds "moov"
// (before or after the media data "mdat"), whose child "mvhd" is version (1 byte), flags
// (3), then for version 0 creation and modification time (u32 each), time scale (u32,
// units per second) and duration (u32), for version 1 the times and the duration as u64.
// A fragmented file leaves that duration 0 and states it in "moov"/"mvex"/"mehd": version,
// flags, and the duration as u32 (version 0) or u64 (version 1).
#pragma once

#include <chrono>
#include <optional>

class u9_stream;

// The most boxes a walk of one level reads before it gives up.
constexpr int kMp4MaxBoxesPerLevel = 1024;

// None when the file has no "moov" whose "mvhd" (or "mehd") states a duration and a time
// scale, or a box on the way runs past its parent or the file. Reads the headers of the
// boxes it steps over and a few dozen bytes of the movie header. Never raises.
std::optional<std::chrono::milliseconds> readMp4PlayingTime(u9_stream& file);
