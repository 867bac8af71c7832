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

// A stream header: type, handler, then scale at 20, rate at 24 and length at 32, in the
// 56 bytes real files carry.
Bytes strh(const char* type, const char* handler, uint32_t scale, uint32_t rate, uint32_t length, size_t size = 56) {
  Bytes data = join({text(type), text(handler), fill(12), le32(scale), le32(rate), fill(4), le32(length)});
  data.resize(size);
  return chunk("strh", data);
}

// "RIFF" size "AVI " and the header list of `chunks`; `tail` follows the list.
Bytes avi(const Bytes& chunks, const Bytes& tail = fill(64)) {
  const Bytes header_list = list("hdrl", chunks);
  return join({text("RIFF"), le32(uint32_t(4 + header_list.size() + tail.size())), text("AVI "), header_list, tail});
}

const Bytes kMainHeader = chunk("avih", fill(56, 0x11));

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

TEST(AviReader, LengthText) {
  struct Row {
    const char* name;
    uint32_t scale, rate, length;
    const char* text;  // null: no length
  };
  const std::vector<Row> rows = {
      {"scale 1 rate 25, 135000 frames", 1, 25, 135000, "1:30"},
      {"two minutes", 1, 25, 3000, "0: 2"},
      {"NTSC 29.97, one hour less a frame", 1001, 30000, 107892, "0:59"},
      {"NTSC 29.97, one hour", 1001, 30000, 107893, "1: 0"},
      {"one frame a minute", 60, 1, 95, "1:35"},
      {"rate 0", 1, 0, 100, nullptr},
      {"scale 0", 0, 25, 100, nullptr},
      {"no frames", 1, 25, 0, "0: 0"},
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
