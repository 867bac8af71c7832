// The client program downloading: a file found by a search and started with `d 1` lands in
// the incoming directory; a client killed with SIGKILL in the middle of the download starts
// again from its partial-download record and finishes with the right file, without fetching
// the checked part again. A real index server and a scripted uploader on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "console_process.h"
#include "support/scripted_uploader.h"
#include "support/wait.h"

using namespace console_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr uint32_t kPart = 9728000;

class ConsoleDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(index.ready());
    data.resize(2 * kPart + 300000);
    std::mt19937 random(5);
    for (auto& b : data) b = uint8_t(random());
    support::writeFile(files.file("movie.bin"), data);
    support::UploaderScript script;
    script.path = files.file("movie.bin");
    script.name = "shared movie.avi";
    // Slow enough that the kill lands in the middle.
    script.rate_bytes_per_s = 4 * 1024 * 1024;
    uploader = std::make_unique<support::ScriptedUploader>(ipOf(address(71)), script);
    ASSERT_NE(uploader->joinIndex(ipOf(index.ipText()), index.port()), 0u);
  }

  std::unique_ptr<ChildProcess> start() {
    auto process = std::make_unique<ChildProcess>(Lines{kClient, "--dir", dir.str(), "--bind", address(72), "--web-port", "0"});
    EXPECT_TRUE(process->started());
    return process;
  }
  void connect(ChildProcess& client) {
    client.transcript(index.addCommand());  // "added", or already listed after a restart
    client.send("c 1");
    Lines seen;
    ASSERT_TRUE(client.waitForLine("Trellisnode Connected To: Home", &seen)) << ::testing::PrintToString(seen);
  }
  // The bytes transferred that `vd` shows for the first download, in KiB.
  static long transferredKiB(ChildProcess& client) {
    static const std::regex row(R"(^\t\t[^\t]+\t\d+k\t(\d+)k\t.*)");
    for (const std::string& line : client.transcript("vd")) {
      std::smatch m;
      if (std::regex_match(line, m, row)) return std::stol(m[1]);
    }
    return -1;
  }
  fs::path landed() const { return fs::path(dir.file("incoming")) / "shared movie.avi"; }

  ScratchDir dir;
  ScratchDir files;
  IndexChild index{address(70), "Home", "downloads"};
  std::vector<uint8_t> data;
  std::unique_ptr<support::ScriptedUploader> uploader;
};

TEST_F(ConsoleDownload, KilledInTheMiddleFinishesAfterARestart) {
  auto client = start();
  connect(*client);
  Lines results;
  for (int attempt = 0; attempt < 20; ++attempt) {
    client->transcript("s movie");
    for (int poll = 0; poll < 20 && results.size() < 2; ++poll) {
      results = client->transcript("vr");
      if (results.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (results.size() >= 2) break;
  }
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
  EXPECT_EQ(results[1], "(1) shared movie.avi\t" + std::to_string(data.size()) + "\t1\t");
  client->send("d 1");
  ASSERT_TRUE(client->waitForLine("Downloading: shared movie.avi"));
  // The record as the new download saved it: one gap over the whole file.
  fs::path record;
  ASSERT_TRUE(support::eventually([&] {
    for (const auto& entry : fs::directory_iterator(dir.file("temp"))) {
      if (entry.path().extension() == ".met") record = entry.path();
    }
    return !record.empty();
  }));
  const std::vector<uint8_t> first_record = support::readFile(record);

  // Killed once more than a part has arrived and the record was saved again (when the
  // part passed its check).
  ASSERT_TRUE(support::eventually([&] { return transferredKiB(*client) > long(kPart / 1024) + 2000; },
                                  std::chrono::seconds(60)));
  ASSERT_TRUE(support::eventually([&] { return support::readFile(record) != first_record; },
                                  std::chrono::seconds(30)));
  ASSERT_FALSE(fs::exists(landed()));
  client->signal(SIGKILL);
  client->wait(std::chrono::seconds(10));
  client.reset();
  // What the uploader sends after this point is what the restart asked for: its threads
  // serving the dead client have stopped.
  ASSERT_TRUE(support::eventually([&] { return uploader->liveConnections() == 0; }));
  const uint64_t sent_before = uploader->bytesSent();

  client = start();
  const Lines view = client->transcript("vd");
  ASSERT_GE(view.size(), 2u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[1], "(1) shared movie.avi:");
  connect(*client);
  ASSERT_TRUE(support::eventually([&] { return fs::exists(landed()) && fs::file_size(landed()) == data.size(); },
                                  std::chrono::seconds(120)));
  EXPECT_EQ(support::readFile(landed()), data);
  // At least the checked first part was kept.
  EXPECT_LE(uploader->bytesSent() - sent_before, data.size() - kPart);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait(std::chrono::seconds(20)), std::optional<int>(0));
}

}  // namespace
