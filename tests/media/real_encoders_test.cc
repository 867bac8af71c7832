// Files made at test time by real encoders (sox, lame, ffmpeg), imported, and checked
// against what independent probes (mediainfo, ffprobe) say of the same files, converted
// with the importers' arithmetic here in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/importer.h"
#include "media_test_util.h"

namespace {

using json = nlohmann::json;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string timeText(uint32_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
  } else {
    std::snprintf(text, sizeof text, "%02u:%02u", seconds / 60 % 60, seconds % 60);
  }
  return text;
}

// One MP3 file to make with lame from one of the test's WAV files, with its ID3v1
// expectations.
struct Mp3Case {
  const char* name;
  const char* file;
  std::string lame_options;
  Tags id3;                        // the "Artist", "Album", "Title" tags expected, in that order
  const char* source = "tone.wav";  // 10 s of a tone; "song.wav" 20 s and "long.wav" 150 s of noise
};

// What lame writes with --tt, --ta and --tl and nothing else: an ID3v2 tag in front (its
// text in UTF-16, whose byte-order mark FF FE reads as a frame header) and an ID3v1 tag.
const char* const kLameTags = "--tt 'The Title' --ta 'The Artist' --tl 'The Album'";
const Tags kLameTagsId3 = {{"Artist", "The Artist"}, {"Album", "The Album"}, {"Title", "The Title"}};

const std::vector<Mp3Case>& mp3Cases() {
  static const std::vector<Mp3Case> cases = {
      {"CBR 128, no tag", "cbr.mp3", "-b 128 --cbr", {}},
      {"VBR with a Xing header", "vbr.mp3", "-V 4", {}},
      {"ID3v1.0, title padded, no artist", "v10.mp3", "-b 128 --id3v1-only --tt 'Plain Title   ' --tl 'Some Album'",
       {{"Album", "Some Album"}, {"Title", "Plain Title"}}},
      {"ID3v1.1 with a track", "v11.mp3",
       "-V 5 --id3v1-only --tt 'Padded   ' --ta 'Someone' --tl 'An Album' --tn 7",
       {{"Artist", "Someone"}, {"Album", "An Album"}, {"Title", "Padded"}}},
      {"ID3v2 before the first frame", "v2.mp3", "-b 96 --id3v2-only --pad-id3v2-size 20000 --tt 'Only v2'", {}},
      {"MPEG-2 VBR at 22.05 kHz", "m2.mp3", "-V 6 --resample 22.05", {}},
      {"MPEG-2 CBR at 16 kHz mono", "m2mono.mp3", "-m m -b 24 --resample 16", {}},
      {"MPEG 2.5 CBR at 8 kHz", "m25.mp3", "-b 32 --resample 8", {}},
      {"MPEG 2.5 VBR at 11.025 kHz", "m25v.mp3", "-V 7 --resample 11.025", {}},
      {"lame's defaults: CBR 128 with an Info header, ID3v2 and ID3v1", "defaults.mp3", kLameTags, kLameTagsId3,
       "song.wav"},
      {"VBR -V 2, ID3v2 and ID3v1", "vbr2.mp3", std::string("-V 2 ") + kLameTags, kLameTagsId3, "song.wav"},
      {"VBR -V 2 of two and a half minutes", "long.mp3", std::string("-V 2 ") + kLameTags, kLameTagsId3, "long.wav"},
      {"cover art: an ID3v2 tag larger than the scan window", "cover.mp3",
       std::string("--ti cover.jpg ") + kLameTags, kLameTagsId3, "song.wav"},
      {"a padded ID3v2 tag larger than the scan window", "padded.mp3",
       std::string("--pad-id3v2-size 300000 ") + kLameTags, kLameTagsId3},
      {"CBR without an Info header, ID3v2 and ID3v1", "noinfo.mp3", std::string("-t ") + kLameTags, kLameTagsId3},
  };
  return cases;
}

class RealEncoders : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::ScratchDir("media-encoders");
    for (const char* tool : {"sox", "lame", "ffmpeg", "ffprobe", "mediainfo"}) {
      if (!toolInstalled(tool)) missing_ += std::string(toolInstalled(tool).message()) + "\n";
    }
    if (!missing_.empty()) return;
    // 10 s of a 440 Hz tone, and 20 s and 150 s of pink noise (the same noise on every
    // run: -R), stereo 44.1 kHz.
    made_ = runOrFail("sox -n -r 44100 -c 2 " + quoted(dir_->file("tone.wav")) + " synth 10 sine 440");
    made_ = made_ && runOrFail("sox -R -n -r 44100 -c 2 " + quoted(dir_->file("song.wav")) + " synth 20 pinknoise");
    made_ = made_ && runOrFail("sox -R -n -r 44100 -c 2 " + quoted(dir_->file("long.wav")) + " synth 150 pinknoise");
    // Cover art of some 220 KB: a JPEG of noise at the best quality.
    const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
    made_ = made_ && runOrFail(ffmpeg + "'nullsrc=s=640x480,geq=random(1)*255:128:128' -frames:v 1 -q:v 1 " +
                               quoted(dir_->file("cover.jpg")));
    // In the scratch directory, where the options find cover.jpg.
    for (const Mp3Case& c : mp3Cases()) {
      made_ = made_ && runOrFail("cd " + quoted(dir_->path().string()) + " && lame --quiet " + c.lame_options + " " +
                                 c.source + " " + c.file);
    }
    // Two minutes at 25 frames a second, and 95 frames at one a minute (strh scale 60,
    // rate 1): a playing time of hours without encoding hours.
    made_ = made_ && runOrFail(ffmpeg + "testsrc=size=32x24:rate=25 -t 120 -c:v mpeg4 " + quoted(dir_->file("clip.avi")));
    made_ = made_ && runOrFail(ffmpeg + "testsrc=size=32x24:rate=1/60 -frames:v 95 -c:v mpeg4 -f avi " +
                               quoted(dir_->file("slow.divx")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(missing_.empty()) << missing_;
    ASSERT_TRUE(made_) << "the media files could not be made (see above)";
  }

  static Tags import(const std::string& file) {
    Meta meta;
    EXPECT_TRUE(importFile(meta, dir_->file(file), file));
    return tagsOf(meta);
  }

  static json probe(const std::string& command) {
    const CommandResult result = runCommand(command);
    EXPECT_EQ(result.status, 0) << command;
    return json::parse(result.out, nullptr, false);
  }

  static support::ScratchDir* dir_;
  static std::string missing_;
  static bool made_;
};
support::ScratchDir* RealEncoders::dir_ = nullptr;
std::string RealEncoders::missing_;
bool RealEncoders::made_ = false;

// mediainfo's general and audio tracks of a file.
struct MediaInfo {
  json general, audio;
};

// ffprobe gives the playing time (whole seconds) and the bit rate (whole kbit/s); mediainfo
// the file size, and its playing time is a second witness.
TEST_F(RealEncoders, Mp3TagsAgreeWithFfprobeAndMediainfo) {
  for (const Mp3Case& c : mp3Cases()) {
    SCOPED_TRACE(c.name);
    const json ff = probe("ffprobe -v error -select_streams a:0 -show_entries stream=duration,bit_rate -of json " +
                          quoted(dir_->file(c.file)));
    ASSERT_TRUE(ff.contains("streams") && ff["streams"].size() == 1) << ff.dump();
    const uint32_t seconds = uint32_t(std::stod(ff["streams"][0]["duration"].get<std::string>()));
    const uint32_t kbps = uint32_t(std::stoul(ff["streams"][0]["bit_rate"].get<std::string>()) / 1000);

    const json info = probe("mediainfo --Output=JSON " + quoted(dir_->file(c.file)));
    ASSERT_TRUE(info.contains("media")) << info.dump();
    MediaInfo tracks;
    for (const json& track : info["media"]["track"]) {
      if (track["@type"] == "General") tracks.general = track;
      if (track["@type"] == "Audio") tracks.audio = track;
    }
    ASSERT_FALSE(tracks.audio.is_null());
    const double size = std::stod(tracks.general["FileSize"].get<std::string>());
    EXPECT_EQ(uint32_t(std::stod(tracks.audio["Duration"].get<std::string>())), seconds);

    Tags expected = {{"Name", c.file},
                     {"Size", std::to_string(uint32_t(size))},
                     {"Type", "Audio"},
                     {"Format", "mp3"}};
    expected.insert(expected.end(), c.id3.begin(), c.id3.end());
    expected.push_back({"length", timeText(seconds)});
    expected.push_back({"bitrate", std::to_string(kbps)});
    EXPECT_EQ(import(c.file), expected);
  }
}

TEST_F(RealEncoders, AviTagsAgreeWithFfprobe) {
  for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{{"clip.avi", "avi"},
                                                                                      {"slow.divx", "divx"}}) {
    SCOPED_TRACE(file);
    const json info = probe("ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=codec_tag_string,r_frame_rate,nb_frames -of json " + quoted(dir_->file(file)));
    ASSERT_TRUE(info.contains("streams") && info["streams"].size() == 1) << info.dump();
    const json& stream = info["streams"][0];
    const std::string fps = stream["r_frame_rate"];
    const double num = std::stod(fps.substr(0, fps.find('/'))), den = std::stod(fps.substr(fps.find('/') + 1));
    const uint32_t frames = uint32_t(std::stoul(stream["nb_frames"].get<std::string>()));
    const double milliseconds = std::trunc(frames / (num / den) * 1000);
    const double size = double(std::filesystem::file_size(dir_->file(file)));

    // The average bitrate in kbit/s is bits per millisecond; below 1 there is no tag.
    const uint64_t kbps = uint64_t(size * 8 / milliseconds);

    const Tags tags = import(file);
    ASSERT_EQ(tags.size(), kbps != 0 ? 7u : 6u) << testing::PrintToString(tags);
    EXPECT_EQ(tags[2], (std::pair<std::string, std::string>{"Type", "Video"}));
    EXPECT_EQ(tags[3], (std::pair<std::string, std::string>{"Format", format}));
    EXPECT_EQ(tags[4], (std::pair<std::string, std::string>{"codec", stream["codec_tag_string"].get<std::string>()}));
    EXPECT_EQ(tags[5], (std::pair<std::string, std::string>{"length", timeText(uint32_t(milliseconds / 1000))}));
    if (kbps != 0) {
      EXPECT_EQ(tags[6], (std::pair<std::string, std::string>{"bitrate", std::to_string(kbps)}));
    }
  }
  // What the probes give, spelled out: 3000 frames at 25/s, 95 frames at 1/60 s.
  EXPECT_EQ(import("clip.avi")[5], (std::pair<std::string, std::string>{"length", "02:00"}));
  EXPECT_EQ(import("slow.divx")[5], (std::pair<std::string, std::string>{"length", "01:35:00"}));
}

}  // namespace
