// The index server's bounds under hostile clients, each scenario against the real server in
// this process over loopback:
// - FrameMemory: 50 clients each announce a 16 MiB frame and send 15 MiB of it; the peak
//   heap while they send, and what the frame ledger held and dropped.
// - UnreadAnswers: 20 clients ask for searches and never read the answers; the peak heap.
// - DatagramAmplification: floods of searches by datagram from one source each, 1 to
//   10,000 datagrams within one window; bytes answered per byte received.
// - LatencyUnderWideSearches: a well-behaved client's search latency over 1,000,000 files,
//   alone and while another client keeps sending the widest expression allowed.
// Figures are reported as counters and on summary lines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "indexd_bench_support.h"
#include "support/wait.h"
#include "u9min/threads/threads.h"

namespace {

using namespace indexd_bench;

// The peak of the heap in use while a scenario runs, sampled every millisecond.
class HeapPeak {
 public:
  HeapPeak() : base_(heapInUse()), sampler_([this] {
    while (!stop_.load()) {
      const size_t now = heapInUse();
      if (now > peak_) peak_ = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~HeapPeak() { finish(); }
  // Peak growth over the heap at construction, in MiB.
  double finish() {
    if (!stop_.exchange(true)) sampler_.join();
    return peak_ > base_ ? double(peak_ - base_) / (1 << 20) : 0.0;
  }

 private:
  const size_t base_;
  size_t peak_ = 0;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// A started server on 127.0.0.1 (a free port pair from 46500 up), or null.
std::unique_ptr<IndexServer> startServer(ServerSettings settings) {
  settings.bind_ip = textToIp("127.0.0.1");
  for (uint16_t port = 46500; port < 47000; port += 10) {
    settings.config.port = port;
    auto server = std::make_unique<IndexServer>(settings);
    if (server->start()) return server;
  }
  return nullptr;
}

std::string address(int group, int n) { return "127.0." + std::to_string(group) + "." + std::to_string(n); }

// Logs a client in with port 0 (a low ID at once, no connect-back); false on failure.
bool logIn(BenchClient& client, uint32_t ip, uint16_t port, const char* name) {
  if (!client.connect(ip, port)) return false;
  u9_memory_stream login;
  MD4Hash user;
  user.bytes[0] = uint8_t(ip >> 24);
  login.write(user.bytes, 16);
  write_32(login, 0);
  write_16(login, 0);
  Meta tags;
  tags.setOrAddSpecialString(SPECIAL_NAME, name);
  tags.toNetwork(login);
  client.queue(0x01, login);
  while (!client.flush()) {
    if (client.broken()) return false;
    client.socket().wait(U9_WRITABLE, 1000);
  }
  return client.await(0x34);
}

// ---- frame memory ----

void BM_FrameMemory(benchmark::State& state) {
  for (auto _ : state) {
    constexpr int kSenders = 50;
    constexpr size_t kSendBytes = size_t(15) << 20;
    std::unique_ptr<IndexServer> server = startServer(ServerSettings());
    if (!server) return state.SkipWithError("no port");
    const std::vector<uint8_t> chunk(256 * 1024, 0x11);
    HeapPeak heap;
    std::vector<std::unique_ptr<u9_socket>> sockets;
    std::vector<size_t> sent(kSenders, 0);
    std::vector<bool> over(kSenders, false);
    for (int i = 0; i < kSenders; ++i) {
      auto s = std::make_unique<u9_socket>(U9_STREAM);
      if (!s->bind(u9_address(textToIp(address(7, i + 1).c_str()), 0)) ||
          !s->connect(u9_address(textToIp("127.0.0.1"), server->settings().config.port)))
        return state.SkipWithError("cannot connect");
      s->set_blocking(false);
      // Announces the largest body, a publish: 16 MiB.
      const uint8_t header[] = {0xE3, 0x00, 0x00, 0x00, 0x01, 0x15};
      s->wait(U9_WRITABLE, 1000);
      if (s->write(header, sizeof header) != int(sizeof header)) return state.SkipWithError("cannot write");
      sockets.push_back(std::move(s));
    }
    int left = kSenders;
    while (left > 0) {
      bool moved = false;
      for (int i = 0; i < kSenders; ++i) {
        if (over[i]) continue;
        const int n = sockets[i]->write(chunk.data(), int(std::min(chunk.size(), kSendBytes - sent[i])));
        if (n > 0) {
          sent[i] += size_t(n);
          moved = true;
        }
        if (n < 0 || sent[i] == kSendBytes) {
          over[i] = true;
          --left;
        }
      }
      if (!moved) sockets[0]->wait(U9_WRITABLE, 1);
    }
    // What was sent is taken in (or its sender dropped) before the peak is read.
    support::eventually([&] { return server->stats().frames.held_bytes == 0 || server->stats().frames.unfinished_frames <= 5; },
                        std::chrono::milliseconds(2000));
    sleep_ms(200);
    const double peak_mib = heap.finish();
    const ServerStats st = server->stats();
    state.counters["peak_heap_MiB"] = peak_mib;
    state.counters["peak_held_MiB"] = double(st.frames.peak_held_bytes) / (1 << 20);
    state.counters["dropped_over_ceiling"] = double(st.frames.dropped_over_ceiling);
    std::printf("frame memory: %d clients announcing 16 MiB and sending 15 MiB: peak heap +%.1f MiB, frames held at "
                "most %.1f MiB (ceiling %.0f MiB), %llu dropped over the ceiling, %llu unfinished at the end\n",
                kSenders, peak_mib, double(st.frames.peak_held_bytes) / (1 << 20),
                double(server->settings().frame_memory_bytes) / (1 << 20),
                (unsigned long long)st.frames.dropped_over_ceiling, (unsigned long long)st.frames.unfinished_frames);
    sockets.clear();
    server->stop();
  }
}
BENCHMARK(BM_FrameMemory)->Iterations(1)->Unit(benchmark::kSecond);

// ---- unread answers ----

// Publishes `count` files (0x15) named by `name_of`, with hashes spread by `hash_step` and
// sizes from `first_size`, asks for the server status (0x21) and waits for it (0x34), so
// that the files are indexed before the measurement starts.
void publishAndWait(BenchClient& owner, uint32_t count, uint32_t hash_step, uint32_t first_size,
                    const std::function<std::string(uint32_t)>& name_of) {
  u9_memory_stream list;
  write_32(list, count);
  for (uint32_t i = 0; i < count; ++i) {
    MD4Hash h;
    for (int b = 0; b < 16; ++b) h.bytes[b] = uint8_t(i * hash_step + b);
    list.write(h.bytes, 16);
    write_32(list, 0);
    write_16(list, 0);
    Meta tags;
    tags.setOrAddSpecialString(SPECIAL_NAME, name_of(i).c_str());
    tags.setOrAddSpecialInt(SPECIAL_SIZE, first_size + i);
    tags.toNetwork(list);
  }
  owner.queue(0x15, list);
  owner.queue(0x21, u9_memory_stream());
  while (!owner.flush()) owner.socket().wait(U9_WRITABLE, 1000);
  owner.await(0x34);
}

void BM_UnreadAnswers(benchmark::State& state) {
  for (auto _ : state) {
    constexpr int kGreedy = 20;
    constexpr int kAsks = 3000;
    std::unique_ptr<IndexServer> server = startServer(ServerSettings());
    if (!server) return state.SkipWithError("no port");
    const uint16_t port = server->settings().config.port;
    BenchClient owner;
    if (!logIn(owner, textToIp("127.0.8.1"), port, "owner")) return state.SkipWithError("login");
    // 200 files whose names all hold "greedy": every answer carries 200 records.
    publishAndWait(owner, 200, 7, 1000000, [](uint32_t i) {
      return "greedy answer file number " + std::to_string(i) + " with a longer name.mp3";
    });

    HeapPeak heap;
    std::vector<std::unique_ptr<BenchClient>> greedy;
    u9_memory_stream tree;
    SN_String("greedy").toNetwork(tree);
    for (int c = 0; c < kGreedy; ++c) {
      auto client = std::make_unique<BenchClient>();
      if (!logIn(*client, textToIp(address(8, c + 2).c_str()), port, "greedy")) return state.SkipWithError("login");
      for (int i = 0; i < kAsks; ++i) client->queue(0x16, tree);
      greedy.push_back(std::move(client));
    }
    // Send every request, never read an answer.
    for (bool pending = true; pending;) {
      pending = false;
      for (auto& c : greedy) {
        if (!c->broken() && !c->flush()) pending = !c->broken() || pending;
      }
      if (pending) sleep_ms(1);
    }
    support::eventually([&] { return server->stats().dropped_unread >= kGreedy; }, std::chrono::seconds(20));
    const double peak_mib = heap.finish();
    const ServerStats st = server->stats();
    state.counters["peak_heap_MiB"] = peak_mib;
    state.counters["dropped_unread"] = double(st.dropped_unread);
    std::printf("unread answers: %d clients asking %d searches (answers of about 18 KB) without reading: peak heap "
                "+%.1f MiB, %llu dropped (bound %.0f MiB of answers per client)\n",
                kGreedy, kAsks, peak_mib, (unsigned long long)st.dropped_unread,
                double(server->settings().max_queued_bytes) / (1 << 20));
    greedy.clear();
    server->stop();
  }
}
BENCHMARK(BM_UnreadAnswers)->Iterations(1)->Unit(benchmark::kSecond);

// ---- datagram amplification ----

void BM_DatagramAmplification(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<IndexServer> server = startServer(ServerSettings());
    if (!server) return state.SkipWithError("no port");
    const uint16_t port = server->settings().config.port;
    BenchClient owner;
    if (!logIn(owner, textToIp("127.0.9.1"), port, "owner")) return state.SkipWithError("login");
    publishAndWait(owner, 100, 11, 700000000, [](uint32_t i) { return "flood target " + std::to_string(i) + ".avi"; });

    // A search for "flood" by datagram: 10 bytes.
    const uint8_t search[] = {0xE3, 0x98, 0x01, 0x05, 0x00, 'f', 'l', 'o', 'o', 'd'};
    double worst_flood = 0;
    int group = 10;
    for (int count : {1, 10, 100, 1000, 10000}) {
      const ServerStats before = server->stats();
      u9_socket source(U9_DATAGRAM);
      source.bind(u9_address(textToIp(address(group++, 1).c_str()), 0));
      source.set_blocking(false);
      const u9_address to(textToIp("127.0.0.1"), uint16_t(port + 4));
      for (int i = 0; i < count; ++i) {
        while (source.send_to(search, sizeof search, to) <= 0) sleep_ms(1);
        if (i % 200 == 199) sleep_ms(2);  // lets the server keep up, so no datagram is lost on the way
      }
      support::eventually([&] { return server->stats().datagrams.datagrams_received - before.datagrams.datagrams_received >=
                             uint64_t(count); }, std::chrono::seconds(5));
      const ServerStats after = server->stats();
      const double in = double(after.datagrams.bytes_received - before.datagrams.bytes_received);
      const double out = double(after.datagrams.bytes_sent - before.datagrams.bytes_sent);
      const double ratio = in > 0 ? out / in : 0;
      if (count >= 100) worst_flood = std::max(worst_flood, ratio);
      std::printf("datagram amplification: %5d searches from one source in one window: %8.0f bytes in, %7.0f bytes "
                  "answered, %.2f per byte, %llu answers refused\n",
                  count, in, out, ratio,
                  (unsigned long long)(after.datagrams.answers_refused - before.datagrams.answers_refused));
      state.counters["ratio_" + std::to_string(count)] = ratio;
    }
    state.counters["worst_flood_ratio"] = worst_flood;
    server->stop();
  }
}
BENCHMARK(BM_DatagramAmplification)->Iterations(1)->Unit(benchmark::kSecond);

// ---- latency under wide searches ----

// The widest tree allowed: 64 short, common terms joined by "or" in a balanced tree, so the
// word index narrows nothing and every file is a candidate.
std::unique_ptr<SearchNode> widest(int n, int& next) {
  static const char* const kTerms[] = {"a", "e", "i", "o", "u", "ka", "lo", "mi"};
  if (n == 1) return std::make_unique<SN_String>(kTerms[next++ % 8]);
  auto left = widest(n / 2, next);
  auto right = widest(n - n / 2, next);
  return std::make_unique<SN_Boolean>(SEARCH_OR, std::move(left), std::move(right));
}

// As wide, with size comparisons that no file meets: nothing narrows and nothing matches, so
// the tree runs on file after file until the work budget ends the search.
std::unique_ptr<SearchNode> widestComparisons(int n) {
  if (n == 1) return std::make_unique<SN_IntTagCompare>(1, MetaTag::wireName(SPECIAL_SIZE), COMPARE_EQUAL);
  auto left = widestComparisons(n / 2);
  auto right = widestComparisons(n - n / 2);
  return std::make_unique<SN_Boolean>(SEARCH_OR, std::move(left), std::move(right));
}

void BM_LatencyUnderWideSearches(benchmark::State& state) {
  for (auto _ : state) {
    constexpr int kPublishers = 10;
    constexpr int kFilesEach = 100000;
    constexpr int kSearchesMeasured = 2000;
    std::unique_ptr<IndexServer> server = startServer(ServerSettings());
    if (!server) return state.SkipWithError("no port");
    const uint16_t port = server->settings().config.port;
    Corpus corpus;
    std::vector<std::unique_ptr<BenchClient>> publishers;
    for (int c = 0; c < kPublishers; ++c) {
      auto client = std::make_unique<BenchClient>();
      if (!logIn(*client, textToIp(address(20, c + 1).c_str()), port, "publisher")) return state.SkipWithError("login");
      u9_memory_stream list(1 << 23);
      write_32(list, kFilesEach);
      for (int i = 0; i < kFilesEach; ++i) {
        const uint32_t n = uint32_t(c * kFilesEach + i);
        MD4Hash h = corpus.hash(n);
        list.write(h.bytes, 16);
        write_32(list, 0);
        write_16(list, 0);
        corpus.file(n)->toNetwork(list);
      }
      client->queue(0x15, list);
      client->queue(0x21, u9_memory_stream());
      while (!client->flush()) client->socket().wait(U9_WRITABLE, 1000);
      client->await(0x34);
      publishers.push_back(std::move(client));
    }

    BenchClient good;
    if (!logIn(good, textToIp("127.0.21.1"), port, "good")) return state.SkipWithError("login");
    std::vector<u9_memory_stream> queries(kSearchesMeasured);
    for (auto& q : queries) corpus.query()->toNetwork(q);
    auto measure = [&] {
      std::vector<double> us;
      for (const auto& q : queries) {
        const auto t0 = Clock::now();
        good.queue(0x16, q);
        while (!good.flush()) good.socket().wait(U9_WRITABLE, 1000);
        good.await(0x33);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      const double worst = *std::max_element(us.begin(), us.end());
      const LatencySummary l = summarize(us);
      return std::make_tuple(l.median_us, l.p99_us, worst);
    };
    const uint64_t cut_alone = server->stats().service.searches_cut;
    const auto [alone_median, alone_p99, alone_max] = measure();
    std::printf("latency: %u files; alone: median %.0f us, p99 %.0f us, max %.0f us; %llu of %d searches cut by the "
                "work budget\n",
                server->service().fileCount(), alone_median, alone_p99, alone_max,
                (unsigned long long)(server->stats().service.searches_cut - cut_alone), kSearchesMeasured);
    state.counters["alone_p99_us"] = alone_p99;

    // The attackers: one widest search after another, each as soon as the last is answered.
    struct Attack {
      const char* name;
      std::unique_ptr<SearchNode> tree;
    } attacks[] = {{"words", nullptr}, {"comparisons", nullptr}};
    int next = 0;
    attacks[0].tree = widest(64, next);
    attacks[1].tree = widestComparisons(64);
    int group = 22;
    for (Attack& a : attacks) {
      u9_memory_stream wide;
      a.tree->toNetwork(wide);
      BenchClient attacker;
      if (!logIn(attacker, textToIp(address(group++, 1).c_str()), port, "attacker")) return state.SkipWithError("login");
      const uint64_t cut_before = server->stats().service.searches_cut;
      std::atomic<bool> stop{false};
      std::vector<double> attack_us;
      std::thread attack([&] {
        while (!stop.load()) {
          const auto t0 = Clock::now();
          attacker.queue(0x16, wide);
          while (!attacker.flush()) attacker.socket().wait(U9_WRITABLE, 1000);
          if (!attacker.await(0x33)) break;
          attack_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
      sleep_ms(50);
      const auto [median, p99, worst] = measure();
      stop = true;
      attack.join();
      const LatencySummary al = summarize(attack_us);
      state.counters[std::string("attacked_") + a.name + "_p99_us"] = p99;
      state.counters[std::string("attacked_") + a.name + "_max_us"] = worst;
      state.counters[std::string("widest_") + a.name + "_median_us"] = al.median_us;
      std::printf("latency: beside a client sending the widest expression of %s allowed (%u bytes, %zu searches, each "
                  "%.0f us median, %llu cut by the work budget): median %.0f us, p99 %.0f us, max %.0f us\n",
                  a.name, wide.length(), attack_us.size(), al.median_us,
                  (unsigned long long)(server->stats().service.searches_cut - cut_before), median, p99, worst);
    }
    publishers.clear();
    server->stop();
  }
}
BENCHMARK(BM_LatencyUnderWideSearches)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
