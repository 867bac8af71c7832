// An honest source behind silent ones: a client downloads a 1 MB file whose sources, in the
// order a server names them, are N silent loopback peers (each takes the connection and
// never says a word) and then one real sharing client, logged in to a real index server.
// Default settings ("maxCon" 45).
//
//   BM_HonestBehindSilentSources/N  reached_s: from the sources being named until the file
//                           is done in the incoming directory (the transfer itself takes
//                           milliseconds); silent_accepted and silent_let_go: connections
//                           the silent peers took and that the downloader closed by then.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/client_fixture.h"
#include "core/download_wiring.h"
#include "formats/md4.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "support/scratch_dir.h"
#include "support/silent_peers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using client_test::dotted;
using client_test::ownLoopbackAddress;
using client_test::RunningClient;

constexpr size_t kFileBytes = 1000 * 1000;  // one part: its hash is the MD4 of the bytes

void BM_HonestBehindSilentSources(benchmark::State& state) {
  const size_t silent_count = size_t(state.range(0));
  support::ScratchDir dir("tn-silent-bench");
  server_test::IndexServerProcess index(dotted(ownLoopbackAddress()), "Home");
  if (!index.start()) {
    state.SkipWithError("the index server did not start");
    return;
  }
  std::vector<uint8_t> data(kFileBytes);
  std::mt19937 random(61);
  for (auto& b : data) b = uint8_t(random());
  MD4Hash hash;
  MD4Context::digest(data.data(), data.size(), hash.bytes);
  const fs::path shared_dir = dir.path() / "share";
  fs::create_directories(shared_dir);
  support::writeFile(shared_dir / "pond.bin", data);

  auto home = [&](const std::string& name) {
    const std::string path = (dir.path() / name).string();
    fs::create_directories(path);
    client_test::writePrefs(path, support::freeTcpPort(ownLoopbackAddress()), name);
    return path;
  };
  Preferences sharer_prefs, fetcher_prefs;  // depends-on: declared before the clients
  RunningClient sharer(home("sharer"), true, nullptr, &sharer_prefs);
  sharer.run("a " + shared_dir.string());
  auto shared = [&] {
    FileRecordList& files = sharer.client().sharedFiles();
    u9_lock_guard hold(files.lock());
    return files.count() == 1;
  };
  if (!support::eventually(shared, std::chrono::seconds(60))) {
    state.SkipWithError("the sharer did not hash its file");
    return;
  }
  sharer.run("n " + index.ipText() + " " + std::to_string(index.port()));
  sharer.run("c 1");
  if (!support::eventually([&] { return sharer.client().serverLink().isLoggedIn(); }, std::chrono::seconds(30))) {
    state.SkipWithError("the sharer did not log in");
    return;
  }

  std::vector<uint32_t> ips;
  for (size_t i = 0; i < silent_count; ++i) ips.push_back(ownLoopbackAddress());
  support::SilentPeers silent(ips);
  RunningClient fetcher(home("fetcher"), true, nullptr, &fetcher_prefs);
  fetcher.run("dllink tnd4://|file|pond.bin|" + std::to_string(data.size()) + "|" + hash.toHex() + "|");
  DownloadWiring& wiring = *fetcher.client().downloadWiring();
  if (!support::eventually([&] { return wiring.manager().find(hash) != nullptr; }, std::chrono::seconds(10))) {
    state.SkipWithError("the download did not start");
    return;
  }
  std::vector<SourceAddress> sources;
  for (size_t i = 0; i < silent.size(); ++i) sources.push_back({silent.ip(i), silent.port(i)});
  sources.push_back({sharer.bindIp(), uint16_t(sharer.client().prefs().port())});
  const fs::path landed = fs::path(fetcher.client().prefs().incomingDir()) / "pond.bin";

  double reached_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    wiring.foundSources(hash, sources, 0, 0);
    const bool done = support::eventually(
        [&] {
          std::error_code error;
          return fs::file_size(landed, error) == data.size();
        },
        std::chrono::seconds(900));
    reached_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) state.SkipWithError("the download did not complete within 900 s");
  }
  state.counters["reached_s"] = reached_s;
  state.counters["silent_accepted"] = silent.accepted();
  state.counters["silent_let_go"] = silent.closedByPeer();
  fetcher.stop();
  sharer.stop();
}

}  // namespace

BENCHMARK(BM_HonestBehindSilentSources)->Arg(60)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
