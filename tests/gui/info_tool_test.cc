// `trellisnode info`: each file's link, then the tags the importers describe it with.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "gui/hash_tool.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"
#include "../media/media_test_util.h"

namespace {

// One tool run: its exit status and the text it wrote to each stream.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Calls a tool entry point in-process, with argv pointing into the by-value args vector, which
// lives until the call returns. argv holds only the given arguments, with no program name before
// them, and both output streams are collected as strings.
ToolRun run(int (*tool)(int, char**, std::ostream&, std::ostream&), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  const int status = tool(int(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// Single-quotes a path for the shell command lines below.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

TEST(InfoTool, EncodedSongShowsItsLinkAndTags) {
  // sox makes a three-second tone and lame encodes it with ID3v1 tags. A missing tool fails the
  // test rather than skipping it.
  for (const char* tool : {"sox", "lame"}) ASSERT_TRUE(toolInstalled(tool));
  support::ScratchDir dir{"info"};
  const std::string wav = dir.file("tone.wav"), mp3 = dir.file("song.mp3");
  ASSERT_TRUE(runOrFail("sox -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth 3 sine 440"));
  ASSERT_TRUE(runOrFail("lame --quiet -b 128 --id3v1-only --tt 'Morning' --ta 'The Band' " + quoted(wav) + " " +
                        quoted(mp3)));
  // The expected Size line is the byte count of the file lame wrote.
  const std::string size = std::to_string(support::readFile(mp3).size());

  const ToolRun info = run(run_info_tool, {mp3});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.err, "");
  // The link is the one `hash` prints for the same file.
  const ToolRun link = run(run_hash_tool, {mp3});
  ASSERT_EQ(link.status, 0);
  // The output begins with exactly what the hash tool prints, followed by one indented tag per
  // line.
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

TEST(InfoTool, UnreadableFilesAreReportedAndTheRestDescribed) {
  support::ScratchDir dir{"info"};
  const std::string notes = dir.file("notes.txt");
  support::writeFile(notes, support::Bytes{'h', 'i', '\n'});
  const std::string missing = dir.file("missing.avi");
  // A missing file, a readable text file and a directory: only the text file is described, with
  // just its name and size, and the status becomes 1.
  const ToolRun info = run(run_info_tool, {missing, notes, dir.path().string()});
  EXPECT_EQ(info.status, 1);
  EXPECT_EQ(info.out,
            run(run_hash_tool, {notes}).out +
                "  Name: notes.txt\n"
            "  Size: 3\n");
  // Each failure goes to stderr, prefixed with the tool and the path. The missing file's message
  // comes first, in argument order.
  EXPECT_EQ(info.err.rfind("trellisnode: info: " + missing + ": ", 0), 0u) << info.err;
  EXPECT_NE(info.err.find("trellisnode: info: " + dir.path().string() + ": "), std::string::npos) << info.err;
}

TEST(InfoTool, UsageErrors) {
  // No arguments and an unknown option both give status 2, while --help succeeds.
  EXPECT_EQ(run(run_info_tool, {}).status, 2);
  const ToolRun bad = run(run_info_tool, {"--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "trellisnode: info: unknown option '--bogus'\nUsage: trellisnode info FILE...\n");
  EXPECT_EQ(run(run_info_tool, {"--help"}).status, 0);
}

}  // namespace
