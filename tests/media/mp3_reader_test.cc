#include "media/mp3_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media_test_util.h"
#include "u9min/memory/memory_stream.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::text;

// Frame headers spelled out: FF FB 90 64 is MPEG-1 layer III, 128 kbit/s, 44100 Hz, joint
// stereo; FF FB 90 C4 the same in mono; FF F3 80 64 MPEG-2 layer III, 64 kbit/s, 22050 Hz;
// FF E3 48 64 MPEG 2.5 layer III, 32 kbit/s, 8000 Hz.
const Bytes kMpeg1L3_128 = bytes({0xFF, 0xFB, 0x90, 0x64});
const Bytes kMpeg1L3_128Mono = bytes({0xFF, 0xFB, 0x90, 0xC4});
const Bytes kMpeg2L3_64 = bytes({0xFF, 0xF3, 0x80, 0x64});
const Bytes kMpeg25L3_32 = bytes({0xFF, 0xE3, 0x48, 0x64});

// A file in memory that counts the bytes read from it.
class CountingStream : public u9_stream {
 public:
  explicit CountingStream(const Bytes& file) {
    if (!file.empty()) file_.write(file.data(), uint32_t(file.size()));
    file_.seek(0);
  }
  uint32_t read(void* buffer, uint32_t count) override {
    const uint32_t got = file_.read(buffer, count);
    bytes_read += got;
    return got;
  }
  uint32_t write(const void*, uint32_t) override { return 0; }
  uint32_t seek(uint32_t position) override { return file_.seek(position); }
  uint32_t size() override { return file_.size(); }
  uint32_t position() override { return file_.position(); }

  uint64_t bytes_read = 0;

 private:
  u9_memory_stream file_;
};

bool read(const Bytes& file, Mp3Info& info) {
  CountingStream stream(file);
  return readMp3(stream, info);
}

// An ID3v2 tag: "ID3", version 2.`major`.0, `flags`, the body's size in four 7-bit bytes,
// the body; and the footer ("3DI" and the same fields) when `flags` has bit 4.
Bytes id3v2(const Bytes& body, uint8_t flags = 0, uint8_t major = 3) {
  const size_t n = body.size();
  const Bytes size = bytes({int(n >> 21 & 0x7F), int(n >> 14 & 0x7F), int(n >> 7 & 0x7F), int(n & 0x7F)});
  const Bytes footer = (flags & 0x10) ? join({text("3DI"), bytes({major, 0, flags}), size}) : Bytes{};
  return join({text("ID3"), bytes({major, 0, flags}), size, body, footer});
}

// An ID3v1 tag of 128 bytes from its fields as stored.
Bytes id3(const std::string& title, const std::string& artist, const std::string& album, const std::string& year,
          const Bytes& comment_and_track, uint8_t genre, uint8_t pad = 0) {
  return join({text("TAG"), field(title, 30, pad), field(artist, 30, pad), field(album, 30, pad), field(year, 4, pad),
               comment_and_track, bytes({genre})});
}

// A file, and whether the reader finds a frame header in it and at which offset.
struct FindRow {
  const char* name;
  Bytes file;
  bool found;
  uint32_t offset;
};

void expectFinds(const std::vector<FindRow>& rows) {
  for (const FindRow& row : rows) {
    SCOPED_TRACE(row.name);
    Mp3Info info;
    EXPECT_EQ(read(row.file, info), row.found);
    if (row.found) {
      EXPECT_EQ(info.header_offset, row.offset);
    }
  }
}

TEST(Mp3Reader, FindsTheFirstValidHeaderUpToTheLastOffset) {
  const std::vector<FindRow> rows = {
      {"header at 0", join({kMpeg1L3_128, fill(100)}), true, 0},
      {"after garbage and false syncs",
       join({bytes({0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xE0}), fill(9), kMpeg1L3_128, fill(40)}), true, 15},
      {"reserved version 01 skipped", join({bytes({0xFF, 0xEB, 0x90, 0x64}), kMpeg1L3_128, fill(40)}), true, 4},
      {"reserved layer skipped", join({bytes({0xFF, 0xF9, 0x90, 0x64}), kMpeg1L3_128, fill(40)}), true, 4},
      {"free bitrate skipped", join({bytes({0xFF, 0xFB, 0x00, 0x64}), kMpeg1L3_128, fill(40)}), true, 4},
      {"bad bitrate skipped", join({bytes({0xFF, 0xFB, 0xF0, 0x64}), kMpeg1L3_128, fill(40)}), true, 4},
      {"reserved sampling skipped", join({bytes({0xFF, 0xFB, 0x9C, 0x64}), kMpeg1L3_128, fill(40)}), true, 4},
      {"reserved emphasis skipped", join({bytes({0xFF, 0xFB, 0x90, 0x66}), kMpeg1L3_128, fill(40)}), true, 4},
      {"header at 204800", join({fill(204800), kMpeg1L3_128}), true, 204800},
      {"header at 204801 is too late", join({fill(204801), kMpeg1L3_128, fill(40)}), false, 0},
      {"header cut by the end", join({fill(10), bytes({0xFF, 0xFB, 0x90})}), false, 0},
      {"sync-only garbage", fill(300000, 0xFF), false, 0},
      {"empty file", {}, false, 0},
  };
  expectFinds(rows);
}

TEST(Mp3Reader, TableBitratesAndSamplingRates) {
  // Frame bytes: 144 (layers II and III of MPEG-1, layer II of MPEG-2 and 2.5) or 72
  // (layer III of MPEG-2 and 2.5) * bitrate / sampling rate, or 4 * (12 * bitrate /
  // sampling rate) for layer I; one more byte (four in layer I) with the padding bit.
  struct Row {
    const char* name;
    Bytes header;
    uint32_t kbps;
    uint32_t hz;
    uint32_t frame_bytes;
  };
  const std::vector<Row> rows = {
      {"MPEG-1 layer III index 9", kMpeg1L3_128, 128, 44100, 417},
      {"MPEG-1 layer III index 9, padded", bytes({0xFF, 0xFB, 0x92, 0x64}), 128, 44100, 418},
      {"MPEG-1 layer III index 14, 32 kHz", bytes({0xFF, 0xFB, 0xE8, 0x00}), 320, 32000, 1440},
      {"MPEG-1 layer II index 14, 48 kHz", bytes({0xFF, 0xFD, 0xE4, 0x00}), 384, 48000, 1152},
      {"MPEG-1 layer I index 14", bytes({0xFF, 0xFF, 0xE0, 0x00}), 448, 44100, 484},
      {"MPEG-1 layer I index 14, padded", bytes({0xFF, 0xFF, 0xE2, 0x00}), 448, 44100, 488},
      {"MPEG-2 layer III index 8", kMpeg2L3_64, 64, 22050, 208},
      {"MPEG-2 layer II index 14, 24 kHz", bytes({0xFF, 0xF5, 0xE4, 0x00}), 160, 24000, 960},
      {"MPEG-2 layer I index 14, 16 kHz", bytes({0xFF, 0xF7, 0xE8, 0x00}), 256, 16000, 768},
      {"MPEG 2.5 layer III index 4, 8 kHz", kMpeg25L3_32, 32, 8000, 288},
      {"MPEG 2.5 layer III index 1, 11025 Hz", bytes({0xFF, 0xE3, 0x10, 0x00}), 8, 11025, 52},
      {"MPEG 2.5 layer III index 1, 12 kHz", bytes({0xFF, 0xE3, 0x14, 0x00}), 8, 12000, 48},
      {"MPEG 2.5 layer II index 14, 8 kHz, padded: the longest", bytes({0xFF, 0xE5, 0xEA, 0x00}), 160, 8000,
       2881},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mp3Info info;
    ASSERT_TRUE(read(frames(row.header, row.frame_bytes, 3 * row.frame_bytes), info));
    EXPECT_EQ(info.header_offset, 0u);
    EXPECT_EQ(info.tableBitrate(), row.kbps);
    EXPECT_EQ(info.samplingRate(), row.hz);
    EXPECT_EQ(info.frameBytes(), row.frame_bytes);
    EXPECT_EQ(info.bitrate(), row.kbps);  // no Xing header
  }
}

TEST(Mp3Reader, NoValidHeaderHasAFrameLongerThanTheScanReadsPastItsLastOffset) {
  uint32_t longest = 0;
  for (uint32_t fields = 0; fields < (1u << 11); ++fields) {
    // Version and layer (bits 17..20), bitrate and sampling index and padding (bits 9..15).
    const uint32_t header = 0xFFE00000u | (fields >> 7) << 17 | (fields & 0x7F) << 9;
    if (!isMp3FrameHeader(header)) continue;
    Mp3Info info;
    info.header = header;
    longest = std::max(longest, info.frameBytes());
  }
  EXPECT_EQ(longest, kMp3MaxFrameBytes);
}

TEST(Mp3Reader, AHeaderIsTakenOnlyWhereTheNextFrameFollowsIt) {
  const Bytes mpeg1_48k = bytes({0xFF, 0xFB, 0x94, 0x64});  // 128 kbit/s at 48 kHz: 384 bytes
  const Bytes layer2 = bytes({0xFF, 0xFD, 0x90, 0x64});     // MPEG-1 layer II, 160 kbit/s: 522 bytes
  const Bytes tag = id3("T", "", "", "", fill(30), 0);
  const std::vector<FindRow> rows = {
      {"a header whose frame ends in no header", join({kMpeg1L3_128, fill(10), frames(kMpeg1L3_128, 417, 3 * 417)}),
       true, 14},
      {"next header of another sampling rate", join({frames(kMpeg1L3_128, 417, 417), frames(mpeg1_48k, 384, 3 * 384)}),
       true, 417},
      {"next header of another layer", join({frames(kMpeg1L3_128, 417, 417), frames(layer2, 522, 3 * 522)}), true, 417},
      {"next header of another version", join({frames(kMpeg1L3_128, 417, 417), frames(kMpeg2L3_64, 208, 3 * 208)}),
       true, 417},
      {"a frame followed by bytes that are no header", join({kMpeg1L3_128, fill(413), text("junk"), fill(10)}), false,
       0},
      {"the last frame ends at the end of the file", join({fill(7), frames(kMpeg1L3_128, 417, 417)}), true, 7},
      {"the last frame ends at the ID3v1 tag", join({fill(7), frames(kMpeg1L3_128, 417, 417), tag}), true, 7},
  };
  expectFinds(rows);
}

TEST(Mp3Reader, Id3v2TagsAtTheStartAreSteppedOverByTheirSize) {
  // A tag's body may hold what looks like a stream of frames (an embedded picture, text in
  // UTF-16 with its FF FE mark): 160 kbit/s headers 522 bytes apart.
  const Bytes false_stream = frames(bytes({0xFF, 0xFB, 0xA0, 0x64}), 522, 2000);
  const Bytes audio = frames(kMpeg1L3_128, 417, 4 * 417);
  const Bytes huge_tag = id3v2(fill(1000000));
  struct Row {
    const char* name;
    Bytes file;
    bool found;
    uint32_t audio_offset;
    uint32_t header_offset;
  };
  const std::vector<Row> rows = {
      {"no tag", audio, true, 0, 0},
      {"ID3v2.3", join({id3v2(false_stream), audio}), true, 2010, 2010},
      {"ID3v2.4 with a footer", join({id3v2(false_stream, 0x10, 4), audio}), true, 2020, 2020},
      {"two tags in a row", join({id3v2(false_stream), id3v2(fill(30)), audio}), true, 2050, 2050},
      {"padding after the tag", join({id3v2(false_stream), fill(500), audio}), true, 2010, 2510},
      {"a tag larger than the scan window", join({id3v2(join({false_stream, fill(300000)})), audio}), true, 302010,
       302010},
      {"a tag whose size passes the end of the file", join({Bytes(huge_tag.begin(), huge_tag.begin() + 10), audio}),
       false, 0, 0},
      {"a size byte with its high bit set: no tag", join({text("ID3"), bytes({3, 0, 0, 0, 0, 0x81, 0}), audio}), true,
       0, 10},
      {"version 0xFF: no tag", join({text("ID3"), bytes({0xFF, 0, 0, 0, 0, 0, 0}), audio}), true, 0, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mp3Info info;
    ASSERT_EQ(read(row.file, info), row.found);
    if (!row.found) continue;
    EXPECT_EQ(info.audio_offset, row.audio_offset);
    EXPECT_EQ(info.header_offset, row.header_offset);
    EXPECT_EQ(info.tableBitrate(), 128u);
  }
}

TEST(Mp3Reader, ReadsAreBounded) {
  const Bytes audio = frames(kMpeg1L3_128, 417, 4 * 417);
  struct Row {
    const char* name;
    Bytes file;
    bool found;
    uint64_t most_bytes_read;
  };
  const std::vector<Row> rows = {
      // Two tag headers probed (the tag's and the audio's first 10 bytes), the last 128
      // bytes, and the audio.
      {"a tag of 1,000,000 bytes is seeked over", join({id3v2(fill(1000000)), audio}), true, 10 + 10 + 128 + 4 * 417},
      // One tag header probed, the last 128 bytes, and the scan: 204,804 bytes and the
      // longest frame past them (2881 bytes).
      {"2,000,000 bytes without a frame", fill(2000000), false, 10 + 128 + 204804 + 2881},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingStream stream(row.file);
    Mp3Info info;
    EXPECT_EQ(readMp3(stream, info), row.found);
    EXPECT_LE(stream.bytes_read, row.most_bytes_read);
  }
}

TEST(Mp3Reader, XingHeaderBehindTheSideInformation) {
  const Bytes count_flag = bytes({0, 0, 0, 0x01});
  const Bytes no_flags = bytes({0, 0, 0, 0x0E});
  struct Row {
    const char* name;
    Bytes file;
    bool xing;
    int64_t frames;
    bool cbr_info = false;
  };
  const std::vector<Row> rows = {
      {"MPEG-1 stereo: 32 bytes", join({kMpeg1L3_128, fill(32), text("Xing"), count_flag, bytes({0, 0, 1, 0x80})}),
       true, 384},
      {"MPEG-1 mono: 17 bytes", join({kMpeg1L3_128Mono, fill(17), text("Xing"), count_flag, bytes({0, 0, 0, 9})}),
       true, 9},
      {"MPEG-2 stereo: 17 bytes", join({kMpeg2L3_64, fill(17), text("Xing"), count_flag, bytes({1, 2, 3, 4})}), true,
       0x01020304},
      {"MPEG-2 mono: 9 bytes",
       join({bytes({0xFF, 0xF3, 0x80, 0xC4}), fill(9), text("Xing"), count_flag, bytes({0, 0, 0, 5})}), true, 5},
      {"count flag clear", join({kMpeg1L3_128, fill(32), text("Xing"), no_flags, bytes({0, 0, 1, 0x80})}), true, -1},
      {"count above 2^31", join({kMpeg1L3_128, fill(32), text("Xing"), count_flag, bytes({0xFF, 0, 0, 0})}), true,
       0xFF000000ll},
      {"Info: the same header in a constant-bitrate file",
       join({kMpeg1L3_128, fill(32), text("Info"), count_flag, bytes({0, 0, 1, 0x80})}), true, 384, true},
      {"Info without a count", join({kMpeg1L3_128, fill(32), text("Info"), no_flags, fill(4)}), true, -1, true},
      {"Xing at the wrong place", join({kMpeg1L3_128, fill(17), text("Xing"), count_flag, fill(20)}), false, -1},
      {"Xing cut by the end", join({kMpeg1L3_128, fill(32), text("Xing"), count_flag, bytes({0, 0})}), false, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mp3Info info;
    ASSERT_TRUE(read(row.file, info));
    EXPECT_EQ(info.xing, row.xing);
    EXPECT_EQ(info.xing_frames, row.frames);
    EXPECT_EQ(info.cbr_info, row.cbr_info);
  }
}

TEST(Mp3Reader, Id3v1Fields) {
  const Bytes frame = join({kMpeg1L3_128, fill(400)});
  // Version 1.1: byte 125 is 0 and byte 126 (the track) is not.
  const Bytes v11 = id3("Padded   ", "Someone", "An Album", "1999", join({field("note", 28), bytes({0, 7})}), 17);
  // Version 1.0: a 30-byte comment, space padded, whose byte 29 is not 0.
  const Bytes v10 = id3("Title", "", "Alb", "19x9", field("a comment of thirty bytes!!!xy", 30, ' '), 255, ' ');
  // Byte 125 is 0 but byte 126 is 0 too: version 1.0 with a NUL-padded comment.
  const Bytes zero_track = id3("T", "A", "B", "  12", field("", 30), 0);

  Mp3Info info;
  ASSERT_TRUE(read(join({frame, v11}), info));
  EXPECT_TRUE(info.has_id3);
  EXPECT_EQ(info.id3_minor, 1);
  EXPECT_EQ(info.title, "Padded");
  EXPECT_EQ(info.artist, "Someone");
  EXPECT_EQ(info.album, "An Album");
  EXPECT_EQ(info.comment, "note");
  EXPECT_EQ(info.year, 1999);
  EXPECT_EQ(info.track, 7);
  EXPECT_EQ(info.genre, 17);

  ASSERT_TRUE(read(join({frame, v10}), info));
  EXPECT_EQ(info.id3_minor, 0);
  EXPECT_EQ(info.title, "Title");
  EXPECT_EQ(info.artist, "");
  EXPECT_EQ(info.album, "Alb");
  EXPECT_EQ(info.comment, "a comment of thirty bytes!!!xy");
  EXPECT_EQ(info.year, 19);
  EXPECT_EQ(info.track, -1);
  EXPECT_EQ(info.genre, 255);

  ASSERT_TRUE(read(join({frame, zero_track}), info));
  EXPECT_EQ(info.id3_minor, 0);
  EXPECT_EQ(info.track, -1);
  EXPECT_EQ(info.year, 12);

  // A title of NULs and spaces mixed: cut at the first NUL, then spaces trimmed.
  ASSERT_TRUE(read(join({frame, id3("ab  ", "", "", "", fill(30), 0)}), info));
  EXPECT_EQ(info.title, "ab");
}

TEST(Mp3Reader, NoTagWhereTheLast128BytesAreNotOne) {
  Mp3Info info;
  // "TAG" near the end, but the file is shorter than 128 bytes.
  ASSERT_TRUE(read(join({kMpeg1L3_128, text("TAG"), fill(60, 'x')}), info));
  EXPECT_FALSE(info.has_id3);
  // "TAG" 129 bytes from the end.
  ASSERT_TRUE(read(join({kMpeg1L3_128, text("TAG"), fill(126, 'x')}), info));
  EXPECT_FALSE(info.has_id3);
  // Exactly 128 bytes of "TAG..." holding the frame header itself: a tag.
  ASSERT_TRUE(read(join({text("TAG"), kMpeg1L3_128, fill(121, 'y')}), info));
  EXPECT_TRUE(info.has_id3);
}

TEST(Mp3Reader, DerivedValues) {
  struct Row {
    const char* name;
    Bytes header;
    uint32_t file_size;
    bool xing;
    int64_t xing_frames;
    uint32_t bitrate;
    uint32_t seconds;
    uint32_t frames;
    bool cbr_info = false;
    uint32_t audio_offset = 0;  // bytes of ID3v2 tags in front
    bool has_id3 = false;       // an ID3v1 tag of 128 bytes at the end
  };
  const std::vector<Row> rows = {
      // 6,000,000 * 8 / 1000 = 48000; / 128 = 375 s. Frames: 6e6 / (128000 / 44100 * 144).
      {"CBR 128 of 6,000,000 bytes", kMpeg1L3_128, 6000000, false, -1, 128, 375, 14355},
      // 44100 * (43659 / 384) / 144000 = 34.8...; 349 / 34 = 10 s.
      {"MPEG-1 Xing", kMpeg1L3_128, 43659, true, 384, 34, 10, 384},
      // Layer III of MPEG-2 has 576 samples a frame: 22050 * (15030 / 385) / 72000 = 11.9...
      {"MPEG-2 Xing", kMpeg2L3_64, 15030, true, 385, 11, 10, 385},
      {"Xing without a count: table", kMpeg1L3_128, 6000000, true, -1, 128, 375, 14355},
      {"Xing count 0: table, no division", kMpeg1L3_128, 6000000, true, 0, 128, 375, 0},
      // 600 MB: file_size * 8 passes 32 bits; 4,800,000 / 128 = 37500 s.
      {"past 512 MiB", kMpeg1L3_128, 600000000, false, -1, 128, 37500, 1435546},
      // One layer I frame for 4 GB at 48 kHz would be 1.6e10 kbit/s: held at the 32-bit ceiling.
      {"absurd Xing count 1", bytes({0xFF, 0xFF, 0x94, 0x64}), 4000000000u, true, 1, UINT32_MAX, 0, 1},
      // The time from the frames: 11486 * 1152 / 44100 = 300.04 s, where the bytes at a
      // truncated 105 kbit/s would give 3,972,381 * 8 / 1000 / 105 = 302 s.
      {"Xing of five minutes: the time from the frames", kMpeg1L3_128, 3972381, true, 11486, 105, 300, 11486},
      // 44100 * (3,972,381 / 11486) / 144000 = 105.9; the whole file would give 132.
      {"Xing behind a large ID3v2 tag and before an ID3v1 tag: the audio bytes", kMpeg1L3_128,
       1000000 + 3972381 + 128, true, 11486, 105, 300, 11486, false, 1000000, true},
      // One second at 320 kbit/s: 38 frames of 1044 bytes and the Info frame. The bytes per
      // counted frame would give 328 kbit/s.
      {"Info: the table bitrate", bytes({0xFF, 0xFB, 0xE0, 0x64}), 39 * 1044, true, 38, 320, 0, 38, true},
      {"Info without a count: table, time from the bytes", kMpeg1L3_128, 6000000, true, -1, 128, 375, 14355, true},
      // 6,000,000 audio bytes after the tag: 375 s and 14355 frames, as without the tag.
      {"no Xing, an ID3v2 tag of 200,000 bytes in front", kMpeg1L3_128, 6200000, false, -1, 128, 375, 14355, false,
       200000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Mp3Info info;
    ASSERT_TRUE(read(join({row.header, fill(40)}), info));
    info.file_size = row.file_size;
    info.xing = row.xing;
    info.xing_frames = row.xing_frames;
    info.cbr_info = row.cbr_info;
    info.audio_offset = row.audio_offset;
    info.has_id3 = row.has_id3;
    EXPECT_EQ(info.bitrate(), row.bitrate);
    EXPECT_EQ(info.playingSeconds(), row.seconds);
    EXPECT_EQ(info.frameCount(), row.frames);
  }
}

TEST(Mp3Reader, PlayingTimeText) {
  struct Row {
    uint32_t seconds;
    const char* text;
  };
  for (const Row& row : std::vector<Row>{{0, "00:00"},
                                         {59, "00:59"},
                                         {375, "06:15"},
                                         {3599, "59:59"},
                                         {3600, "01:00:00"},
                                         {3725, "01:02:05"},
                                         {360000, "100:00:00"}}) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(playingTimeText(row.seconds), row.text);
  }
}

}  // namespace
