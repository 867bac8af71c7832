// Sources that stay silent, end to end on loopback: a download whose first sources take the
// connection and never say a word, and whose one honest source is a real sharing client,
// still reaches the honest one and completes, the silent ones giving their connections up.
#include <gtest/gtest.h>

#include <filesystem>

#include "clients_on_index.h"
#include "core/download_wiring.h"
#include "formats/md4.h"
#include "support/silent_peers.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using server_test::eventually;

class SilentSourcesEndToEnd : public ClientsOnIndex {};

TEST_F(SilentSourcesEndToEnd, HonestSourceBehindSilentOnesIsReachedAndTheFileCompletes) {
  // One part: its hash is the MD4 of the bytes.
  const std::vector<uint8_t> data = randomBytes(3 * 1024 * 1024, 57);
  MD4Hash hash;
  MD4Context::digest(data.data(), data.size(), hash.bytes);
  const fs::path shared_dir = dir.path() / "to share";
  fs::create_directories(shared_dir);
  support::writeFile(shared_dir / "lake.bin", data);
  auto sharer = startClient("sharer");
  sharer->run("a " + shared_dir.string());
  ASSERT_TRUE(eventually([&] { return sharedCount(*sharer) == 1; }, std::chrono::seconds(60)));
  // Logged in, it says its high ID in its hellos. The downloader is not: no server names
  // sources to it but the test.
  connect(*sharer);

  // The silent sources take every connection the downloader may open for sources: with
  // "maxCon" 4 it keeps three for them.
  support::SilentPeers silent({ownLoopbackAddress(), ownLoopbackAddress(), ownLoopbackAddress()});
  auto fetcher = startClient("fetcher");
  ASSERT_EQ(command(*fetcher, "mcon 4"), Lines{"Done."});
  command(*fetcher, "dllink tnd4://|file|lake.bin|" + std::to_string(data.size()) + "|" + hash.toHex() + "|");
  DownloadWiring& wiring = *fetcher->client().downloadWiring();
  ASSERT_TRUE(eventually([&] { return wiring.manager().find(hash) != nullptr; }));
  // As a server names them: the silent ones first.
  std::vector<SourceAddress> sources;
  for (size_t i = 0; i < silent.size(); ++i) sources.push_back({silent.ip(i), silent.port(i)});
  sources.push_back({sharer->bindIp(), uint16_t(sharer->client().prefs().port())});
  wiring.foundSources(hash, sources, 0, 0);

  const fs::path landed = fs::path(fetcher->client().prefs().incomingDir()) / "lake.bin";
  // Generous: the silent sources are let go after their hello wait; before, they kept the
  // connections for minutes.
  ASSERT_TRUE(eventually([&] { return fs::exists(landed) && fs::file_size(landed) == data.size(); },
                         std::chrono::seconds(100)))
      << ::testing::PrintToString(command(*fetcher, "m 1 v"));
  EXPECT_EQ(support::readFile(landed), data);
  EXPECT_GE(silent.accepted(), 3);
  // The honest source got a connection only after a silent one gave its own up.
  EXPECT_GE(silent.closedByPeer(), 1);
}

}  // namespace
