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
  ASSERT_TRUE(saveFileAtomically(dir / "data", [](u9_stream& out) {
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
    EXPECT_FALSE(saveFileAtomically(dir / "data", row.write));
    EXPECT_EQ(readFile(dir.path() / "data"), text("old content"));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }
}

TEST(AtomicFile, MissingDirectoryFails) {
  ScratchDir dir;
  EXPECT_FALSE(saveFileAtomically(dir / "no/such/data", [](u9_stream&) { return true; }));
}

}  // namespace
