// A client start whose "share.dat" lists the argument's number of directories that no
// longer exist: the CPU time of the whole process (all threads) from start until its
// hasher has walked the list, dropped every missing directory and saved the list, and the
// ShareList's work figure per directory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "core/client_fixture.h"
#include "share/share_list.h"

namespace {

using namespace client_test;

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "share.dat": each directory as a 16-bit little-endian length and its bytes.
void writeShareDat(const std::string& path, int64_t count) {
  std::ofstream out(path, std::ios::binary);
  for (int64_t i = 0; i < count; ++i) {
    const std::string dir = "/nonexistent/trellisnode-bench/shared directory " + std::to_string(i);
    out.put(char(dir.size() & 0xFF)).put(char(dir.size() >> 8));
    out << dir;
  }
}

void BM_StartWithMissingDirectories(benchmark::State& state) {
  double cpu = 0;
  double steps_per_directory = 0;
  size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir{"share-start-bench"};
    writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "bench");
    writeShareDat(dir.file("share.dat"), state.range(0));
    const double before = cpuSeconds();
    state.ResumeTiming();
    RunningClient client(dir.path().string());
    state.PauseTiming();
    cpu = cpuSeconds() - before;
    left = client.client().shareList().size();
    steps_per_directory = double(client.client().shareList().steps()) / double(state.range(0));
    if (!client.loaded() || left != 1) state.SkipWithError("the missing directories were not all dropped");
    client.stop();
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = cpu;
  state.counters["directories_left"] = double(left);
  state.counters["steps_per_directory"] = steps_per_directory;
}
BENCHMARK(BM_StartWithMissingDirectories)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
