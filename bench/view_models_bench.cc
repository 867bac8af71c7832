// The web shell's tables on a client holding many items.
//
//   BM_DownloadsView      ViewModels::downloads() of a running client with 10,000 paused
//                         downloads (made-up names, hashes and sizes of one to three parts,
//                         started through the download manager).
//   BM_SearchResultsView  ViewModels::searchResults() of a running client whose results list
//                         holds 10,000 file results (name, size, type, format, availability).
//
//   BM_DownloadList       the core's half of BM_DownloadsView: DownloadService::downloads().
//   BM_DownloadRows       the view's half: the table built from that list.
//
// Each iteration builds the whole table, rows, cells and extra data; the target is well
// under 50 ms per table. Counter rows: the rows of the table built.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "core/client_fixture.h"
#include "core/download_wiring.h"
#include "formats/meta_tag.h"
#include "records/file_record.h"
#include "server/search.h"
#include "server/server_link.h"
#include "support/scratch_dir.h"
#include "webshell/view_models.h"
#include "webshell/view_rows.h"
#include "made_up_records.h"

namespace {

constexpr int kItems = 10000;

// One client for both benchmarks, started at the first use.
struct ViewedClient {
  ViewedClient() : scratch("tn-view-bench"), dir(scratch.file("client")) {
    std::filesystem::create_directories(dir);
    client_test::writePrefs(dir, support::freeTcpPort(client_test::ownLoopbackAddress()), "viewer");
    client = std::make_unique<client_test::RunningClient>(dir);
    if (!client->loaded()) throw std::runtime_error("the client did not load");
    views = std::make_unique<ViewModels>(client->client());
  }
  support::ScratchDir scratch;
  std::string dir;
  std::unique_ptr<client_test::RunningClient> client;
  std::unique_ptr<ViewModels> views;
};

std::unique_ptr<ViewedClient> the_client;  // stopped in main(), before static destruction

ViewedClient& viewed() {
  if (!the_client) the_client = std::make_unique<ViewedClient>();
  return *the_client;
}

// Builds the table again and again; the counter "rows" tells its size.
template <typename Build>
void measure(benchmark::State& state, Build build) {
  size_t rows = 0;
  for (auto _ : state) {
    ViewTable table = build();
    rows = table.rows.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["rows"] = double(rows);
}

// The client with its 10,000 downloads, made at the first use.
ViewedClient& withDownloads() {
  ViewedClient& v = viewed();
  DownloadManager& manager = v.client->client().downloadWiring()->manager();
  if (manager.count() < size_t(kItems)) {
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 random(77);
    for (int n = 0; n < kItems; ++n) {
      const FileRecord record = madeUpRecord(n, "view download " + std::to_string(n) + ".avi", random);
      manager.startDownload(record);
      std::shared_ptr<Download> download = manager.find(record.hash());
      if (!download) throw std::runtime_error("download " + std::to_string(n) + " was not created");
      manager.pause(download);
    }
    std::printf("%d downloads created and paused in %.1f s\n", kItems,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return v;
}

void BM_DownloadsView(benchmark::State& state) {
  ViewedClient& v = withDownloads();
  measure(state, [&v] { return v.views->downloads(); });
}
BENCHMARK(BM_DownloadsView)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves of the above: the core's copy of its download list, and the rows built
// from that copy.
void BM_DownloadList(benchmark::State& state) {
  DownloadService* service = withDownloads().client->client().downloads();
  for (auto _ : state) benchmark::DoNotOptimize(service->downloads());
}
BENCHMARK(BM_DownloadList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadRows(benchmark::State& state) {
  const std::vector<DownloadInfo> list = withDownloads().client->client().downloads()->downloads();
  measure(state, [&list] { return downloadTable(list); });
}
BENCHMARK(BM_DownloadRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchResultsView(benchmark::State& state) {
  ViewedClient& v = viewed();
  FileRecordList& results = v.client->client().serverLink().results().files();
  {
    u9_lock_guard hold(results.lock());
    std::mt19937 random(78);
    const char* types[] = {"Audio", "Video", "Image", "Doc"};
    while (results.count() < size_t(kItems)) {
      const int n = int(results.count());
      auto record = std::make_unique<FileRecord>(madeUpRecord(n, "view result " + std::to_string(n) + ".avi", random));
      record->setOrAddSpecialString(SPECIAL_TYPE, types[random() % 4]);
      record->setOrAddSpecialString(SPECIAL_FORMAT, "avi");
      record->setOrAddSpecialInt(SPECIAL_AVAILABILITY, uint32_t(1 + random() % 50));
      results.append(std::move(record));
    }
  }
  measure(state, [&v] { return v.views->searchResults(); });
}
BENCHMARK(BM_SearchResultsView)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_client.reset();
  return 0;
}
