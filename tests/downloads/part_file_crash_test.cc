// A download process killed at any moment restarts with every download: its records load,
// and every byte they call received is on disk with the right value.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "downloads/part_file.h"
#include "downloads_fixture.h"

using namespace downloads_test;

namespace {

constexpr uint32_t kSize = 1 << 20;
constexpr uint32_t kBlock = 1 << 15;

uint8_t patternAt(uint32_t offset, int file) { return uint8_t((offset * 31u + offset / 251u + uint32_t(file) * 7u) & 0xFF); }

PartRecord request(int file) {
  PartRecord record;
  record.setOrAddSpecialString(SPECIAL_NAME, file == 0 ? "first.bin" : "second.bin");
  record.setOrAddSpecialInt(SPECIAL_SIZE, kSize);
  return record;
}

// The child: two downloads, then blocks arriving into each in turn, the record saved after
// every block (as a part check would), one byte on `signal_fd` as each save begins. Runs
// until it is killed.
[[noreturn]] void downloadUntilKilled(const std::string& temp_dir, int signal_fd) {
  auto owner = std::make_shared<RecordingOwner>();
  std::vector<std::shared_ptr<PartFile>> files;
  for (int f = 0; f < 2; ++f) {
    files.push_back(std::make_shared<PartFile>(owner, temp_dir));
    if (!files.back()->create(request(f))) _exit(2);
  }
  std::vector<uint8_t> block(kBlock);
  for (uint32_t round = 0;; ++round) {
    const int f = int(round % 2);
    // Blocks in a scattered order, so gaps stay in the middle of the file.
    const uint32_t start = ((round / 2) * 13 % (kSize / kBlock)) * kBlock;
    for (uint32_t i = 0; i < kBlock; ++i) block[i] = patternAt(start + i, f);
    PartFile& file = *files[size_t(f)];
    if (file.write(start, start + kBlock, block.data()) == PartWrite::written) file.received(start, start + kBlock);
    // Told before the save, so that the kill lands inside it.
    char one = 1;
    if (::write(signal_fd, &one, 1) != 1) _exit(4);
    if (!file.saveRecord()) _exit(3);
  }
}

TEST(PartFileCrash, AKilledProcessRestartsWithEveryDownload) {
  for (int saves : {1, 2, 5, 11, 20}) {
    SCOPED_TRACE(saves);
    ScratchDirs dirs;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      downloadUntilKilled(dirs.temp().string(), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Kill while the child is in its `saves`-th save.
    for (int seen = 0; seen < saves;) {
      char byte;
      ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
      ++seen;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);

    auto owner = std::make_shared<RecordingOwner>();
    std::vector<FoundRecord> found = PartFile::loadAll(dirs.temp().string(), *owner);
    ASSERT_EQ(found.size(), 2u);
    uint64_t received = 0;
    for (const FoundRecord& entry : found) {
      PartFile file(owner, dirs.temp().string());
      ASSERT_EQ(file.loadRecord(*entry.record, entry.file_name), PartLoad::running);
      const int f = entry.record->name() == "first.bin" ? 0 : 1;
      const Bytes data = readFile(file.path());
      GapList have;
      have.copyFrom(file.gaps());
      have.invert(kSize);
      for (const GapRange& range : have.ranges()) {
        ASSERT_LE(range.end, data.size());
        for (uint32_t i = range.start; i < range.end; ++i) ASSERT_EQ(data[i], patternAt(i, f)) << i;
        received += range.end - range.start;
      }
    }
    // Nothing saved before the kill is lost.
    EXPECT_GE(received, uint64_t(saves - 1) * kBlock);
    EXPECT_EQ(ScratchDirs::names(dirs.temp()).size(), 4u) << "no half-written record left beside them";
  }
}

}  // namespace
