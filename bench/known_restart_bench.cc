// The second start of a client whose shared files are all in its "known.met": how long
// from start until its shared-file list is rebuilt, it is logged in to a real
// trellis-index and the index has its files, and the peak memory of that start. Before the
// second start every file's content is replaced (same size and modification time), so the
// shared hashes equal the remembered ones only if no shared file was read.
//
// The file count is the benchmark's argument; KNOWN_RESTART_FILES overrides it (each start
// takes about SharedFileHasher::kStepMs per file). Also measured: the known-file lookups
// by name, size and time alone (BM_KnownFindBy), at the same scale.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/client_fixture.h"
#include "core/hasher_wiring.h"
#include "server/loopback.h"
#include "server/server_events.h"
#include "server/server_link.h"
#include "share/known_files.h"

namespace {

namespace fs = std::filesystem;
using namespace client_test;
using Clock = std::chrono::steady_clock;
using Hashes = std::map<std::string, std::string>;  // file name -> hash in hex

int64_t fileCount(const benchmark::State& state) {
  if (const char* text = std::getenv("KNOWN_RESTART_FILES")) return std::max(1L, std::atol(text));
  return state.range(0);
}

std::string fileName(int64_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "restart%05lld sample.txt", static_cast<long long>(i));
  return name;
}

// Between 1 and 4 KiB, different for every file; `fill` makes the content.
void writeSmallFile(const fs::path& path, int64_t i, char fill) {
  std::string content(size_t(1024 + (i * 7919) % 3072), fill);
  std::snprintf(content.data(), content.size(), "file %lld ", static_cast<long long>(i));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void setModified(const fs::path& path, time_t seconds) {
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

// Peak resident memory since resetPeak(), in KiB (getrusage's ru_maxrss after the reset).
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ResultCounter : public ServerEvents {
 public:
  void fileResults(size_t, size_t, bool) override { ++answers; }
  std::atomic<int> answers{0};
};

Hashes sharedHashes(Client& client) {
  Hashes out;
  FileRecordList& shared = client.sharedFiles();
  u9_lock_guard hold(shared.lock());
  for (const auto& item : shared.items()) {
    const auto* file = dynamic_cast<const FileRecord*>(item.get());
    if (file) out[file->name()] = file->hash().toHex();
  }
  return out;
}

bool hasherDone(RunningClient& client, std::chrono::seconds limit) {
  HasherWiring* hasher = client.client().ownHasher();
  return hasher && support::eventually([&] { return hasher->hasher().done(); }, limit);
}

// A search of the index for `name` until its one result comes back; its hash, "" if none.
std::string searchedHash(RunningClient& client, ResultCounter& counter, const std::string& word,
                         const std::string& name) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int before = counter.answers.load();
    client.run("s " + word);
    if (!support::eventually([&] { return counter.answers.load() > before; }, std::chrono::seconds(5))) continue;
    FileRecordList& results = client.client().serverLink().results().files();
    u9_lock_guard hold(results.lock());
    for (const auto& item : results.items()) {
      const auto* file = dynamic_cast<const FileRecord*>(item.get());
      if (file && file->name() == name) return file->hash().toHex();
    }
  }
  return "";
}

void BM_KnownRestart(benchmark::State& state) {
  const int64_t files = fileCount(state);
  const std::chrono::seconds walk_limit(30 + files * SharedFileHasher::kStepMs / 500);
  ScratchDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  const time_t modified = 1000000000;  // one time for all: lookups must compare names too
  for (int64_t i = 0; i < files; ++i) {
    writeSmallFile(shared / fileName(i), i, 'a');
    setModified(shared / fileName(i), modified);
  }
  const std::string share_dat = shared.string();
  support::writeFile(dir.path() / "share.dat",
                     support::join({support::bytes({int(share_dat.size() & 0xFF), int(share_dat.size() >> 8)}),
                                    support::text(share_dat)}));
  server_test::IndexServerProcess index(dotted(ownLoopbackAddress()), "Home");
  if (!index.start()) {
    state.SkipWithError("the index server did not start");
    return;
  }

  // First start: every file is hashed and remembered in "known.met".
  Hashes first;
  const auto hash_start = Clock::now();
  {
    writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "sharer");
    RunningClient client(dir.path().string());
    if (!hasherDone(client, walk_limit)) {
      state.SkipWithError("the first walk did not end");
      return;
    }
    first = sharedHashes(client.client());
  }
  const double first_start_s = secondsSince(hash_start);
  if (int64_t(first.size()) != files) {
    state.SkipWithError("the first start did not share every file");
    return;
  }
  // Other content under the same names, sizes and times: only a read would notice.
  for (int64_t i = 0; i < files; ++i) {
    writeSmallFile(shared / fileName(i), i, 'z');
    setModified(shared / fileName(i), modified);
  }

  const std::string last = fileName(files - 1);
  const std::string last_word = last.substr(0, last.find(' '));
  for (auto _ : state) {
    writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "sharer");
    ResultCounter counter;
    resetPeak();
    const auto start = Clock::now();
    // Returns once loaded and the walk has ended, or after 20 s of it: logged_in_s includes
    // that wait.
    RunningClient client(dir.path().string());
    client.client().setInterface(&counter);
    client.run("n " + index.ipText() + " " + std::to_string(index.port()));
    client.run("c 1");
    const bool logged_in = support::eventually([&] { return client.client().serverLink().isLoggedIn(); },
                                               std::chrono::seconds(30));
    const double logged_in_s = secondsSince(start);
    const bool walked = hasherDone(client, walk_limit);
    const double shared_s = secondsSince(start);
    const std::string published = logged_in && walked ? searchedHash(client, counter, last_word, last) : "";
    const double published_s = secondsSince(start);
    const long peak = peakKiB();

    const Hashes again = sharedHashes(client.client());
    if (!logged_in || !walked || again != first || published != first[last]) {
      state.SkipWithError(again != first ? "a shared file was read (its hash is not the known one)"
                                         : "not logged in, walked and published");
      return;
    }
    state.SetIterationTime(published_s);
    state.counters["files"] = double(files);
    state.counters["first_start_s"] = first_start_s;
    state.counters["logged_in_s"] = logged_in_s;
    state.counters["shared_list_s"] = shared_s;
    state.counters["published_s"] = published_s;
    state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  }
}

// findBy over a known-file list of n records, once for every record: the lookups of a
// start that finds every file known. All records share one modification time (files
// written together), the case where sizes and names must be compared.
void BM_KnownFindBy(benchmark::State& state) {
  const int64_t n = state.range(0);
  KnownFileList known;
  for (int64_t i = 0; i < n; ++i) {
    FileRecord record;
    record.setModified(1000000000);
    MD4Hash hash;
    std::memcpy(hash.bytes, &i, sizeof i);
    hash.bytes[15] = 1;
    record.setHash(hash);
    record.setOrAddSpecialString(SPECIAL_NAME, fileName(i).c_str());
    record.setOrAddSpecialInt(SPECIAL_SIZE, uint32_t(1024 + (i * 7919) % 3072));
    known.addNew(record);
  }
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t i = 0; i < n; ++i) {
      found += known.findBy(uint32_t(1024 + (i * 7919) % 3072), 1000000000, fileName(i)) != nullptr;
    }
    if (found != n) state.SkipWithError("a known file was not found");
  }
  state.counters["lookups"] = double(n);
  state.counters["s_per_lookup"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_KnownRestart)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnownFindBy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
