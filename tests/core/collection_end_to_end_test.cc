// Collections end to end on loopback: one client puts three of its shared files into a
// collection and publishes it (it lands in its incoming directory and is offered to a real
// index server with the type "Col"); a second client finds it by a search of that type,
// downloads the collection file, opens it and downloads every entry from the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "clients_on_index.h"
#include "core/collection_wiring.h"
#include "core/download_wiring.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "share/collection.h"
#include "support/capture_sink.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using server_test::eventually;

class CollectionEndToEnd : public ClientsOnIndex {
 protected:
  // The lines of one command, without their ends of line.
  Lines lines(RunningClient& client, const std::string& line) {
    Lines out = command(client, line);
    for (std::string& l : out) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
    }
    return out;
  }
  // Searches until the results view shows `rows` results (a header line and the rows).
  Lines searchUntil(RunningClient& client, const std::string& query, size_t rows) {
    Lines results;
    for (int attempt = 0; attempt < 20 && results.size() != rows + 1; ++attempt) {
      lines(client, "s " + query);
      eventually([&] { return (results = lines(client, "vr")).size() == rows + 1; }, std::chrono::seconds(2));
    }
    return results;
  }
  bool landed(RunningClient& client, const std::string& name, const std::vector<uint8_t>& data) {
    const fs::path path = fs::path(client.client().prefs().incomingDir()) / name;
    return fs::exists(path) && fs::file_size(path) == data.size() && support::readFile(path) == data;
  }
};

TEST_F(CollectionEndToEnd, PublishedCollectionIsFoundAndDownloadedWhole) {
  const fs::path shared_dir = dir.path() / "trip files";
  fs::create_directories(shared_dir);
  const std::vector<std::string> names = {"beach.bin", "hills.bin", "town.bin"};
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < names.size(); ++i) {
    // The second file spans two parts, so its parts are checked against a hash set.
    contents.push_back(randomBytes(i == 1 ? 9728000 + 4321 : 100000 + i * 777, uint32_t(40 + i)));
    support::writeFile(shared_dir / names[i], contents.back());
  }

  auto sharer = startClient("sharer");
  sharer->run("a " + shared_dir.string());
  ASSERT_TRUE(eventually([&] { return sharedCount(*sharer) == 3; }, std::chrono::seconds(60)));
  connect(*sharer);

  EXPECT_EQ(lines(*sharer, "col add 1"), Lines{"No Collection selected."});
  EXPECT_EQ(lines(*sharer, "col new summer trip"), Lines{"New collection summer trip"});
  for (int i = 1; i <= 3; ++i) lines(*sharer, "col add " + std::to_string(i));
  EXPECT_EQ(lines(*sharer, "col add 4"), Lines{"Invalid file number."});
  const Lines shown = lines(*sharer, "col");
  ASSERT_EQ(shown.size(), 5u) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown[0], "Collection summer trip: 3 entries");
  const std::string published = (fs::path(sharer->client().prefs().incomingDir()) / "summer trip").string();
  EXPECT_EQ(lines(*sharer, "col publish"), Lines{"Published the collection as " + published});
  EXPECT_EQ(sharedCount(*sharer), 4u);

  auto fetcher = startClient("fetcher");
  connect(*fetcher);
  EXPECT_EQ(lines(*fetcher, "p 1"), Lines{"No Collection selected."});
  const Lines results = searchUntil(*fetcher, "summer -Col", 1);
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
  EXPECT_EQ(results[1], "(1) " + std::to_string(fs::file_size(published)) + "\tsummer trip\tCol\t1\t");
  lines(*fetcher, "d 1");
  const std::vector<uint8_t> collection_bytes = support::readFile(published);
  ASSERT_TRUE(eventually([&] { return landed(*fetcher, "summer trip", collection_bytes); }, std::chrono::seconds(60)));

  const std::string opened = (fs::path(fetcher->client().prefs().incomingDir()) / "summer trip").string();
  const Lines open = lines(*fetcher, "col open summer trip");
  ASSERT_GE(open.size(), 2u) << ::testing::PrintToString(open);
  EXPECT_EQ(open[0], "Opened the collection " + opened);
  EXPECT_EQ(open[1], "Collection summer trip: 3 entries");
  EXPECT_EQ(lines(*fetcher, "p 4"), Lines{"Invalid Part number."});
  EXPECT_EQ(lines(*fetcher, "p 0"), Lines{"Invalid Part number."});

  // Every entry in the order the sharer put them in.
  Lines expected;
  std::vector<std::string> order;
  {
    std::shared_ptr<Collection> collection = fetcher->client().ownCollections().current();
    ASSERT_TRUE(collection);
    for (size_t i = 0; i < 3; ++i) {
      order.push_back(collection->entry(i)->name());
      expected.push_back("Downloading: " + order.back());
    }
  }
  EXPECT_EQ(lines(*fetcher, "col all"), expected);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_TRUE(eventually([&] { return landed(*fetcher, names[i], contents[i]); }, std::chrono::seconds(120)));
  }
  // The sharer's order: the shared-file list's, which `col add` numbers.
  std::vector<std::string> sharer_order;
  {
    FileRecordList& shared = sharer->client().sharedFiles();
    u9_lock_guard hold(shared.lock());
    for (size_t i = 0; i < 3; ++i) sharer_order.push_back(static_cast<const FileRecord&>(*shared.at(i)).name());
  }
  EXPECT_EQ(order, sharer_order);
}

TEST_F(CollectionEndToEnd, OpeningADamagedCollectionKeepsTheSelection) {
  auto client = startClient("solo");
  const fs::path incoming = client->client().prefs().incomingDir();
  support::writeFile(incoming / "broken", std::vector<uint8_t>{0x0A, 0x00, 'c', 'o', 'l'});
  EXPECT_EQ(lines(*client, "col new keep"), Lines{"New collection keep"});
  EXPECT_EQ(lines(*client, "col open broken"), Lines{"Could not open the collection broken"});
  EXPECT_EQ(lines(*client, "col open"), Lines{"Could not open the collection "});
  EXPECT_EQ(lines(*client, "col erase"), Lines{"Usage: col [open FILE | new NAME | add # | publish | all]"});
  EXPECT_EQ(lines(*client, "col"), (Lines{"Collection keep: 0 entries", "None."}));
  EXPECT_EQ(lines(*client, "col publish"), Lines{"Published the collection as " + (incoming / "keep").string()});
}

}  // namespace
