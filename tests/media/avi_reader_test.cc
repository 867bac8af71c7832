#include "media/avi_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.h"
#include "support/log_capture.h"
#include "u9min/memory/memory_stream.h"

namespace {

using support::Bytes;
using support::join;
using support::le32;
using support::text;

Bytes chunk(const char* id, const Bytes& data) { return join({text(id), le32(uint32_t(data.size())), data}); }
Bytes list(const char* type, const Bytes& chunks) { return chunk("LIST", join({text(type), chunks})); }

// A stream header: type, handler, then scale at 20, rate at 24, length at 32 and the
// sample size at 44, in the 56 bytes real files carry.
Bytes strh(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length, size_t size = 56,
           uint32_t sample_size = 0) {
  Bytes data = join({text(type), text(handler), fill(12), le32(scale), le32(rate), fill(4), le32(length), fill(8),
                     le32(sample_size)});
  data.resize(size);
  return chunk("strh", data);
}

// "RIFF" size "AVI " and the header list of `chunks`; `tail` follows the list.
Bytes avi(const Bytes& chunks, const Bytes& tail = fill(64)) {
  const Bytes header_list = list("hdrl", chunks);
  return join({text("RIFF"), le32(uint32_t(4 + header_list.size() + tail.size())), text("AVI "), header_list, tail});
}

const Bytes kMainHeader = chunk("avih", fill(56, 0x11));

// A main header with its microseconds per frame at 0 and its total frames at 16.
Bytes avih(uint32_t micros_per_frame, uint32_t total_frames) {
  return chunk("avih", join({le32(micros_per_frame), fill(12), le32(total_frames), fill(36)}));
}

// A stream chunk as the "movi" list holds it: padded to an even size.
Bytes movieChunk(const char* id, size_t bytes) {
  Bytes out = chunk(id, fill(bytes, 0x5A));
  if (bytes % 2 == 1) out.push_back(0);
  return out;
}

// An "idx1" entry: chunk id, flags, offset, size.
Bytes indexEntry(const char* id, uint32_t bytes) { return join({text(id), le32(0x10), le32(0), le32(bytes)}); }

// What ffmpeg leaves in the length of a stream header when it writes to a pipe.
constexpr uint32_t kPipePlaceholder = 0x40000000;

bool read(const Bytes& file, AviInfo& info) {
  u9_memory_stream stream;
  if (!file.empty()) stream.write(file.data(), uint32_t(file.size()));
  stream.seek(0);
  return readAvi(stream, info);
}

TEST(AviReader, ReadsTheFirstVideoStreamHeader) {
  const Bytes file = avi(join({
      kMainHeader,
      list("strl", join({strh("auds", "\1\0\0\0", 1, 44100, 999), chunk("strf", fill(18))})),
      chunk("JUNK", fill(30)),
      list("strl", join({strh("vids", "XVID", 1, 25, 135000), chunk("strf", fill(40)), chunk("strn", text("vid\0"))})),
      list("strl", join({strh("vids", "H264", 1001, 30000, 10)})),
  }));
  AviInfo info;
  ASSERT_TRUE(read(file, info));
  EXPECT_TRUE(info.has_main_header);
  EXPECT_EQ(info.main_header[0], 0x11);
  ASSERT_TRUE(info.video.has_value());
  EXPECT_EQ(info.video->handler, "XVID");
  EXPECT_EQ(info.video->scale, 1u);
  EXPECT_EQ(info.video->rate, 25u);
  EXPECT_EQ(info.video->length, 135000u);
}

TEST(AviReader, DamagedOrForeignFiles) {
  const Bytes video = list("strl", strh("vids", "DIVX", 1, 25, 100));
  const Bytes good = avi(join({kMainHeader, video}));
  Bytes huge_list = good;
  huge_list[16] = 0xF0, huge_list[17] = 0xFF, huge_list[18] = 0xFF, huge_list[19] = 0x7F;
  Bytes list_past_end = good;  // a list 1 byte longer than the file holds
  const uint32_t room = uint32_t(good.size() - 24 + 4 + 1);
  std::copy_n(le32(room).begin(), 4, list_past_end.begin() + 16);
  Bytes list_too_small = good;
  std::copy_n(le32(3).begin(), 4, list_too_small.begin() + 16);
  struct Row {
    const char* name;
    Bytes file;
    bool ok;
    bool video;
  };
  const std::vector<Row> rows = {
      {"well formed", good, true, true},
      {"truncated inside the header list", Bytes(good.begin(), good.begin() + 60), false, false},
      {"truncated in the preamble", Bytes(good.begin(), good.begin() + 20), false, false},
      {"empty", {}, false, false},
      {"not RIFF", join({text("RIFX"), Bytes(good.begin() + 4, good.end())}), false, false},
      {"not AVI", join({Bytes(good.begin(), good.begin() + 8), text("WAVE"), Bytes(good.begin() + 12, good.end())}),
       false, false},
      {"first list not hdrl", join({Bytes(good.begin(), good.begin() + 20), text("movi"), Bytes(good.begin() + 24, good.end())}),
       false, false},
      {"list size near 2 GiB", huge_list, false, false},
      {"list size past the end", list_past_end, false, false},
      {"list size below its type", list_too_small, false, false},
      {"chunk size overflowing", avi(join({kMainHeader, chunk("JUNK", {}), text("strl"), le32(0xFFFFFFF8u), video})),
       true, false},
      {"strl size past its list", avi(join({kMainHeader, text("LIST"), le32(0x7FFFFFFF), text("strl"), strh("vids", "DIVX", 1, 25, 1)})),
       true, false},
      {"stream header too short for its fields", avi(join({kMainHeader, list("strl", strh("vids", "DIVX", 1, 25, 9, 35))})),
       true, false},
      {"no streams", avi(kMainHeader), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AviInfo info;
    EXPECT_EQ(read(row.file, info), row.ok);
    EXPECT_EQ(info.video.has_value(), row.video);
  }
}

TEST(AviReader, MainHeaderOfWrongSizeIsReported) {
  support::LogCapture log;
  AviInfo info;
  EXPECT_FALSE(read(avi(join({chunk("avih", fill(52)), list("strl", strh("vids", "DIVX", 1, 25, 100))})), info));
  EXPECT_EQ(log.count("AVI header not correct size!\n"), 1u);
}

// Where the playing time comes from: the stream header where it is set, else the frame
// counts of the headers, else the index, else the "movi" list itself.
TEST(AviReader, PlayingTimeFromHeadersIndexOrChunks) {
  const Bytes video25 = list("strl", strh("vids", "FMP4", 1, 25, 0));
  const Bytes audio = list("strl", strh("auds", "mp3 ", 32, 1225, 0));
  // Three frames among sound chunks of odd sizes, a palette change that is no frame, a
  // "rec " list grouping two chunks, and junk.
  const Bytes movi = list("movi", join({movieChunk("00dc", 5), movieChunk("01wb", 3), movieChunk("00pc", 4),
                                        list("rec ", join({movieChunk("00dc", 4), movieChunk("01wb", 1)})),
                                        movieChunk("JUNK", 2), movieChunk("00dc", 0)}));
  const Bytes index = chunk("idx1", join({indexEntry("00dc", 5), indexEntry("01wb", 3), indexEntry("00pc", 4),
                                          indexEntry("00dc", 4), indexEntry("01wb", 1), indexEntry("00db", 0)}));
  // As ffmpeg writes to a pipe: placeholder lengths, no frame count, RIFF and "movi" sizes
  // left at all ones, no index; the chunks run to the end of the file.
  Bytes piped = avi(join({avih(40000, 0), list("strl", strh("vids", "FMP4", 1, 25, kPipePlaceholder)),
                          list("strl", strh("auds", "mp3 ", 32, 1225, kPipePlaceholder))}),
                    movi);
  std::copy_n(le32(0xFFFFFFFF).begin(), 4, piped.begin() + 4);
  std::copy_n(le32(0xFFFFFFFF).begin(), 4, piped.end() - movi.size() + 4);
  Bytes index_past_end = avi(join({avih(40000, 0), video25, audio}), join({movi, index}));
  std::copy_n(le32(1 << 20).begin(), 4, index_past_end.end() - index.size() + 4);

  // The last chunk of a "movi" list whose size steps past the list, onto frames in the
  // junk after it that are none of the list's.
  const Bytes overrun = list("movi", join({movieChunk("00dc", 4), text("00dc"), le32(16)}));
  Bytes junk_frames;
  for (int i = 0; i < 5; ++i) junk_frames = join({junk_frames, movieChunk("00dc", 0)});

  struct Row {
    const char* name;
    Bytes file;
    int64_t ms;  // -1: none
  };
  const std::vector<Row> rows = {
      {"the stream header's length",
       avi(join({avih(40000, 999), list("strl", strh("vids", "FMP4", 1, 25, 175))}), fill(175 * 8)), 7000},
      {"NTSC rate and scale", avi(join({avih(0, 0), list("strl", strh("vids", "XVID", 1001, 30000, 300))}), fill(2400)),
       10010},
      {"a length the file cannot hold: 8 bytes a frame at least",
       avi(join({avih(40000, 0), list("strl", strh("vids", "FMP4", 1, 25, 175))}), fill(1000)), -1},
      {"length 0: the main header's frames", avi(join({avih(40000, 176), video25}), fill(2000)), 7040},
      {"length 0: the OpenDML frames before the main header's",
       avi(join({avih(40000, 176), video25, list("odml", chunk("dmlh", join({le32(200), fill(244)})))}), fill(2000)),
       8000},
      {"placeholder length: the index counts the frames",
       avi(join({avih(40000, 0), list("strl", strh("vids", "FMP4", 1, 25, kPipePlaceholder)), audio}),
           join({movi, index})),
       120},
      {"no index: the movi list's chunks are counted", avi(join({avih(40000, 0), video25, audio}), movi), 120},
      {"written through a pipe", piped, 120},
      {"a chunk stepping past the movi list ends the walk",
       avi(join({avih(40000, 0), video25}), join({overrun, chunk("JUNK", junk_frames)})), 80},
      {"the video is the second stream", avi(join({avih(0, 0), audio, list("strl", strh("vids", "H264", 1, 25, 0))}),
                                             chunk("idx1", join({indexEntry("00wb", 9), indexEntry("01dc", 9),
                                                                 indexEntry("00wb", 9), indexEntry("01dc", 9)}))),
       80},
      {"index entries claimed past the end of the file", index_past_end, 120},
      {"no frame rate: the main header's microseconds per frame",
       avi(join({avih(33367, 0), list("strl", strh("vids", "DIVX", 0, 0, 50))}), fill(400)), 1668},
      {"sound only: MP3 frames of 1152 samples at 44.1 kHz",
       avi(join({avih(0, 0), list("strl", strh("auds", "mp3 ", 32, 1225, 269))}), fill(269 * 8)), 7026},
      {"sound only: PCM samples from the index's bytes",
       avi(join({avih(0, 0), list("strl", strh("auds", "mp3 ", 4, 176400, 0, 56, 4))}),
           chunk("idx1", join({indexEntry("00wb", 176400), indexEntry("00wb", 88200)}))),
       1500},
      {"no rate and no main header time",
       avi(join({avih(0, 0), list("strl", strh("vids", "DIVX", 0, 0, 50))}), fill(400)), -1},
      {"placeholder length, nothing to count", avi(join({avih(40000, 0), list("strl", strh("vids", "FMP4", 1, 25,
                                                                                            kPipePlaceholder))})),
       -1},
      {"no streams", avi(avih(40000, 100)), -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AviInfo info;
    ASSERT_TRUE(read(row.file, info));
    if (row.ms < 0) {
      EXPECT_FALSE(info.playing_time.has_value()) << info.playing_time->count();
    } else {
      EXPECT_EQ(info.playing_time.value_or(std::chrono::milliseconds(-1)).count(), row.ms);
    }
  }
}

// The walk of a "movi" list without an index reads at most kAviMaxWalkedChunks chunks: a
// longer list gives no time rather than a short one.
TEST(AviReader, WalkOfChunksIsBounded) {
  for (const uint32_t chunks : {kAviMaxWalkedChunks, kAviMaxWalkedChunks + 1}) {
    SCOPED_TRACE(chunks);
    const Bytes empty_frame = chunk("00dc", {});
    Bytes frames(size_t(chunks) * empty_frame.size());
    for (size_t at = 0; at < frames.size(); at += empty_frame.size()) {
      std::copy(empty_frame.begin(), empty_frame.end(), frames.begin() + at);
    }
    AviInfo info;
    ASSERT_TRUE(read(avi(list("strl", strh("vids", "FMP4", 1, 25, 0)), list("movi", frames)), info));
    if (chunks == kAviMaxWalkedChunks) {
      EXPECT_EQ(info.playing_time.value_or(std::chrono::milliseconds(-1)).count(), int64_t(chunks) * 40);
    } else {
      EXPECT_FALSE(info.playing_time.has_value());
    }
  }
}

TEST(AviReader, LengthText) {
  struct Row {
    const char* name;
    uint32_t scale, rate, length;
    const char* text;  // null: no length
  };
  const std::vector<Row> rows = {
      {"scale 1 rate 25, 135000 frames", 1, 25, 135000, "01:30:00"},
      {"two minutes", 1, 25, 3000, "02:00"},
      {"seven seconds", 1, 25, 176, "00:07"},
      {"NTSC 29.97, one hour less a frame", 1001, 30000, 107892, "59:59"},
      {"NTSC 29.97, one hour", 1001, 30000, 107893, "01:00:00"},
      {"one frame a minute", 60, 1, 95, "01:35:00"},
      {"rate 0", 1, 0, 100, nullptr},
      {"scale 0", 0, 25, 100, nullptr},
      {"no frames", 1, 25, 0, "00:00"},
      {"longer than 32 bits of seconds", 0xFFFFFFFF, 1, 0xFFFFFFFF, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = aviLengthText({"DIVX", row.scale, row.rate, row.length});
    if (row.text == nullptr) {
      EXPECT_FALSE(text.has_value());
    } else {
      EXPECT_EQ(text.value_or("<none>"), row.text);
    }
  }
}

}  // namespace
