// The playing time of a Matroska or WebM file, from the Duration of its segment's Info.
//
// EBML elements: an ID (1..4 bytes, the length in the count of leading zero bits of its
// first byte, the marker bit kept), a size (1..8 bytes, the same length rule, the marker
// bit removed; all value bits set: unknown, the element runs to the end of its parent) and
// the data. The file holds the EBML header (ID 1A45DFA3), then a Segment (18538067) whose
// children include Info (1549A966) before the first Cluster (1F43B675). Info holds
// TimestampScale (2AD7B1, unsigned, nanoseconds per unit, 1000000 when absent) and
// Duration (4489, a 4- or 8-byte big-endian IEEE float of units).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class u9_stream;

// The most elements a walk of one level reads, and the largest Info read into memory (its
// children are a few short texts and numbers).
constexpr int kMatroskaMaxElementsPerLevel = 1024;
constexpr uint32_t kMatroskaMaxInfoBytes = 64 * 1024;

// None when the file does not begin with an EBML header and a Segment, the Segment has no
// Info of known size before its first Cluster, or the Info has no positive finite Duration
// (a file written through a pipe leaves it out). Never raises.
std::optional<std::chrono::milliseconds> readMatroskaPlayingTime(u9_stream& file);
