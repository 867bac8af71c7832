// `trellisnode info`: each file's link, then the tags the importers describe it with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console/hash_tool.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"
#include "../media/media_test_util.h"

namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun run(int (*tool)(int, char**, std::ostream&, std::ostream&), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  const int status = tool(int(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// An MP3 of `seconds` of a tone at 128 kbit/s with an ID3v1 tag only, as lame writes it.
std::string encodeSong(const support::ScratchDir& dir, int seconds, const std::string& title) {
  for (const char* tool : {"sox", "lame"}) EXPECT_TRUE(toolInstalled(tool));
  const std::string wav = dir.file("tone.wav"), mp3 = dir.file("song.mp3");
  runOrFail("sox -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth " + std::to_string(seconds) + " sine 440");
  runOrFail("lame --quiet -b 128 --id3v1-only --tt " + quoted(title) + " --ta 'The Band' " + quoted(wav) + " " +
            quoted(mp3));
  return mp3;
}

TEST(InfoTool, EncodedSongShowsItsLinkAndTags) {
  support::ScratchDir dir{"info"};
  const std::string mp3 = encodeSong(dir, 3, "Morning");
  ASSERT_FALSE(HasFailure());
  const std::string size = std::to_string(support::readFile(mp3).size());

  const ToolRun info = run(run_info_tool, {mp3});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  // The link is the one `hash` prints for the same file.
  const ToolRun link = run(run_hash_tool, {mp3});
  ASSERT_EQ(link.status, 0);
  EXPECT_EQ(info.out,
            link.out +
                "  Name: song.mp3\n"
                "  Size: " + size + "\n"
                "  Type: Audio\n"
                "  Format: mp3\n"
                "  Artist: The Band\n"
                "  Title: Morning\n"
                "  length: 00:03\n"
                "  bitrate: 128\n");
}

// Tag texts come from the file: control sequences in them reach the terminal escaped, as the
// console shows what peers send, and a line feed cannot forge a line of the listing.
TEST(InfoTool, ControlSequencesAndLineFeedsInTagsAreEscaped) {
  struct Row {
    const char* name;
    std::string title;  // at most 30 bytes: the ID3v1 title field
    std::string shown;
  } rows[] = {
      {"clear the screen, retitle the window", "\x1b[2J\x1b]0;owned\x07", "  Title: \\x1b[2J\\x1b]0;owned\\x07\n"},
      {"a forged line", "x\n  Size: 1\r", "  Title: x\\x0a  Size: 1\\x0d\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    support::ScratchDir dir{"info"};
    const std::string mp3 = encodeSong(dir, 1, "Placeholder");
    ASSERT_FALSE(HasFailure());
    // The ID3v1 title: 30 bytes at offset 3 of the last 128.
    support::Bytes bytes = support::readFile(mp3);
    ASSERT_GE(bytes.size(), 128u);
    const size_t at = bytes.size() - 128 + 3;
    std::fill(bytes.begin() + long(at), bytes.begin() + long(at) + 30, uint8_t(0));
    std::copy(row.title.begin(), row.title.end(), bytes.begin() + long(at));
    support::writeFile(mp3, bytes);

    const ToolRun info = run(run_info_tool, {mp3});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find(row.shown), std::string::npos) << info.out;
    for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(info.out.find(c), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("\n  Size: 1\n"), std::string::npos) << "no forged line";
  }
}

// Sizes are unsigned 32-bit: a file of 2 GiB shows its size, not a negative number. The file
// is sparse (made with truncate), so the test writes no data.
TEST(InfoTool, SizesFromTwoGibShowUnsigned) {
  support::ScratchDir dir{"info"};
  const std::string big = dir.file("big2g.iso");
  ASSERT_TRUE(runOrFail("truncate -s 2147483648 " + quoted(big)));
  const ToolRun info = run(run_info_tool, {big});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("|big2g.iso|2147483648|"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\n  Size: 2147483648\n"), std::string::npos) << info.out;
}

TEST(InfoTool, UnreadableFilesAreReportedAndTheRestDescribed) {
  support::ScratchDir dir{"info"};
  const std::string notes = dir.file("notes.txt");
  support::writeFile(notes, support::Bytes{'h', 'i', '\n'});
  const std::string missing = dir.file("missing.avi");
  const ToolRun info = run(run_info_tool, {missing, notes, dir.path().string()});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out,
            run(run_hash_tool, {notes}).out +
                "  Name: notes.txt\n"
                "  Size: 3\n"
                "  Type: Doc\n"
                "  Format: txt\n");
  EXPECT_EQ(info.err.rfind("trellisnode: info: " + missing + ": ", 0), 0u) << info.err;
  EXPECT_NE(info.err.find("trellisnode: info: " + dir.path().string() + ": "), std::string::npos) << info.err;
}

TEST(InfoTool, UsageErrors) {
  EXPECT_EQ(run(run_info_tool, {}).status, 2);
  const ToolRun bad = run(run_info_tool, {"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "trellisnode: info: unknown option '--bogus'\nUsage: trellisnode info FILE...\n");
  EXPECT_EQ(run(run_info_tool, {"--help"}).status, 0);
}

}  // namespace
