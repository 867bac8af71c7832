// The client's own collection selection on a running client: `col all` on a large
// collection.
#include "core/collection_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "client_fixture.h"
#include "core/download_wiring.h"
#include "core/event_loop.h"
#include "downloads/download.h"
#include "share/collection.h"

using namespace client_test;

namespace {

// A description of a file of the network that nobody here has: distinct name, size and
// hash for each `i`.
FileRecord entry(uint32_t i) {
  FileRecord file;
  char name[32];
  std::snprintf(name, sizeof name, "entry-%04u.bin", unsigned(i));
  file.setOrAddSpecialString(SPECIAL_NAME, name);
  file.setOrAddSpecialInt(SPECIAL_SIZE, 1000 + i);
  MD4Hash hash;
  hash.bytes[0] = 0xC0;
  hash.bytes[1] = uint8_t(i);
  hash.bytes[2] = uint8_t(i >> 8);
  file.setHash(hash);
  return file;
}

TEST(CollectionWiring, AllOfALargeCollectionIsStartedInFewEventsAndInOrder) {
  ScratchDir dir;
  RunningClient running(dir.path().string());
  ASSERT_TRUE(running.loaded());
  const size_t kEntries = 2000;
  running.run("col new big");
  std::shared_ptr<Collection> collection = running.client().ownCollections().current();
  ASSERT_TRUE(collection);
  for (uint32_t i = 0; i < kEntries; ++i) collection->addEntry(entry(i));

  EventLoop& loop = *running.client().eventLoop();
  const uint64_t posted_before = loop.posted();
  std::vector<std::string> shown = running.run("col all");
  // Nothing else of an idle client without a server posts events.
  const uint64_t batches = (kEntries + CollectionWiring::kDownloadBatch - 1) / CollectionWiring::kDownloadBatch;
  EXPECT_EQ(loop.posted() - posted_before, batches);

  DownloadManager& manager = running.client().downloadWiring()->manager();
  ASSERT_TRUE(support::eventually([&] { return manager.count() == kEntries; }, std::chrono::seconds(120)))
      << manager.count();
  std::vector<std::shared_ptr<Download>> downloads = manager.downloads();
  for (uint32_t i = 0; i < kEntries; ++i) {
    const FileRecord expected = entry(i);
    ASSERT_EQ(downloads[i]->snapshot().name, expected.name()) << i;
    ASSERT_EQ(downloads[i]->hash(), expected.hash()) << i;
  }
  // Each file still says that it is being downloaded: the command once (a line of its own)
  // and the download manager once.
  const std::string last = "Downloading: " + entry(kEntries - 1).name();
  EXPECT_TRUE(support::eventually([&] {
    for (std::string& line : running.sink().take()) shown.push_back(std::move(line));
    return std::count(shown.begin(), shown.end(), last) == 1;
  }));
  for (uint32_t i = 0; i < kEntries; ++i) {
    const std::string line = "Downloading: " + entry(i).name();
    ASSERT_EQ(std::count(shown.begin(), shown.end(), line + "\n"), 1) << line;
    ASSERT_EQ(std::count(shown.begin(), shown.end(), line), 1) << line;
  }
}

}  // namespace
