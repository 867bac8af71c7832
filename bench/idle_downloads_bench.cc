// The cost of an idle client that holds many paused downloads.
//
//   BM_IdlePausedDownloads  1,000 downloads with made-up names, hashes and sizes are started
//                           through the download manager and paused, the client is stopped
//                           (every record saved) and started again, so that it loads them
//                           from its temporary directory and checks each one. Once none is
//                           "Hashing..." any more, the process's CPU time (getrusage, user +
//                           system, every thread) is measured over 10 s of idle.
//
// Counters: cpu_percent (of one core, over the idle window), create_s (starting and pausing
// them all), load_s (from the restart until every download has left hashing), loaded and
// paused (downloads after the restart).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/client_fixture.h"
#include "core/download_wiring.h"
#include "records/file_record.h"
#include "support/scratch_dir.h"
#include "made_up_records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDownloads = 1000;
constexpr auto kIdle = std::chrono::seconds(10);

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

void BM_IdlePausedDownloads(benchmark::State& state) {
  for (auto _ : state) {
    support::ScratchDir scratch("tn-idle-bench");
    const std::string dir = scratch.file("client");
    std::filesystem::create_directories(dir);
    client_test::writePrefs(dir, support::freeTcpPort(client_test::ownLoopbackAddress()), "idler");

    double create_s = 0;
    {
      client_test::RunningClient client(dir);
      if (!client.loaded()) throw std::runtime_error("the client did not load");
      const auto create_start = Clock::now();
      DownloadManager& manager = client.client().downloadWiring()->manager();
      std::mt19937 random(4242);
      for (int n = 0; n < kDownloads; ++n) {
        const FileRecord record = madeUpRecord(n, "idle download " + std::to_string(n) + ".bin", random);
        manager.startDownload(record);
        std::shared_ptr<Download> download = manager.find(record.hash());
        if (!download) throw std::runtime_error("download " + std::to_string(n) + " was not created");
        manager.pause(download);
      }
      if (manager.count() != size_t(kDownloads)) throw std::runtime_error("not every download was created");
      create_s = std::chrono::duration<double>(Clock::now() - create_start).count();
    }  // stopped: every record is saved in the temporary directory

    const auto restart = Clock::now();
    client_test::RunningClient client(dir);
    if (!client.loaded()) throw std::runtime_error("the client did not load again");
    DownloadManager& manager = client.client().downloadWiring()->manager();
    const bool checked = support::eventually(
        [&] {
          for (const auto& d : manager.downloads()) {
            if (d->status() == DownloadStatus::hashing) return false;
          }
          return true;
        },
        std::chrono::seconds(300));
    const double load_s = std::chrono::duration<double>(Clock::now() - restart).count();
    if (!checked) {
      state.SkipWithError("downloads were still hashing after 300 s");
      return;
    }
    int paused = 0;
    for (const auto& d : manager.downloads()) paused += d->status() == DownloadStatus::paused;

    const double cpu_before = cpuSeconds();
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(kIdle);
    const double cpu = cpuSeconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - idle_start).count();

    const double percent = 100.0 * cpu / wall;
    state.counters["cpu_percent"] = percent;
    state.counters["create_s"] = create_s;
    state.counters["load_s"] = load_s;
    state.counters["loaded"] = double(manager.count());
    state.counters["paused"] = paused;
    std::printf("%d downloads created and paused in %.2f s; ", kDownloads, create_s);
    std::printf("%zu downloads loaded in %.2f s, %d paused; idle for %.1f s: %.3f s CPU = %.2f%% of one core "
                "(target < 1%%)\n",
                manager.count(), load_s, paused, wall, cpu, percent);
  }
}
BENCHMARK(BM_IdlePausedDownloads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
