/*
 * Tests readMatroskaPlayingTime, which checks for the EBML header and then walks the Segment's
 * children until the first Cluster, looking for Info's Duration scaled by its TimestampScale.
 * Files are built in memory from element() and openElement(), with IDs given as the bytes written.
 * Each row expects a time in milliseconds, or -1 where the reader returns none: bad floats, zero
 * scale, sizes that overrun their parent, or Info beyond kMatroskaMaxInfoBytes.
 */
#include "media/matroska_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "media_test_util.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::text;

// An element: its ID's bytes as written, a size of one byte up to 126, else of eight
// bytes (0x01 and seven), then the data.
Bytes element(const Bytes& id, const Bytes& data) {
  const uint64_t n = data.size();
  const Bytes eight = be64(n);
  // 127 would be 0xFF, whose value bits are all set, the unknown-size marker, so the one-byte form
  // stops at 126. For n = 200 the size is 01 followed by 00 00 00 00 00 00 C8.
  const Bytes size = n < 127 ? bytes({int(0x80 | n)}) : join({bytes({1}), Bytes(eight.begin() + 1, eight.end())});
  return join({id, size, data});
}

// An element whose size is unknown: all value bits of an eight-byte size set.
Bytes openElement(const Bytes& id, const Bytes& data) {
  // Without a known size, the Segment's end is the file's end, and the reader must stop at the
  // Cluster instead.
  return join({id, bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), data});
}

// IDs include their length-marker bits: four bytes for the top-level elements and fewer for
// children such as Void, TimestampScale and Duration.
const Bytes kEbml = bytes({0x1A, 0x45, 0xDF, 0xA3});
const Bytes kSegment = bytes({0x18, 0x53, 0x80, 0x67});
const Bytes kSeekHead = bytes({0x11, 0x4D, 0x9B, 0x74});
const Bytes kInfo = bytes({0x15, 0x49, 0xA9, 0x66});
const Bytes kTracks = bytes({0x16, 0x54, 0xAE, 0x6B});
const Bytes kCluster = bytes({0x1F, 0x43, 0xB6, 0x75});
const Bytes kVoid = bytes({0xEC});
const Bytes kTimestampScale = bytes({0x2A, 0xD7, 0xB1});
const Bytes kDuration = bytes({0x44, 0x89});
const Bytes kMuxingApp = bytes({0x4D, 0x80});

const Bytes kHeader = element(kEbml, join({element(bytes({0x42, 0x82}), text("webm")),
                                           element(bytes({0x42, 0x87}), bytes({4}))}));

// Duration is an IEEE float stored big-endian, as 8 bytes here and 4 bytes in duration32.
Bytes duration64(double units) { return element(kDuration, be64(std::bit_cast<uint64_t>(units))); }
Bytes duration32(float units) { return element(kDuration, be32(std::bit_cast<uint32_t>(units))); }
// 0x0F4240 is 1,000,000 ns, so each duration unit is one millisecond.
const Bytes kMillisecondScale = element(kTimestampScale, bytes({0x0F, 0x42, 0x40}));

// A file of the header and a Segment of `children` with a cluster after them.
Bytes mkv(const Bytes& children) {
  // The trailing Cluster is where the reader stops, so every Info must come before it.
  return join({kHeader, element(kSegment, join({children, element(kCluster, fill(200, 0x42))}))});
}

TEST(MatroskaReader, PlayingTimeFromTheSegmentInfo) {
  const Bytes seek_head = element(kSeekHead, fill(40, 0x53));
  struct Row {
    const char* name;
    Bytes file;
    int64_t ms;  // -1: none
  };
  // Microsecond scale: 3,725,500,000 * 1000 ns = 3725.5 s = 3,725,500 ms. In "an element past its
  // parent", 0x81 + 40 is the one-byte size 41, but only 11 bytes remain in the Segment. In "a
  // child of info past info", Duration claims 8 bytes where Info holds 4. The Void of
  // kMatroskaMaxInfoBytes pushes Info past the bound even though Duration comes first. A leading
  // 0x08 marks a five-byte ID.
  const std::vector<Row> rows = {
      {"as ffmpeg writes: seek head, void, info with an 8-byte duration",
       mkv(join({seek_head, element(kVoid, fill(60)),
                 element(kInfo, join({kMillisecondScale, element(kMuxingApp, text("Lavf59.27.100")), duration64(7008)})),
                 element(kTracks, fill(30))})),
       7008},
      {"4-byte duration, the scale left to its default", mkv(element(kInfo, duration32(7000))), 7000},
      {"scale of a microsecond", mkv(element(kInfo, join({element(kTimestampScale, be32(1000)), duration64(3725500000.0)}))),
       3725500},
      {"a segment of unknown size",
       join({kHeader, openElement(kSegment, join({element(kInfo, duration64(5000)), element(kCluster, fill(9))}))}), 5000},
      {"a void before the segment", join({kHeader, element(kVoid, fill(5)), element(kSegment, element(kInfo, duration64(2000)))}),
       2000},
      {"no duration (written through a pipe)", mkv(element(kInfo, kMillisecondScale)), -1},
      {"the cluster before info", join({kHeader, element(kSegment, join({element(kCluster, fill(9)),
                                                                         element(kInfo, duration64(7000))}))}),
       -1},
      {"a negative duration", mkv(element(kInfo, duration64(-7000))), -1},
      {"a duration that is not a number", mkv(element(kInfo, duration64(std::numeric_limits<double>::quiet_NaN()))), -1},
      {"an infinite duration", mkv(element(kInfo, duration64(std::numeric_limits<double>::infinity()))), -1},
      {"past 32 bits of seconds", mkv(element(kInfo, duration64(1e30))), -1},
      {"a duration of 3 bytes", mkv(element(kInfo, element(kDuration, bytes({1, 2, 3})))), -1},
      {"scale 0", mkv(element(kInfo, join({element(kTimestampScale, bytes({0})), duration64(7000)}))), -1},
      {"an info larger than the bound",
       mkv(element(kInfo, join({duration64(7000), element(kVoid, fill(kMatroskaMaxInfoBytes))}))), -1},
      {"an element past its parent",
       join({kHeader, element(kSegment, join({kInfo, bytes({0x81 + 40}), duration64(7000)}))}), -1},
      {"a child of info past info", mkv(element(kInfo, join({kDuration, bytes({0x88}), fill(4)}))), -1},
      {"an ID of five bytes", join({kHeader, element(kSegment, join({bytes({0x08, 1, 2, 3, 4, 0x80})}))}), -1},
      {"no EBML header", element(kSegment, element(kInfo, duration64(7000))), -1},
      {"empty", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto stream = streamOf(row.file);
    const auto time = readMatroskaPlayingTime(*stream);
    // A missing time is mapped to -1 to match the rows.
    EXPECT_EQ(time.value_or(std::chrono::milliseconds(-1)).count(), row.ms);
  }
}

}  // namespace
