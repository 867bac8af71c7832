/*
 * Checks readMp4PlayingTime against small files built here from ISO base media boxes. Helpers
 * build each box as a size, a four-letter type and its data, with an optional 64-bit size, and
 * build movie headers of versions 0 and 1. A table pairs each file with the milliseconds expected,
 * where -1 means no time, and each file is read through streamOf. A second test checks that a long
 * run of boxes on one level stops the walk before "moov".
 */
#include "media/mp4_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::text;

// The 32-bit size counts the 8 header bytes too, so an empty "free" box is 8 bytes long.
Bytes box(const char* type, const Bytes& data) { return join({be32(uint32_t(8 + data.size())), text(type), data}); }

// A box with a 64-bit size: size field 1, the type, then the size.
Bytes largeBox(const char* type, const Bytes& data) {
  // The 16 counts the 4-byte size field, the type and the 8-byte size.
  return join({be32(1), text(type), be64(16 + data.size()), data});
}

// "mvhd" of version 0 or 1 as writers make it: 100 or 112 bytes of data.
Bytes mvhd0(uint32_t time_scale, uint32_t duration) {
  // The fields are version and flags, creation and modification times, the time scale, the
  // duration, and then filler up to the length writers use.
  return box("mvhd", join({bytes({0, 0, 0, 0}), be32(0xD0000000), be32(0xD0000001), be32(time_scale), be32(duration),
                           fill(80, 0x01)}));
}
Bytes mvhd1(uint32_t time_scale, uint64_t duration) {
  return box("mvhd", join({bytes({1, 0, 0, 0}), be64(1), be64(2), be32(time_scale), be64(duration), fill(80, 0x01)}));
}

const Bytes kFtyp = box("ftyp", join({text("isom"), be32(0x200), text("isomiso2avc1mp41")}));
const Bytes kMdat = box("mdat", fill(500, 0x77));
const Bytes kTrak = box("trak", box("tkhd", fill(84)));

TEST(Mp4Reader, PlayingTimeFromTheMovieHeader) {
  // The size field of mdat sits right after ftyp. Raising it by 200 bytes makes mdat claim bytes
  // past the end of the file, and moov lies inside that claim.
  Bytes mdat_past_end = join({kFtyp, kMdat, box("moov", mvhd0(1000, 7000))});
  const Bytes longer = be32(uint32_t(kMdat.size() + 200));
  std::copy(longer.begin(), longer.end(), mdat_past_end.begin() + kFtyp.size());
  struct Row {
    const char* name;
    Bytes file;
    int64_t ms;  // -1: none
  };
  // Worked cases: 4503 ticks at 600 a second is 7.505 s, so 7505 ms. 90000 × 3725 + 45000 ticks at
  // 90 kHz is 3725.5 s, so 3725500 ms. 2^33 ticks at 1 a second needs more than 32 bits of
  // seconds, so no time. In "a child past its parent", moov claims 16 bytes but holds a 108-byte
  // mvhd.
  const std::vector<Row> rows = {
      {"moov before mdat", join({kFtyp, box("moov", join({mvhd0(1000, 7000), kTrak})), kMdat}), 7000},
      {"moov after mdat, as ffmpeg writes", join({kFtyp, box("free", {}), kMdat, box("moov", join({mvhd0(1000, 7000), kTrak, kTrak}))}),
       7000},
      {"QuickTime without ftyp, scale 600", join({box("wide", {}), kMdat, box("moov", mvhd0(600, 4503))}), 7505},
      {"version 1 at 90 kHz", join({kFtyp, box("moov", mvhd1(90000, uint64_t(90000) * 3725 + 45000))}), 3725500},
      {"mdat with a 64-bit size", join({kFtyp, largeBox("mdat", fill(300)), box("moov", mvhd0(1000, 7000))}), 7000},
      {"moov with size 0 runs to the end",
       join({kFtyp, kMdat, be32(0), text("moov"), mvhd0(1000, 7000), kTrak}), 7000},
      {"fragmented: the duration in mehd",
       join({kFtyp, box("moov", join({mvhd0(1000, 0), kTrak, box("mvex", join({box("trex", fill(24)),
                                                                                box("mehd", join({bytes({0, 0, 0, 0}), be32(9000)}))}))}))}),
       9000},
      {"fragmented: mehd of version 1",
       join({kFtyp, box("moov", join({mvhd0(1000, 0), box("mvex", box("mehd", join({bytes({1, 0, 0, 0}), be64(6500)})))}))}),
       6500},
      {"fragmented without mehd", join({kFtyp, box("moov", join({mvhd0(1000, 0), box("mvex", box("trex", fill(24)))}))}),
       -1},
      {"duration all ones", join({kFtyp, box("moov", mvhd0(1000, 0xFFFFFFFF))}), -1},
      {"version 1 duration all ones", join({kFtyp, box("moov", mvhd1(1000, ~uint64_t(0)))}), -1},
      {"time scale 0", join({kFtyp, box("moov", mvhd0(0, 7000))}), -1},
      {"past 32 bits of seconds", join({kFtyp, box("moov", mvhd1(1, uint64_t(1) << 33))}), -1},
      {"mvhd cut short", join({kFtyp, box("moov", box("mvhd", join({bytes({0, 0, 0, 0}), fill(12)})))}), -1},
      {"mvhd of version 2", join({kFtyp, box("moov", box("mvhd", join({bytes({2, 0, 0, 0}), fill(40)})))}), -1},
      {"a box past the end of the file", mdat_past_end, -1},
      {"a box smaller than its header", join({kFtyp, be32(4), text("free"), box("moov", mvhd0(1000, 7000))}), -1},
      {"a child past its parent",
       join({kFtyp, be32(8 + 8), text("moov"), mvhd0(1000, 7000)}), -1},
      {"no moov", join({kFtyp, kMdat}), -1},
      {"empty", {}, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto stream = streamOf(row.file);
    const auto time = readMp4PlayingTime(*stream);
    EXPECT_EQ(time.value_or(std::chrono::milliseconds(-1)).count(), row.ms);
  }
}

// A level of more than kMp4MaxBoxesPerLevel boxes before "moov" is not walked to its end.
TEST(Mp4Reader, BoxesWalkedPerLevelAreBounded) {
  // The file is `boxes` empty "free" boxes followed by moov. One box below the limit still reaches
  // moov; at the limit it is not reached.
  for (const int boxes : {kMp4MaxBoxesPerLevel - 1, kMp4MaxBoxesPerLevel}) {
    SCOPED_TRACE(boxes);
    Bytes file;
    for (int i = 0; i < boxes; ++i) {
      const Bytes free = box("free", {});
      file.insert(file.end(), free.begin(), free.end());
    }
    const Bytes moov = box("moov", mvhd0(1000, 7000));
    file.insert(file.end(), moov.begin(), moov.end());
    const auto stream = streamOf(file);
    EXPECT_EQ(readMp4PlayingTime(*stream).has_value(), boxes < kMp4MaxBoxesPerLevel);
  }
}

}  // namespace
