// A partial download's record of many gaps: how long its save takes, and its load at the
// next start (the scan of the temporary directory and the taking of the gaps). The gap
// count is the argument: one-byte gaps a byte apart, as a peer sending single bytes out of
// order could have left them; past the record's ceilings the save coarsens them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "downloads/gap_counter.h"
#include "downloads/part_file.h"
#include "support/scratch_dir.h"

namespace {

class QuietOwner : public PartFileOwner {
 public:
  QuietOwner() : counter_(UINT32_MAX) {}
  const char* text(int) const override { return ""; }
  void show(const std::string&) override {}
  GapCounter& gapCounter() override { return counter_; }
  void partsVerified() override {}

 private:
  GapCounter counter_;
};

// A download of 2 * gaps bytes with `gaps` one-byte gaps, saved in `temp`; null when it
// could not be made.
std::unique_ptr<PartFile> saveScattered(const std::shared_ptr<QuietOwner>& owner, const std::string& temp,
                                        uint32_t gaps) {
  PartRecord request;
  request.setOrAddSpecialString(SPECIAL_NAME, "scattered.bin");
  request.setOrAddSpecialInt(SPECIAL_SIZE, 2 * gaps);
  auto file = std::make_unique<PartFile>(owner, temp);
  if (!file->create(request)) return nullptr;
  std::vector<GapRange> scattered;
  for (uint32_t i = 0; i < gaps; ++i) scattered.push_back({2 * i + 1, 2 * i + 2});
  file->gaps().assign(scattered);
  return file->saveRecord() ? std::move(file) : nullptr;
}

void BM_RecordLoad(benchmark::State& state) {
  support::ScratchDir dir("tn-record-bench");
  auto owner = std::make_shared<QuietOwner>();
  if (!saveScattered(owner, dir.path().string(), uint32_t(state.range(0)))) {
    state.SkipWithError("the record could not be saved");
    return;
  }
  size_t loaded_gaps = 0;
  for (auto _ : state) {
    std::vector<FoundRecord> found = PartFile::loadAll(dir.path().string(), *owner);
    if (found.size() != 1) {
      state.SkipWithError("the record did not load");
      return;
    }
    PartFile file(owner, dir.path().string());
    file.loadRecord(*found[0].record, found[0].file_name);
    loaded_gaps = file.gaps().count();
  }
  state.counters["gaps_loaded"] = double(loaded_gaps);
}
BENCHMARK(BM_RecordLoad)->Arg(1000)->Arg(15000)->Arg(30000)->Arg(137251)->Unit(benchmark::kMillisecond);

void BM_RecordSave(benchmark::State& state) {
  support::ScratchDir dir("tn-record-bench");
  auto owner = std::make_shared<QuietOwner>();
  std::unique_ptr<PartFile> file = saveScattered(owner, dir.path().string(), uint32_t(state.range(0)));
  if (!file) {
    state.SkipWithError("the record could not be saved");
    return;
  }
  for (auto _ : state) file->saveRecord();
}
BENCHMARK(BM_RecordSave)->Arg(1000)->Arg(30000)->Arg(137251)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
