// The index server at scale: 1,000,000 file records published from 1,000 clients, then
// 10,000 searches of one to three words.
//
// IndexInProcess drives the FileIndex directly (publish throughput, search latency, heap per
// file); LoopbackServer runs the real server in this process and its clients over loopback
// TCP, every publish and search going through the socket pool and the message handlers.
// Figures are reported as counters and on one summary line each.
//
// Names are made of synthetic words drawn with Zipf's law (a few words are very common, most
// are rare), as are the query words.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "indexd_bench_support.h"

namespace {

using namespace indexd_bench;

// ---- in process ----

void BM_IndexInProcess(benchmark::State& state) {
  for (auto _ : state) {
    Corpus corpus;
    std::vector<std::pair<MD4Hash, std::unique_ptr<Meta>>> files;
    files.reserve(size_t(kClients) * kFilesPerClient);
    for (uint32_t n = 0; n < uint32_t(kClients) * kFilesPerClient; ++n) files.emplace_back(corpus.hash(n), corpus.file(n));
    std::vector<std::unique_ptr<SearchNode>> queries;
    for (int i = 0; i < kSearches; ++i) queries.push_back(corpus.query());

    const size_t heap_before = heapInUse();
    auto index = std::make_unique<FileIndex>();
    const auto publish_start = Clock::now();
    for (uint32_t n = 0; n < files.size(); ++n) index->publish(n / kFilesPerClient, files[n].first, *files[n].second);
    const double publish_s = std::chrono::duration<double>(Clock::now() - publish_start).count();
    const double heap_per_file = double(heapInUse() - heap_before) / index->fileCount();
    const double counted_per_file = double(index->memoryBytes()) / index->fileCount();
    files.clear();

    std::vector<double> latency;
    uint64_t results = 0;
    for (const auto& q : queries) {
      const auto t0 = Clock::now();
      u9_memory_stream answer;
      index->search(*q, 200, [&](const FileIndex::FileView& f) {
        writeResultRecord(answer, f.hash, f.tags, f.tags_size, f.availability);
        ++results;
      });
      latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const LatencySummary l = summarize(latency);
    state.counters["publishes_per_s"] = double(index->fileCount()) / publish_s;
    state.counters["search_median_us"] = l.median_us;
    state.counters["search_p99_us"] = l.p99_us;
    state.counters["heap_bytes_per_file"] = heap_per_file;
    state.counters["index_bytes_per_file"] = counted_per_file;
    state.counters["results_per_search"] = double(results) / kSearches;
    std::printf("in-process: %u files, %.0f publishes/s, search median %.1f us, p99 %.1f us, %.0f heap bytes/file "
                "(%.0f counted), %.1f results/search, %zu words\n",
                index->fileCount(), double(index->fileCount()) / publish_s, l.median_us, l.p99_us, heap_per_file,
                counted_per_file, double(results) / kSearches, index->words().wordCount());
  }
}
BENCHMARK(BM_IndexInProcess)->Iterations(1)->Unit(benchmark::kSecond);

// ---- over loopback ----

void BM_LoopbackServer(benchmark::State& state) {
  for (auto _ : state) {
    // 1,000 clients and as many server-side sockets in this one process.
    rlimit files_limit{};
    getrlimit(RLIMIT_NOFILE, &files_limit);
    files_limit.rlim_cur = files_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files_limit);

    Corpus corpus;
    std::vector<std::unique_ptr<SearchNode>> queries;
    for (int i = 0; i < kSearches; ++i) queries.push_back(corpus.query());
    // The heap before the server exists; the publish lists made next are freed before the
    // heap is read again, so the difference is what the server holds.
    const size_t heap_before = heapInUse();
    std::vector<std::unique_ptr<u9_memory_stream>> publishes;
    for (int c = 0; c < kClients; ++c) {
      auto list = std::make_unique<u9_memory_stream>(1 << 17);
      write_32(*list, kFilesPerClient);
      for (int i = 0; i < kFilesPerClient; ++i) {
        const uint32_t n = uint32_t(c * kFilesPerClient + i);
        MD4Hash h = corpus.hash(n);
        list->write(h.bytes, 16);
        write_32(*list, 0);
        write_16(*list, 0);
        corpus.file(n)->toNetwork(*list);
      }
      publishes.push_back(std::move(list));
    }
    ServerSettings settings;
    settings.bind_ip = textToIp("127.0.0.1");
    // 1,000 publish lists of about 70 KB arrive at the same instant: their unfinished frames
    // hold up to about 90 MB at once, past the default ceiling (which would drop the
    // largest of them).
    settings.frame_memory_bytes = size_t(256) << 20;
    IndexServer* server = nullptr;
    std::unique_ptr<IndexServer> owner;
    for (uint16_t port = 46100; port < 46400 && !server; port += 10) {
      settings.config.port = port;
      owner = std::make_unique<IndexServer>(settings);
      if (owner->start()) server = owner.get();
    }
    if (!server) {
      state.SkipWithError("no port for the server");
      return;
    }

    // Log in every client (port 0: nothing to connect back to, a low ID at once), from
    // addresses 127.0.1.1 .. 127.0.4.250.
    std::vector<std::unique_ptr<BenchClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      auto client = std::make_unique<BenchClient>();
      const uint32_t ip = textToIp(("127.0." + std::to_string(1 + c / 250) + "." + std::to_string(1 + c % 250)).c_str());
      if (!client->connect(ip, settings.config.port)) {
        state.SkipWithError("cannot connect");
        return;
      }
      u9_memory_stream login;
      MD4Hash user = corpus.hash(uint32_t(c));
      login.write(user.bytes, 16);
      write_32(login, 0);
      write_16(login, 0);
      Meta tags;
      tags.setOrAddSpecialString(SPECIAL_NAME, ("user" + std::to_string(c)).c_str());
      tags.toNetwork(login);
      client->queue(OP_LOGIN, login);
      while (!client->flush()) client->socket().wait(U9_WRITABLE, 1000);
      client->await(OP_SERVER_STATUS);
      clients.push_back(std::move(client));
    }

    // Every client publishes its list, then asks for the status: its answer comes once the
    // server has handled the list.
    const auto publish_start = Clock::now();
    const u9_memory_stream none;
    for (int c = 0; c < kClients; ++c) {
      clients[c]->queue(OP_PUBLISH, *publishes[c]);
      clients[c]->queue(OP_GET_STATS, none);
    }
    std::vector<bool> flushed(kClients, false), answered(kClients, false);
    int pending = kClients;
    while (pending > 0) {
      bool progress = false;
      for (int c = 0; c < kClients; ++c) {
        if (!flushed[c]) {
          flushed[c] = clients[c]->flush();
          progress = true;
        }
        if (clients[c]->broken()) {
          state.SkipWithError("a publishing client was dropped");
          return;
        }
        if (!answered[c]) {
          for (uint8_t op : clients[c]->poll()) {
            if (op == OP_SERVER_STATUS && !answered[c]) {
              answered[c] = true;
              --pending;
              progress = true;
            }
          }
        }
      }
      if (!progress) clients[0]->socket().wait(U9_READABLE, 1);
    }
    const double publish_s = std::chrono::duration<double>(Clock::now() - publish_start).count();
    publishes.clear();
    const uint32_t indexed = server->service().fileCount();
    const double heap_per_file = double(heapInUse() - heap_before) / indexed;
    const double counted_per_file = double(server->service().indexMemoryBytes()) / indexed;

    // The round trip of a request that costs the server nothing, for comparison.
    BenchClient& asker = *clients[0];
    std::vector<double> status_latency;
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = Clock::now();
      asker.queue(OP_GET_STATS, none);
      while (!asker.flush()) asker.socket().wait(U9_WRITABLE, 1000);
      asker.await(OP_SERVER_STATUS);
      status_latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const LatencySummary round_trip = summarize(status_latency);

    // Searches, one at a time, each timed from the request to the whole answer.
    std::vector<double> latency;
    for (const auto& q : queries) {
      u9_memory_stream tree;
      q->toNetwork(tree);
      const auto t0 = Clock::now();
      asker.queue(OP_SEARCH, tree);
      while (!asker.flush()) asker.socket().wait(U9_WRITABLE, 1000);
      asker.await(OP_SEARCH_RESULTS);
      latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const LatencySummary l = summarize(latency);
    state.counters["publishes_per_s"] = double(indexed) / publish_s;
    state.counters["search_median_us"] = l.median_us;
    state.counters["search_p99_us"] = l.p99_us;
    state.counters["heap_bytes_per_file"] = heap_per_file;
    state.counters["index_bytes_per_file"] = counted_per_file;
    state.counters["status_round_trip_median_us"] = round_trip.median_us;
    std::printf("loopback: empty request round trip median %.1f us, p99 %.1f us\n", round_trip.median_us,
                round_trip.p99_us);
    std::printf("loopback: %u files from %d clients in %.2f s, %.0f publishes/s, search median %.1f us, p99 %.1f us, "
                "%.0f heap bytes/file (%.0f counted in the index)\n",
                indexed, kClients, publish_s, double(indexed) / publish_s, l.median_us, l.p99_us, heap_per_file,
                counted_per_file);
    clients.clear();
    server->stop();
  }
}
BENCHMARK(BM_LoopbackServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
