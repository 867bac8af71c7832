// Files that common tools write with their default options, made at test time: the tags
// say the playing time the tool was asked for (to the second), the file's average bitrate
// and the Type that typed searches look for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "media/importer.h"
#include "media_test_util.h"

namespace {

struct ToolCase {
  const char* name;
  std::vector<std::string> tools;  // what making the file takes
  const char* file;
  std::string command;  // run in the scratch directory
  uint32_t seconds;     // the playing time asked for
  const char* type;
  const char* format;
};

const std::string kFfmpeg = "ffmpeg -hide_banner -loglevel error -y ";
const std::string kPicture = "-f lavfi -i testsrc=size=64x48:rate=25 ";
const std::string kSound = "-f lavfi -i sine=frequency=440:sample_rate=44100 ";

// gtest names a failing row by this rather than by its bytes.
void PrintTo(const ToolCase& c, std::ostream* out) { *out << c.name; }

// A 16-bit stereo WAV of `seconds` of a tone, the input of the audio encoders.
std::string wav(uint32_t seconds, const std::string& name) {
  return "sox -n -r 44100 -c 2 -b 16 " + name + " synth " + std::to_string(seconds) + " sine 440 && ";
}

const std::vector<ToolCase>& toolCases() {
  static const std::vector<ToolCase> cases = {
      {"ffmpeg_avi", {"ffmpeg"}, "film.avi", kFfmpeg + kPicture + kSound + "-t 7 film.avi", 7, "Video", "avi"},
      {"ffmpeg_avi_through_a_pipe", {"ffmpeg"}, "piped.avi", kFfmpeg + kPicture + kSound + "-t 5 -f avi - > piped.avi",
       5, "Video", "avi"},
      {"ffmpeg_avi_sound_only", {"ffmpeg"}, "sound.avi", kFfmpeg + kSound + "-t 9 sound.avi", 9, "Video", "avi"},
      {"ffmpeg_mp4", {"ffmpeg"}, "film.mp4", kFfmpeg + kPicture + kSound + "-t 75 film.mp4", 75, "Video", "mp4"},
      {"ffmpeg_mkv", {"ffmpeg"}, "film.mkv", kFfmpeg + kPicture + kSound + "-t 11 film.mkv", 11, "Video", "mkv"},
      {"ffmpeg_webm", {"ffmpeg"}, "film.webm", kFfmpeg + kPicture + kSound + "-t 6 film.webm", 6, "Video", "webm"},
      {"ffmpeg_m4a", {"ffmpeg"}, "tone.m4a", kFfmpeg + kSound + "-t 8 tone.m4a", 8, "Audio", "m4a"},
      {"lame", {"sox", "lame"}, "song.mp3", wav(13, "song.wav") + "lame --quiet song.wav song.mp3", 13, "Audio", "mp3"},
      {"flac", {"sox", "flac"}, "long.flac", wav(62, "long.wav") + "flac --silent long.wav -o long.flac", 62, "Audio",
       "flac"},
      {"opusenc", {"sox", "opusenc"}, "tone.opus", wav(8, "tone.wav") + "opusenc --quiet tone.wav tone.opus", 8,
       "Audio", "opus"},
  };
  return cases;
}

// "mm:ss" or "hh:mm:ss" in seconds; -1 when the text is neither.
long secondsOf(const std::string& text) {
  unsigned a = 0, b = 0, c = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%u:%u:%u%c", &a, &b, &c, &end) == 3) return long(a) * 3600 + b * 60 + c;
  if (std::sscanf(text.c_str(), "%u:%u%c", &a, &b, &end) == 2) return long(a) * 60 + b;
  return -1;
}

class RealTools : public testing::TestWithParam<ToolCase> {
 protected:
  static void SetUpTestSuite() { dir_ = new support::ScratchDir("media-tools"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static support::ScratchDir* dir_;
};
support::ScratchDir* RealTools::dir_ = nullptr;

TEST_P(RealTools, LengthBitrateAndType) {
  const ToolCase& c = GetParam();
  for (const std::string& tool : c.tools) {
    if (!toolInstalled(tool)) GTEST_SKIP() << tool << " is not installed; scripts/bootstrap.sh --test installs it";
  }
  ASSERT_TRUE(runOrFail("cd '" + dir_->str() + "' && " + c.command));
  Meta meta;
  ASSERT_TRUE(importFile(meta, dir_->file(c.file), c.file));
  std::map<std::string, std::string> tags;
  for (const auto& [name, value] : tagsOf(meta)) tags[name] = value;
  SCOPED_TRACE(testing::PrintToString(tagsOf(meta)));

  EXPECT_EQ(tags["Type"], c.type);
  EXPECT_EQ(tags["Format"], c.format);
  ASSERT_TRUE(tags.count("length"));
  EXPECT_LE(std::labs(secondsOf(tags["length"]) - long(c.seconds)), 1L) << tags["length"];
  // The average over the time asked for, from the file's size on disk.
  const double size = double(std::filesystem::file_size(dir_->file(c.file)));
  const double kbps = size * 8 / c.seconds / 1000;
  ASSERT_TRUE(tags.count("bitrate"));
  EXPECT_NEAR(std::stod(tags["bitrate"]), kbps, kbps * 0.03 + 1);
}

INSTANTIATE_TEST_SUITE_P(DefaultOptions, RealTools, testing::ValuesIn(toolCases()),
                         [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

}  // namespace
