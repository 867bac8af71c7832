// Two low-ID clients with one number, end to end on loopback: two real index servers on one
// address (each numbers its low IDs from 1), a client with a low ID behind each, both with
// the same low ID and the same peer port. A third client downloads a file from each of
// them, and both finish; both download one file from the same uploader, and both are
// served under their own names and finish. Taken for one peer, the second's source rides
// the first's connection (which has not its file) and the uploader grants one of them the
// other's slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "clients_on_index.h"
#include "formats/md4.h"
#include "support/blocked_port.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using server_test::eventually;

constexpr auto kTransferLimit = std::chrono::seconds(90);

struct SharedFile {
  std::string name;
  std::vector<uint8_t> data;
  // "dllink tnd4://|file|NAME|SIZE|HASH|" (one part: the hash is the MD4 of the bytes).
  std::string dllink() const {
    MD4Hash hash;
    MD4Context::digest(data.data(), data.size(), hash.bytes);
    return "dllink tnd4://|file|" + name + "|" + std::to_string(data.size()) + "|" + hash.toHex() + "|";
  }
};

class LowIdPeersEndToEnd : public ClientsOnIndex {
 protected:
  void SetUp() override {
    ClientsOnIndex::SetUp();
    // The second server on the first one's address: only the port tells them apart.
    second = std::make_unique<server_test::IndexServerProcess>(index->ipText(), "Second");
    ASSERT_TRUE(second->start());
  }

  // A client on a fresh address whose peer port `port` is blocked there: it has no door and
  // the server it logs in to (`home`) gives it a low ID. It shares `file` (when named) and
  // lists the other server too, so that it can ask that one for sources by datagram.
  RunningClient* startLowId(const std::string& name, uint16_t port, const server_test::IndexServerProcess& home,
                            const server_test::IndexServerProcess& other, const SharedFile* file) {
    const uint32_t ip = ownLoopbackAddress();
    blocked.push_back(std::make_unique<support::BlockedPort>(ip, port));
    EXPECT_TRUE(blocked.back()->bound()) << dotted(ip) << ":" << port;
    RunningClient* client = startClient(name, ip, port);
    EXPECT_EQ(client->client().peerDoor(), nullptr);
    if (file) share(*client, *file);
    connect(*client, home);
    client->run("n " + other.ipText() + " " + std::to_string(other.port()));
    return client;
  }
  // The two low-ID clients, "lowa" behind the first server and "lowb" behind the second,
  // on the same peer port of their own addresses: they get the same low ID.
  void startLowIdPair(const SharedFile* a_file, const SharedFile* b_file) {
    const uint16_t port = support::freeTcpPort(ownLoopbackAddress());
    ASSERT_NE(port, 0);
    lowa = startLowId("lowa", port, *index, *second, a_file);
    lowb = startLowId("lowb", port, *second, *index, b_file);
    const uint32_t id = lowa->client().prefs().clientId();
    ASSERT_TRUE(ClientRecord::isLowId(id)) << id;
    ASSERT_EQ(lowb->client().prefs().clientId(), id);
  }

  void share(RunningClient& client, const SharedFile& file) {
    const fs::path shared_dir = dir.path() / (client.client().prefs().userName() + " shares");
    fs::create_directories(shared_dir);
    support::writeFile(shared_dir / file.name, file.data);
    client.run("a " + shared_dir.string());
    ASSERT_TRUE(eventually([&] { return sharedCount(client) == 1; }, std::chrono::seconds(60)));
  }
  // True once `file` has landed whole in the client's incoming directory (its bytes are
  // then compared by the caller).
  bool landed(RunningClient& client, const SharedFile& file) {
    const fs::path path = fs::path(client.client().prefs().incomingDir()) / file.name;
    return eventually([&] { return fs::exists(path) && fs::file_size(path) == file.data.size(); }, kTransferLimit);
  }
  std::vector<uint8_t> landedBytes(RunningClient& client, const SharedFile& file) {
    return support::readFile(fs::path(client.client().prefs().incomingDir()) / file.name);
  }

  std::unique_ptr<server_test::IndexServerProcess> second;
  std::vector<std::unique_ptr<support::BlockedPort>> blocked;
  RunningClient* lowa = nullptr;
  RunningClient* lowb = nullptr;
};

TEST_F(LowIdPeersEndToEnd, ThirdClientDownloadsFromBothLowIdClientsWithOneNumber) {
  const SharedFile lantern{"lantern log.bin", randomBytes(2 * 1024 * 1024 + 333, 41)};
  const SharedFile harbour{"harbour notes.bin", randomBytes(2 * 1024 * 1024 + 777, 42)};
  startLowIdPair(&lantern, &harbour);
  if (HasFatalFailure()) return;
  // Slow: its connection to the fetcher is still open when the other one's source comes.
  EXPECT_EQ(command(*lowa, "dumax 0 40"), Lines{"Done."});

  // Behind the first server; the second names the source of the harbour notes by datagram.
  auto fetcher = startClient("fetcher");
  connect(*fetcher);
  ASSERT_FALSE(ClientRecord::isLowId(fetcher->client().prefs().clientId()));
  fetcher->run("n " + second->ipText() + " " + std::to_string(second->port()));
  command(*fetcher, lantern.dllink());
  Lines sources;
  ASSERT_TRUE(eventually(
      [&] {
        sources = command(*fetcher, "m 1 v");
        return std::any_of(sources.begin(), sources.end(),
                           [](const std::string& line) { return line.find("\tTransferring\t") != std::string::npos; });
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(sources);

  command(*fetcher, harbour.dllink());
  ASSERT_TRUE(landed(*fetcher, harbour)) << ::testing::PrintToString(command(*fetcher, "m 2 v"));
  EXPECT_EQ(landedBytes(*fetcher, harbour), harbour.data);
  command(*lowa, "dumax 0 0");
  ASSERT_TRUE(landed(*fetcher, lantern)) << ::testing::PrintToString(command(*fetcher, "m 1 v"));
  EXPECT_EQ(landedBytes(*fetcher, lantern), lantern.data);
}

TEST_F(LowIdPeersEndToEnd, BothLowIdClientsAreServedByOneUploaderUnderTheirOwnNames) {
  const SharedFile beacon{"beacon film.bin", randomBytes(3 * 1024 * 1024 + 101, 43)};
  auto uploader = startClient("uploader");
  share(*uploader, beacon);
  // Slow enough that both uploads are still running while the view is read.
  EXPECT_EQ(command(*uploader, "dumax 0 40"), Lines{"Done."});
  connect(*uploader);
  startLowIdPair(nullptr, nullptr);
  if (HasFatalFailure()) return;

  // The second low-ID client learns the uploader from the first server, by datagram.
  command(*lowa, beacon.dllink());
  command(*lowb, beacon.dllink());
  const std::regex upload_row(R"(\(\d+\) beacon film\.bin\t(lowa|lowb)\t.*)");
  Lines view;
  ASSERT_TRUE(eventually(
      [&] {
        view = command(*uploader, "vu");
        std::set<std::string> served;
        for (const std::string& line : view) {
          std::smatch m;
          if (std::regex_match(line, m, upload_row)) served.insert(m[1]);
        }
        return served == std::set<std::string>{"lowa", "lowb"};
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(view) << ::testing::PrintToString(command(*uploader, "vq"));

  command(*uploader, "dumax 0 0");
  ASSERT_TRUE(landed(*lowa, beacon)) << ::testing::PrintToString(command(*lowa, "m 1 v"));
  ASSERT_TRUE(landed(*lowb, beacon)) << ::testing::PrintToString(command(*lowb, "m 1 v"));
  EXPECT_EQ(landedBytes(*lowa, beacon), beacon.data);
  EXPECT_EQ(landedBytes(*lowb, beacon), beacon.data);
}

}  // namespace
