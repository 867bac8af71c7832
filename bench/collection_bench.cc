// Opening a large collection: the time and the memory of Collection::load on a file of
// the argument's entries (of which at most Collection::kMaxEntries are kept). Memory is
// the process's resident set: the peak during the load (VmHWM, reset before it through
// /proc/self/clear_refs) and what stays resident after it, both above the resident set
// before the load, in MiB; and the size of the file.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "share/collection.h"
#include "support/large_collection.h"
#include "support/scratch_dir.h"

namespace {

// A "VmRSS"/"VmHWM" figure of /proc/self/status, in KiB; 0 when absent.
long statusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_OpenCollection(benchmark::State& state) {
  support::ScratchDir dir{"collection-bench"};
  const std::string path = dir.file("large.tnd4col");
  support::writeLargeCollection(path, uint32_t(state.range(0)));
  double peak_mib = 0, kept_mib = 0;
  size_t kept = 0;
  for (auto _ : state) {
    auto collection = std::make_unique<Collection>();
    // What earlier loads freed goes back to the system first: otherwise a load reuses it
    // and the resident set does not show what the load needs.
    ::malloc_trim(0);
    const long before = statusKib("VmRSS");
    resetPeakRss();
    if (!collection->load(path)) state.SkipWithError("the collection did not load");
    peak_mib = double(statusKib("VmHWM") - before) / 1024;
    kept_mib = double(statusKib("VmRSS") - before) / 1024;
    kept = collection->entryCount();
    state.PauseTiming();
    collection.reset();
    state.ResumeTiming();
  }
  state.counters["entries_kept"] = double(kept);
  state.counters["file_MiB"] = double(std::filesystem::file_size(path)) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["kept_rss_MiB"] = kept_mib;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenCollection)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
