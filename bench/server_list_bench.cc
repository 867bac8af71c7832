// The server list at scale: loading a "server.met" of 300,000 entries (of which the list
// keeps its ceiling), the look-ups, sorting and saving over a full list, and one probe pass.
// Run: build/bench/bench/server_list_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server_list.h"
#include "settings/message_sink.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

// Swallows the log lines of the dropped servers.
class Discard : public u9_stream {
 public:
  uint32_t read(void*, uint32_t) override { return 0; }
  uint32_t write(const void*, uint32_t count) override { return count; }
};

// A "server.met" of `count` servers at 10.x.y.z:4661, each with a name, a preference and a
// history tag, as a list that has been used for a while holds them.
std::string writeServerMet(uint32_t count) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("server_list_bench." + std::to_string(::getpid()) + "." + std::to_string(count)))
                               .string();
  saveFileAtomically(path, [count](u9_stream& out) {
    write_8(out, 0x0E);
    write_32(out, count);
    for (uint32_t i = 0; i < count; ++i) {
      write_32(out, 10u | (i & 0xFFFFFF) << 8);
      write_16(out, 4661);
      write_32(out, 3);
      write_8(out, 2);  // Name
      write_string(out, "\x01");
      write_string(out, "server");
      write_8(out, 3);  // pref
      write_string(out, "\x0E");
      write_32(out, i % 3);
      write_8(out, 3);  // history
      write_string(out, "\x0D");
      write_32(out, i % 7);
    }
    return true;
  });
  return path;
}

void BM_LoadServerMet(benchmark::State& state) {
  static Discard discard;
  set_log_stream(&discard);
  const std::string path = writeServerMet(uint32_t(state.range(0)));
  for (auto _ : state) {
    ServerList list;
    benchmark::DoNotOptimize(list.loadFile(path));
    state.counters["kept"] = double(list.size());
  }
  std::remove(path.c_str());
  set_log_stream(nullptr);
}
BENCHMARK(BM_LoadServerMet)->Arg(300000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Operations on a full list (at its ceiling).
class FullList : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (list.size() != 0) return;
    const std::string path = writeServerMet(uint32_t(ServerList::kMaxServers));
    list.loadFile(path);
    std::remove(path.c_str());
  }
  ServerList list;
};

BENCHMARK_F(FullList, FindByAddress)(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.contains(10u | (i % ServerList::kMaxServers) << 8, 4661));
    ++i;
  }
}

BENCHMARK_DEFINE_F(FullList, SortedCopiesForAConnect)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(list.sortedCopies(ServerList::kConnectCandidates));
}
BENCHMARK_REGISTER_F(FullList, SortedCopiesForAConnect)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(FullList, Save)(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("server_list_bench.save." + std::to_string(::getpid())))
                               .string();
  for (auto _ : state) benchmark::DoNotOptimize(list.saveFile(path));
  std::remove(path.c_str());
}
BENCHMARK_REGISTER_F(FullList, Save)->Unit(benchmark::kMillisecond);

BENCHMARK_DEFINE_F(FullList, ProbePass)(benchmark::State& state) {
  size_t probes = 0;
  for (auto _ : state) {
    list.tick(ServerRecord::kProbePeriodMs + 1, false, [&](const ServerRecord&) { ++probes; });
  }
  state.counters["probes/pass"] = double(probes) / double(state.iterations());
}
BENCHMARK_REGISTER_F(FullList, ProbePass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
