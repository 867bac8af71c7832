#include "u9min/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return scratch_.file(name); }
  void write_file(const char* name, const std::string& bytes) {
    auto f = open_file(path(name).c_str(), U9_FILE_READ | U9_FILE_WRITE | U9_FILE_CREATE);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->write(bytes.data(), uint32_t(bytes.size())), bytes.size());
  }

  support::ScratchDir scratch_{"u9file"};
  const fs::path& dir_ = scratch_.path();
};

}  // namespace

TEST_F(FileTest, OpenModes) {
  EXPECT_EQ(open_file(path("missing").c_str(), U9_FILE_READ), nullptr);
  EXPECT_FALSE(fs::exists(path("missing")));

  auto created = open_file(path("new").c_str(), U9_FILE_READ | U9_FILE_WRITE);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 0u);
  EXPECT_TRUE(fs::exists(path("new")));
  created.reset();

  write_file("kept", "abcdef");
  auto update = open_file(path("kept").c_str(), U9_FILE_READ | U9_FILE_WRITE);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->size(), 6u);  // mode 3 keeps the contents
  update.reset();

  auto fresh = open_file(path("kept").c_str(), U9_FILE_WRITE | U9_FILE_CREATE);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 0u);  // mode 10 truncates
  fresh.reset();
  EXPECT_EQ(fs::file_size(path("kept")), 0u);

  EXPECT_EQ(open_file(dir_.c_str(), U9_FILE_READ), nullptr);  // a directory is not a file
}

TEST_F(FileTest, ReadWriteSeekTrackPositionAndSize) {
  auto f = open_file(path("data").c_str(), U9_FILE_READ | U9_FILE_WRITE | U9_FILE_CREATE);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->write("hello", 5), 5u);
  EXPECT_EQ(f->position(), 5u);
  EXPECT_EQ(f->size(), 5u);
  EXPECT_EQ(f->seek(3), 3u);
  EXPECT_EQ(f->write("LOWORLD", 7), 7u);
  EXPECT_EQ(f->size(), 10u);
  f->seek(0);
  char buffer[16] = {};
  EXPECT_EQ(f->read(buffer, sizeof buffer), 10u);
  EXPECT_EQ(std::string(buffer, 10), "helLOWORLD");
  EXPECT_EQ(f->position(), 10u);
  EXPECT_EQ(f->read(buffer, 1), 0u);
  f->flush();
  f.reset();
  auto again = open_file(path("data").c_str(), U9_FILE_READ);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 10u);
}

TEST_F(FileTest, OneMappedViewAtATime) {
  write_file("mapped", "0123456789");
  auto f = open_file(path("mapped").c_str(), U9_FILE_READ | U9_FILE_WRITE);
  ASSERT_TRUE(f);
  char* view = static_cast<char*>(f->map(2, 5, 3));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 5), "23456");
  EXPECT_EQ(f->map(0, 4, 1), nullptr);  // a view is still mapped
  view[0] = 'X';
  EXPECT_TRUE(f->unmap(view, 5));
  EXPECT_FALSE(f->unmap(view, 5));  // nothing mapped any more
  char* again = static_cast<char*>(f->map(0, 10, 1));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::string(again, 10), "01X3456789");
  EXPECT_TRUE(f->unmap(again, 10));
}

TEST_F(FileTest, ReadOnlyMapPastTheEndIsRefused) {
  write_file("short", "abc");
  auto f = open_file(path("short").c_str(), U9_FILE_READ);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->map(0, 4096, 1), nullptr);
}

TEST_F(FileTest, FreeDiskSpace) {
  EXPECT_GT(free_disk_space(dir_.c_str()), 0u);
  EXPECT_EQ(free_disk_space(path("no/such/dir").c_str()), 0u);
}

TEST_F(FileTest, FilesOfFourGibibytesAreRefused) {
  // A sparse file costs no disk space.
  std::string big = path("big");
  {
    auto f = open_file(big.c_str(), U9_FILE_READ | U9_FILE_WRITE);
    ASSERT_TRUE(f);
    ASSERT_EQ(ftruncate(f->fd(), off_t(1) << 32), 0);
  }
  EXPECT_EQ(open_file(big.c_str(), U9_FILE_READ), nullptr);
  ASSERT_EQ(truncate(big.c_str(), (off_t(1) << 32) - 1), 0);
  auto f = open_file(big.c_str(), U9_FILE_READ);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 0xFFFFFFFFu);
}

// Data files are read only when they are regular files: whatever else stands at the path
// is refused at once, without waiting on it.
TEST_F(FileTest, OnlyRegularFilesAreOpenedForReading) {
  write_file("regular", "abc");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait
  fs::create_directory(path("dir"));
  fs::create_symlink(path("fifo"), path("link-to-fifo"));
  fs::create_symlink(path("regular"), path("link-to-regular"));
  write_file("large", std::string(100, 'x'));
  struct Row {
    const char* name;
    std::string path;
    uint64_t max_bytes;
    FileOpen outcome;
    FileOpen without_links;  // open_regular_nofollow, which has no ceiling of its own
  };
  const Row rows[] = {
      {"regular file", path("regular"), UINT32_MAX, FileOpen::opened, FileOpen::opened},
      {"link to a regular file", path("link-to-regular"), UINT32_MAX, FileOpen::opened, FileOpen::not_regular},
      {"absent", path("absent"), UINT32_MAX, FileOpen::absent, FileOpen::absent},
      {"below a missing directory", path("absent/file"), UINT32_MAX, FileOpen::absent, FileOpen::absent},
      {"FIFO without a writer", path("fifo"), UINT32_MAX, FileOpen::not_regular, FileOpen::not_regular},
      {"link to a FIFO", path("link-to-fifo"), UINT32_MAX, FileOpen::not_regular, FileOpen::not_regular},
      {"directory", path("dir"), UINT32_MAX, FileOpen::not_regular, FileOpen::not_regular},
      {"character device", "/dev/null", UINT32_MAX, FileOpen::not_regular, FileOpen::not_regular},
      {"larger than the caller's ceiling", path("large"), 99, FileOpen::too_large, FileOpen::opened},
      {"at the caller's ceiling", path("large"), 100, FileOpen::opened, FileOpen::opened},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileOpen outcome = FileOpen::unreadable;
    std::unique_ptr<u9_file> file = open_regular_file(row.path.c_str(), &outcome, row.max_bytes);
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(file != nullptr, row.outcome == FileOpen::opened);
    // Mode 1 of open_file takes the same way.
    EXPECT_EQ(open_file(row.path.c_str(), U9_FILE_READ) != nullptr,
              row.outcome == FileOpen::opened || row.outcome == FileOpen::too_large);
    // Without following a link at the path, the identity of what was opened is the path's.
    FileIdentity opened, at_path;
    const int fd = open_regular_nofollow(row.path.c_str(), opened, &outcome);
    EXPECT_EQ(outcome, row.without_links);
    EXPECT_EQ(fd >= 0, row.without_links == FileOpen::opened);
    if (fd >= 0) {
      ASSERT_TRUE(read_identity(row.path.c_str(), at_path));
      EXPECT_TRUE(opened.known() && opened == at_path);
      ::close(fd);
    }
    // Read whole only what both ways open: a plain file under the ceiling, not through a link.
    const std::optional<std::string> text = read_regular_text_nofollow(row.path.c_str(), row.max_bytes);
    EXPECT_EQ(text.has_value(), row.outcome == FileOpen::opened && row.without_links == FileOpen::opened);
    if (text) {
      EXPECT_EQ(text->size(), fs::file_size(row.path));
    }
  }
  EXPECT_EQ(read_regular_text_nofollow(path("regular").c_str(), 3), "abc");
  // A file opened this way reads as any other.
  auto file = open_regular_file(path("regular").c_str());
  char bytes[3];
  ASSERT_TRUE(file);
  EXPECT_EQ(file->read(bytes, 3), 3u);
  // Nothing but regular files is opened for writing either.
  EXPECT_EQ(open_file(path("fifo").c_str(), U9_FILE_WRITE | U9_FILE_CREATE), nullptr);
  EXPECT_EQ(open_file("/dev/null", U9_FILE_WRITE), nullptr);
}

// The buffered reader gives the bytes a plain read gives, whatever the pattern of reads:
// small ones across block boundaries, large ones past a block, seeks back and forth, and a
// short read at the end.
TEST_F(FileTest, BufferedReaderReadsWhatTheFileHolds) {
  constexpr uint32_t kBlock = u9_buffered_reader::kBlockBytes;
  std::string content(kBlock * 3 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 251);
  write_file("data", content);
  struct Step {
    const char* name;
    uint32_t seek_to;  // UINT32_MAX: read on from where the last read stopped
    uint32_t count;
  };
  const Step steps[] = {
      {"a few bytes at the start", 0, 5},
      {"up to just before a block boundary", UINT32_MAX, kBlock - 6},
      {"across the boundary", UINT32_MAX, 3},
      {"a read larger than a block", UINT32_MAX, kBlock + 17},
      {"back into the first block", 10, 100},
      {"forward past the buffered block", 2 * kBlock + 5, 4},
      {"past the end: short", uint32_t(content.size()) - 10, 50},
      {"at the end: nothing", UINT32_MAX, 8},
      {"beyond the end: nothing", uint32_t(content.size()) + 4, 8},
  };
  std::unique_ptr<u9_buffered_reader> reader = open_buffered_regular_file(path("data").c_str());
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), content.size());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.seek_to != UINT32_MAX) {
      EXPECT_EQ(reader->seek(step.seek_to), step.seek_to);
    }
    const uint32_t at = reader->position();
    const uint32_t expected = at >= content.size() ? 0 : std::min<uint32_t>(step.count, uint32_t(content.size()) - at);
    std::string got(step.count, '\0');
    ASSERT_EQ(reader->read(got.data(), step.count), expected);
    EXPECT_EQ(got.substr(0, expected), content.substr(std::min<size_t>(at, content.size()), expected));
    EXPECT_EQ(reader->position(), at + expected);
  }
  EXPECT_EQ(reader->write("x", 1), 0u);
  FileOpen outcome;
  EXPECT_EQ(open_buffered_regular_file(path("absent").c_str(), &outcome), nullptr);
  EXPECT_EQ(outcome, FileOpen::absent);
}
