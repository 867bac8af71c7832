#include "console/hash_tool.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "formats/pattern_file.h"

namespace {

// What one call of run_hash_tool gives back: its return status and the full text it wrote to each
// stream.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// `args` is taken by value, so the char pointers in argv point into this local copy and stay valid
// for the whole call. No program name is put first: an empty list gives argc 0, which the "no
// file" usage row relies on.
ToolRun runHash(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  const int status = run_hash_tool(int(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// Pattern files of the part-boundary sizes; the expected digests below were taken from
// `openssl dgst -provider legacy -provider default -md4` over the same bytes and parts.
class HashToolFiles : public testing::Test {
 protected:
  // Sizes are empty, one byte under 9728000, exactly 9728000, one byte over, and exactly twice;
  // the files are made once and shared by every test of the fixture, then removed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new support::ScratchDir();
    for (uint64_t size : {0ull, 9727999ull, 9728000ull, 9728001ull, 19456000ull})
      makePatternFile(*dir_, "f" + std::to_string(size), size);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const char* name) { return dir_->file(name); }

  static support::ScratchDir* dir_;
};
// The static directory pointer stays null outside the suite's lifetime.
support::ScratchDir* HashToolFiles::dir_ = nullptr;

TEST_F(HashToolFiles, LinksAtPartBoundaries) {
  // Each link carries only the file's name, not its directory, together with its size in bytes.
  const ToolRun run = runHash({path("f0"), path("f9727999"), path("f9728000"), path("f9728001"), path("f19456000")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "tnd4://|file|f0|0|31d6cfe0d16ae931b73c59d7e0c089c0|\n"
            "tnd4://|file|f9727999|9727999|6897e76249f79ab878e79e7cbea88000|\n"
            "tnd4://|file|f9728000|9728000|68141563eabb2619026a1a2f16f65f31|\n"
            "tnd4://|file|f9728001|9728001|ba067fbe8c395c3a046cb67b67398d60|\n"
            "tnd4://|file|f19456000|19456000|07d0433a34139e1c986b8426234f7fb8|\n");
}

TEST_F(HashToolFiles, PartsFollowTheirLink) {
  // Part lines follow their own link in order: f0 has one part; 9728000 bytes give two parts, the
  // second having the same digest as the empty file; 9728001 gives two parts, the second over the
  // single extra byte; 19456000 gives three, again ending with the empty file's digest.
  const ToolRun run = runHash({"--parts", path("f0"), path("f9728000"), path("f9728001"), path("f19456000")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "tnd4://|file|f0|0|31d6cfe0d16ae931b73c59d7e0c089c0|\n"
            "  31d6cfe0d16ae931b73c59d7e0c089c0\n"
            "tnd4://|file|f9728000|9728000|68141563eabb2619026a1a2f16f65f31|\n"
            "  ddd4ff5dd3cb069463c8c9edee5b16e0\n"
            "  31d6cfe0d16ae931b73c59d7e0c089c0\n"
            "tnd4://|file|f9728001|9728001|ba067fbe8c395c3a046cb67b67398d60|\n"
            "  ddd4ff5dd3cb069463c8c9edee5b16e0\n"
            "  97ac052fba74ce8cca6229cb6f754753\n"
            "tnd4://|file|f19456000|19456000|07d0433a34139e1c986b8426234f7fb8|\n"
            "  ddd4ff5dd3cb069463c8c9edee5b16e0\n"
            "  fa49605104ace4a1596cc7d1b033dccc\n"
            "  31d6cfe0d16ae931b73c59d7e0c089c0\n");
}

TEST(HashTool, BadFilesAreReportedAndTheRestDone) {
  support::ScratchDir dir;
  // 1 << 32 is 4294967296 bytes, exactly 4 GiB, so the size check rejects it; sparse, so it takes
  // no real disk space.
  const std::string big = makeSparseFile(dir, "big.iso", uint64_t(1) << 32);
  const std::string good = makePatternFile(dir, "a b.txt", 1);
  const std::string missing = dir.file("missing");
  // Errors are reported in the order the inputs were given, the good file is still hashed and
  // printed, and any failure makes the status 1; the space in "a b.txt" stays as it is in the
  // link.
  const ToolRun run = runHash({missing, big, dir.path().string(), good});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "tnd4://|file|a b.txt|1|47c61a0fa8738ba77308a8a600f88e4b|\n");
  EXPECT_EQ(run.err, "trellisnode: hash: " + missing + ": cannot open: No such file or directory\n" +
                         "trellisnode: hash: " + big + ": file of 4 GiB or more cannot be hashed\n" +
                         "trellisnode: hash: " + dir.path().string() + ": not a regular file\n");
}

TEST(HashTool, Usage) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out_start;
    const char* err;
  };
  // Errors go to standard error with the usage line and status 2; --help prints the usage to
  // standard output with status 0.
  const Row rows[] = {
      {"no file", {}, 2, "", "trellisnode: hash: no file given\nUsage: trellisnode hash [--parts] FILE...\n"},
      {"only --parts", {"--parts"}, 2, "", "trellisnode: hash: no file given\nUsage: trellisnode hash [--parts] FILE...\n"},
      {"unknown option", {"--fast", "x"}, 2, "",
       "trellisnode: hash: unknown option '--fast'\nUsage: trellisnode hash [--parts] FILE...\n"},
      {"help", {"--help"}, 0, "Usage: trellisnode hash [--parts] FILE...\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ToolRun run = runHash(row.args);
    EXPECT_EQ(run.status, row.status);
    // Only the start of the output is compared, and output must be empty wherever no start is
    // expected.
    EXPECT_EQ(run.out.substr(0, std::string(row.out_start).size()), row.out_start);
    if (std::string(row.out_start).empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(run.err, row.err);
  }
}

TEST(HashTool, DoubleDashEndsOptions) {
  support::ScratchDir dir;
  // After "--" a name like "--parts" is a file, not the option; being empty, its digest matches
  // f0's.
  const std::string odd = makePatternFile(dir, "--parts", 0);
  const ToolRun run = runHash({"--", odd});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tnd4://|file|--parts|0|31d6cfe0d16ae931b73c59d7e0c089c0|\n");
}

}  // namespace
