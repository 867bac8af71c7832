// Uploads end to end on loopback: a client shares a directory (its own hasher hashes the
// file and publishes it to a real index server), a second client finds the file by a search
// and downloads it with `d 1` from the first, whose upload pool serves it; the views `vu`
// and `vq` of the uploading client while an upload limit keeps the transfer slow.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "client_fixture.h"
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

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 random(seed);
  for (auto& b : out) b = uint8_t(random());
  return out;
}

class UploadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    index = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), "Home");
    ASSERT_TRUE(index->start());
  }

  std::unique_ptr<RunningClient> startClient(const std::string& name) {
    const std::string home = (dir.path() / name).string();
    fs::create_directories(home);
    writePrefs(home, support::freeTcpPort(ownLoopbackAddress()), name);
    // Each client has its own identity: two clients of one process must not share one.
    prefs.push_back(std::make_unique<Preferences>());
    auto client = std::make_unique<RunningClient>(home, true, nullptr, prefs.back().get());
    EXPECT_TRUE(client->loaded());
    return client;
  }
  void connect(RunningClient& client) {
    client.run("n " + index->ipText() + " " + std::to_string(index->port()));
    client.run("c 1");
    ASSERT_TRUE(eventually([&] { return client.client().serverLink().isLoggedIn(); }));
  }
  size_t sharedCount(RunningClient& client) {
    FileRecordList& shared = client.client().sharedFiles();
    u9_lock_guard hold(shared.lock());
    return shared.count();
  }
  // The lines one command prints on `client`: its own output, whichever client's sink is
  // the process-wide one.
  Lines command(RunningClient& client, const std::string& line) {
    support::CaptureSink out({.install = false});
    CommandContext cx{out, nullptr};
    client.interpreter().dispatch(line.c_str(), cx);
    return out.take();
  }
  std::shared_ptr<Download> download(RunningClient& client) {
    auto list = client.client().downloadWiring()->manager().downloads();
    return list.empty() ? nullptr : list.front();
  }

  support::ScratchDir dir;
  std::unique_ptr<server_test::IndexServerProcess> index;
  std::vector<std::unique_ptr<Preferences>> prefs;  // depends-on: declared before the clients of a test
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
