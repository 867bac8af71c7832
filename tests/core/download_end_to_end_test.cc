// Downloads end to end on loopback: a real index server, scripted uploaders that publish a
// file to it and serve it, and a client that finds the file by a search, downloads it with
// `d 1` from the sources the server names, checks every part and lands it in its incoming
// directory; a part that arrives corrupted is fetched again; a client stopped in the middle
// resumes from its record.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "clients_on_index.h"
#include "core/download_wiring.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "support/scripted_uploader.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using server_test::eventually;

constexpr uint32_t kPart = 9728000;

class DownloadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    index = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), "Home");
    ASSERT_TRUE(index->start());
  }

  // A file of `size` bytes in the scratch directory, served by `count` uploaders.
  void serve(size_t size, int count, const std::function<void(support::UploaderScript&, int)>& script = nullptr) {
    data = randomBytes(size, 77);
    source_path = (dir.path() / "source.bin").string();
    support::writeFile(source_path, data);
    for (int i = 0; i < count; ++i) {
      support::UploaderScript s;
      s.path = source_path;
      s.name = "shared movie.avi";
      if (script) script(s, i);
      uploaders.push_back(std::make_unique<support::ScriptedUploader>(ownLoopbackAddress(), s));
      ASSERT_NE(uploaders.back()->joinIndex(index->ip(), index->port()), 0u);
    }
  }

  void startClient() {
    fs::create_directories(clientDir());
    writePrefs(clientDir(), support::freeTcpPort(ownLoopbackAddress()), "downloader");
    client = std::make_unique<RunningClient>(clientDir());
    ASSERT_TRUE(client->loaded());
  }
  std::string clientDir() const { return (dir.path() / "client").string(); }
  fs::path incoming() const { return fs::path(client->client().prefs().incomingDir()); }
  Lines run(const std::string& line) { return client->run(line); }

  void connect(bool add = true) {
    if (add) run("n " + index->ipText() + " " + std::to_string(index->port()));
    run("c 1");
    ASSERT_TRUE(eventually([&] { return client->client().serverLink().isLoggedIn(); }));
  }
  void searchAndDownload() {
    Lines results;
    // A search clears the results: each one gets time for its answer before the next.
    for (int attempt = 0; attempt < 20 && results.size() != 2; ++attempt) {
      run("s movie");
      eventually([&] { return (results = run("vr")).size() == 2; }, std::chrono::seconds(2));
    }
    ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
    EXPECT_EQ(results[1], "(1) shared movie.avi\t" + std::to_string(data.size()) + "\t" +
                              std::to_string(uploaders.size()) + "\t");
    run("d 1");
    ASSERT_TRUE(eventually([&] { return download() != nullptr; }));
  }
  bool finished(std::chrono::seconds limit) {
    const fs::path landed = incoming() / "shared movie.avi";
    return eventually([&] { return fs::exists(landed) && fs::file_size(landed) == data.size(); }, limit);
  }
  std::shared_ptr<Download> download() {
    auto list = client->client().downloadWiring()->manager().downloads();
    return list.empty() ? nullptr : list.front();
  }

  support::ScratchDir dir;
  std::unique_ptr<server_test::IndexServerProcess> index;
  std::vector<uint8_t> data;
  std::string source_path;
  std::vector<std::unique_ptr<support::ScriptedUploader>> uploaders;
  std::unique_ptr<RunningClient> client;
};

TEST_F(DownloadEndToEnd, FoundBySearchDownloadedFromSeveralSourcesChecked) {
  // Slowed so that the download is still running when the second and third sources start.
  serve(2 * kPart + 500000, 3, [](support::UploaderScript& s, int) { s.rate_bytes_per_s = 3 * 1024 * 1024; });
  startClient();
  connect();
  searchAndDownload();
  // `m 1 v` shows the sources while they transfer.
  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : run("m 1 v")) {
      if (line.find("\tTransferring\t") != std::string::npos) return true;
    }
    return false;
  }));
  ASSERT_TRUE(finished(std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(incoming() / "shared movie.avi"), data);
  EXPECT_EQ(download()->status(), DownloadStatus::done);
  EXPECT_EQ(run("m 1 v"), Lines{"shared movie.avi: 0 sources, 0 transferring"});
  EXPECT_TRUE(fs::is_empty(client->client().prefs().tempDir()));
  const Lines view = run("vd");
  ASSERT_GE(view.size(), 3u);
  EXPECT_EQ(view[1], "(1) shared movie.avi:");
  EXPECT_EQ(view[2].substr(0, view[2].find('\t', 2)), "\t\tDone");

  // Several sources served, and no byte range was asked of two of them.
  int serving = 0;
  std::vector<std::pair<uint32_t, uint32_t>> asked;
  for (const auto& u : uploaders) {
    serving += u->bytesSent() > 0;
    for (auto r : u->requestedRanges()) {
      if (std::find(asked.begin(), asked.end(), r) == asked.end()) asked.push_back(r);
    }
  }
  EXPECT_GE(serving, 2);
  std::sort(asked.begin(), asked.end());
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_LE(asked[i - 1].second, asked[i].first);
  // Each byte was sent once: nothing was asked twice or read back from another source.
  uint64_t sent = 0;
  for (const auto& u : uploaders) sent += u->bytesSent();
  EXPECT_EQ(sent, data.size());
}

TEST_F(DownloadEndToEnd, CorruptedPartIsFetchedAgain) {
  serve(2 * kPart + 500000, 1, [](support::UploaderScript& s, int) { s.corrupt_part = 1; });
  startClient();
  connect();
  searchAndDownload();
  ASSERT_TRUE(finished(std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(incoming() / "shared movie.avi"), data);
  EXPECT_GT(uploaders[0]->bytesSent(), data.size());
}

// The last missing part fails its check: its ranges are asked again of the source, which
// keeps its upload slot throughout (one connection, never released), until it comes whole.
struct LastPartRow {
  const char* name;
  int corrupt_times;
};
class LastPartFails : public DownloadEndToEnd, public ::testing::WithParamInterface<LastPartRow> {};

TEST_P(LastPartFails, ItsRangesAreAskedAgainOfTheSourceThatKeepsItsSlot) {
  const LastPartRow row = GetParam();
  serve(2 * kPart + 500000, 1, [&row](support::UploaderScript& s, int) {
    s.corrupt_part = 2;  // one source: the parts come in order, the last one last
    s.corrupt_times = row.corrupt_times;
  });
  startClient();
  connect();
  searchAndDownload();
  ASSERT_TRUE(finished(std::chrono::seconds(120))) << ::testing::PrintToString(uploaders[0]->requestedRanges());
  EXPECT_EQ(support::readFile(incoming() / "shared movie.avi"), data);
  // One upload slot throughout: the upload was asked for once.
  const auto ops = uploaders[0]->opcodesReceived();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x54), 1);
  uint64_t last_part_asked = 0;
  for (auto [start, end] : uploaders[0]->requestedRanges()) last_part_asked += start >= 2 * kPart ? end - start : 0;
  EXPECT_GE(last_part_asked, uint64_t(row.corrupt_times + 1) * 500000);
}

INSTANTIATE_TEST_SUITE_P(Rows, LastPartFails,
                         ::testing::Values(LastPartRow{"once", 1}, LastPartRow{"twice", 2}),
                         [](const ::testing::TestParamInfo<LastPartRow>& info) { return std::string(info.param.name); });

TEST_F(DownloadEndToEnd, LowIdSourceIsReachedThroughACallback) {
  serve(kPart + 500000, 1, [](support::UploaderScript& s, int) { s.firewalled = true; });
  startClient();
  connect();
  searchAndDownload();
  ASSERT_TRUE(finished(std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(incoming() / "shared movie.avi"), data);
  // A low ID names no address: the data came over the connection the uploader made when
  // the index server passed on the client's call-back request.
  EXPECT_EQ(uploaders[0]->bytesSent(), data.size());
}

TEST_F(DownloadEndToEnd, StoppedInTheMiddleResumesFromTheRecord) {
  serve(2 * kPart + 500000, 1, [](support::UploaderScript& s, int) { s.rate_bytes_per_s = 8 * 1024 * 1024; });
  startClient();
  connect();
  searchAndDownload();
  ASSERT_TRUE(eventually([&] { return download() && download()->file()->partVerified(0); }, std::chrono::seconds(60)));
  ASSERT_FALSE(fs::exists(incoming() / "shared movie.avi"));
  client.reset();  // stopped: the record holds what was received
  // What the uploader still wrote to the old connection before it saw it end counts before.
  ASSERT_TRUE(eventually([&] { return uploaders[0]->liveConnections() == 0; }, std::chrono::seconds(60)));
  const uint64_t before = uploaders[0]->bytesSent();

  client = std::make_unique<RunningClient>(clientDir());
  ASSERT_TRUE(client->loaded());
  ASSERT_TRUE(download());
  EXPECT_TRUE(eventually([&] { return download()->status() == DownloadStatus::queued; }));
  EXPECT_LE(download()->file()->gaps().missingBytes(), data.size() - kPart);
  connect(false);
  ASSERT_TRUE(finished(std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(incoming() / "shared movie.avi"), data);
  // The part received before the stop was not fetched again.
  EXPECT_LE(uploaders[0]->bytesSent() - before, data.size() - kPart);
}

}  // namespace
