#include "u9min/file/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "share/share_fixture.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

using namespace share_test;
namespace fs = std::filesystem;

namespace {

size_t entriesIn(const fs::path& dir) {
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesTheTargetWhole) {
  ScratchDir dir;
  writeFile(dir.path() / "data", text("old content"));
  ASSERT_TRUE(saveFileAtomically(dir.file("data"), [](u9_stream& out) {
    write_string(out, "abc");
    return true;
  }));
  EXPECT_EQ(readFile(dir.path() / "data"), bytes({0x03, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicFile, AFailedWriteKeepsThePreviousFile) {
  struct Row {
    const char* name;
    std::function<bool(u9_stream&)> write;
  };
  const std::vector<Row> rows = {
      {"writer reports failure", [](u9_stream& out) {
         write_string(out, "half");
         return false;
       }},
      {"writer raises the library error", [](u9_stream& out) -> bool {
         write_string(out, "half");
         U9_ERROR("write string error");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    writeFile(dir.path() / "data", text("old content"));
    EXPECT_FALSE(saveFileAtomically(dir.file("data"), row.write));
    EXPECT_EQ(readFile(dir.path() / "data"), text("old content"));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }
}

TEST(AtomicFile, MissingDirectoryFails) {
  ScratchDir dir;
  EXPECT_FALSE(saveFileAtomically(dir.file("no/such/data"), [](u9_stream&) { return true; }));
}

}  // namespace

namespace {

// Symbolic links planted beside a data file (at the old fixed temporary name, at names of
// the temporary pattern, and at the data file itself) are never written through: the
// temporary file is created exclusively under a name of its own, and the rename replaces a
// link at the target instead of following it.
TEST(AtomicFile, LinksBesideTheTargetAreNeverWrittenThrough) {
  ScratchDir dir;
  const fs::path victims = dir.path() / "victims";
  fs::create_directory(victims);
  const fs::path data = dir.path() / "known.met";
  const std::vector<std::string> planted = {"known.met.tmp", "known.met.tmp.XXXXXX", "known.met.tmp.000000",
                                            "known.met"};
  for (size_t i = 0; i < planted.size(); ++i) {
    const fs::path victim = victims / ("victim" + std::to_string(i));
    writeFile(victim, text("precious"));
    fs::create_symlink(victim, dir.path() / planted[i]);
  }
  for (int save = 0; save < 20; ++save) {
    ASSERT_TRUE(saveFileAtomically(data.string(), [](u9_stream& out) {
      write_string(out, "new");
      return true;
    }));
  }
  for (size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(planted[i]);
    EXPECT_EQ(readFile(victims / ("victim" + std::to_string(i))), text("precious"));
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data)));
  EXPECT_EQ(readFile(data), bytes({0x03, 0x00, 'n', 'e', 'w'}));
  // Only the planted links (all but the replaced one), the data file and the victims.
  EXPECT_EQ(entriesIn(dir.path()), planted.size() - 1 + 1 + 1);
}

}  // namespace
