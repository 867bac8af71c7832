// Adding N shared files one at a time as the hasher does: each is looked up by digest in
// the shared list and appended when absent. The argument is N.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "records/file_record.h"

namespace {

MD4Hash digestOf(uint64_t n) {
  uint8_t bytes[16] = {};
  const uint64_t spread = n * 0x9e3779b97f4a7c15ULL;
  std::memcpy(bytes, &n, sizeof n);
  std::memcpy(bytes + 8, &spread, sizeof spread);
  return MD4Hash(bytes);
}

void BM_AddSharedOneByOne(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<MD4Hash> digests;
  for (int64_t i = 0; i < n; ++i) digests.push_back(digestOf(uint64_t(i)));
  for (auto _ : state) {
    FileRecordList shared;
    u9_lock_guard hold(shared.lock());
    for (const MD4Hash& d : digests) {
      if (shared.findByHashLocked(d)) continue;
      auto record = std::make_unique<FileRecord>();
      record->setHash(d);
      shared.append(std::move(record));
    }
    benchmark::DoNotOptimize(shared.count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddSharedOneByOne)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
