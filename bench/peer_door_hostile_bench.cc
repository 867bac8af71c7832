// The client's peer door under hostile peers, against a client running in this process
// over loopback: 90 peers say hello, then each announces a 16 MiB message and sends 15 MiB
// of it. Reported: the growth of the process's resident memory (VmRSS) at its peak while
// they send, what the door's frame ledger held at most and dropped, and the time an honest
// peer's hello takes to be answered meanwhile.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/client_fixture.h"
#include "net/frame_watch.h"
#include "share/peer_connection.h"
#include "support/frame_peer.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

namespace {

using namespace client_test;
using support::Bytes;

// VmRSS of this process in KiB.
size_t residentKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

Bytes helloOf(uint8_t id) {
  using support::join;
  return support::frame(0x01, join({Bytes{0x10}, Bytes(16, id), support::le32(id), support::le16(4662),
                                    support::le32(0), support::le32(0), support::le16(0)}));
}

void BM_PeerDoorUnderLargeTrickledMessages(benchmark::State& state) {
  constexpr int kPeers = 90;
  constexpr size_t kSentBytes = 15u << 20;
  for (auto _ : state) {
    support::ScratchDir dir("peer-door-bench");
    const uint16_t port = support::freeTcpPort("127.0.0.1");
    // Room for the hostile peers and the honest one under the accept rule.
    writePrefs(dir.str(), port, "bench", [](Preferences& prefs) { prefs.maxConnections = 200; });
    RunningClient running(dir.str());
    if (!running.loaded() || !running.client().peerDoor()) {
      state.SkipWithError("client did not start");
      return;
    }
    const size_t base_kib = residentKib();
    std::atomic<size_t> peak_kib{base_kib};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        const size_t now = residentKib();
        if (now > peak_kib.load()) peak_kib.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::unique_ptr<support::FramePeer>> peers;
    for (int i = 0; i < kPeers; ++i) {
      auto peer = std::make_unique<support::FramePeer>(running.bindIp(), port);
      if (peer->connected() && peer->sendAll(helloOf(uint8_t(1 + i))) && peer->next()) peers.push_back(std::move(peer));
    }
    // Each sender announces 16 MiB and sends 15 MiB in 64 KiB pieces; dropped ones stop.
    std::vector<std::thread> senders;
    for (size_t s = 0; s < 4; ++s) {
      senders.emplace_back([&, s] {
        const Bytes header{0xE3, 0x00, 0x00, 0x00, 0x01, 0x4E};
        const Bytes piece(64 * 1024, 0x5A);
        for (size_t p = s; p < peers.size(); p += 4) {
          if (!peers[p]->sendAll(header)) continue;
          for (size_t sent = 0; sent < kSentBytes && peers[p]->sendAll(piece);) sent += piece.size();
        }
      });
    }
    for (std::thread& t : senders) t.join();
    // An honest peer meanwhile.
    const auto asked = std::chrono::steady_clock::now();
    support::FramePeer honest(running.bindIp(), port);
    const bool answered = honest.connected() && honest.sendAll(helloOf(200)) && honest.next();
    const double hello_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    done.store(true);
    sampler.join();
    const FrameLedger::Counts c = running.client().peerDoor()->frameWatch()->counts();
    state.counters["peers"] = double(peers.size());
    state.counters["rss_growth_MiB"] = double(peak_kib.load() - base_kib) / 1024.0;
    state.counters["ledger_peak_MiB"] = double(c.peak_held_bytes) / double(1 << 20);
    state.counters["dropped_over_ceiling"] = double(c.dropped_over_ceiling);
    state.counters["honest_hello_ms"] = answered ? hello_ms : -1.0;
  }
}
BENCHMARK(BM_PeerDoorUnderLargeTrickledMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
