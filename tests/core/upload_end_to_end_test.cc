// Uploads end to end on loopback: a client shares a directory (its own hasher hashes the
// file and publishes it to a real index server), a second client finds the file by a search
// and downloads it with `d 1` from the first, whose upload pool serves it; the views `vu`
// and `vq` of the uploading client while an upload limit keeps the transfer slow.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "clients_on_index.h"
#include "core/download_wiring.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "support/capture_sink.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using server_test::eventually;

constexpr size_t kFileBytes = 12 * 1024 * 1024;

class UploadEndToEnd : public ClientsOnIndex {
 protected:
  std::shared_ptr<Download> download(RunningClient& client) {
    auto list = client.client().downloadWiring()->manager().downloads();
    return list.empty() ? nullptr : list.front();
  }
};

TEST_F(UploadEndToEnd, SharedFileFoundAndDownloadedFromTheSharingClient) {
  const std::vector<uint8_t> data = randomBytes(kFileBytes, 91);
  const fs::path shared_dir = dir.path() / "to share";
  fs::create_directories(shared_dir);
  support::writeFile(shared_dir / "holiday movie.avi", data);

  auto sharer = startClient("sharer");
  sharer->run("a " + shared_dir.string());
  ASSERT_TRUE(eventually([&] { return sharedCount(*sharer) == 1; }, std::chrono::seconds(60)));
  // Slow enough that the transfer is still running while the views are read.
  EXPECT_EQ(command(*sharer, "dumax 0 40"), Lines{"Done."});
  connect(*sharer);

  auto fetcher = startClient("fetcher");
  connect(*fetcher);
  Lines results;
  for (int attempt = 0; attempt < 20 && results.size() != 2; ++attempt) {
    command(*fetcher, "s holiday");
    eventually([&] { return (results = command(*fetcher, "vr")).size() == 2; }, std::chrono::seconds(2));
  }
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
  EXPECT_EQ(results[1].rfind("(1) holiday movie.avi\t", 0), 0u) << results[1];
  command(*fetcher, "d 1");
  ASSERT_TRUE(eventually([&] { return download(*fetcher) != nullptr; }));

  // The sharer's view of the upload while it runs: the file, the peer and its speed.
  const std::regex upload_line(R"(\(1\) holiday movie\.avi\tfetcher\t([0-9]+\.[0-9]))");
  const std::regex total_line(R"(Total: [0-9]+\.[0-9]{2} \([0-9]+\.[0-9]{2}\))");
  Lines view;
  ASSERT_TRUE(eventually(
      [&] {
        view = command(*sharer, "vu");
        std::smatch speed;
        return view.size() == 3 && std::regex_match(view[1], speed, upload_line) && std::stod(speed[1]) > 0;
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(view) << ::testing::PrintToString(command(*fetcher, "m 1 v"));
  EXPECT_EQ(view[0], "File Name\t\tWho\t\tSpeed");
  EXPECT_TRUE(std::regex_match(view[2], total_line)) << view[2];
  EXPECT_GT(sharer->client().prefs().currentUpKbps.load(), 0.0f);
  // The one peer is served: no slot waits to be taken up, nobody waits in the queue.
  EXPECT_EQ(command(*sharer, "vq"), (Lines{"Assigned Slots: ", "\nWaiting: "}));
  EXPECT_FALSE(download(*fetcher)->file()->partVerified(0));

  // Without the limit the rest comes at once.
  command(*sharer, "dumax 0 0");
  const fs::path landed = fs::path(fetcher->client().prefs().incomingDir()) / "holiday movie.avi";
  ASSERT_TRUE(eventually([&] { return fs::exists(landed) && fs::file_size(landed) == data.size(); },
                         std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(landed), data);
  EXPECT_EQ(download(*fetcher)->status(), DownloadStatus::done);
  // The finished upload has left the sharer's list.
  EXPECT_TRUE(eventually([&] { return command(*sharer, "vu").size() == 2; }));
}

}  // namespace
