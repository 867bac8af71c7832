// The socket pool's speed, its rate-limit accuracy and its idle cost, all on loopback.
//
//   BM_PlainSocketPair      frames of a 10240-byte payload through a blocking socket pair
//                           (a writer thread and a reader thread): the reference.
//   BM_PooledConnections    the same frames from one pooled connection to another, both
//                           served by one pool thread (as in the client); with the pool's
//                           waits per frame and the waits that ran out their time limit
//                           (stalls: each costs up to 200 ms).
//   BM_UploadLimitAccuracy  an upload limit held for 10 s by one or several connections
//                           against unlimited receivers on a pool of their own: the
//                           measured rate, its ratio to the limit and its error, and the
//                           process's CPU time meanwhile (a pool that waits out a spent
//                           budget in poll, not in a spin, costs little of a core).
//   BM_DownloadLimitAccuracy  the same for a download limit, the senders unlimited on a
//                           pool of their own (the other clients).
//   BM_IdlePoolCpu          200 idle connections on a pool for 5 s: the process's CPU time
//                           as a share of one core (getrusage).
#include <sys/socket.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/connection.h"
#include "net/st_socket_pool.h"
#include "support/loopback_pair.h"
#include "u9min/socket.h"

namespace {

constexpr uint32_t kPayloadBytes = 10240;
constexpr uint32_t kBodyBytes = kPayloadBytes + 1;  // the opcode first
constexpr int kFramesPerIteration = 2000;

// A connected TCP pair on loopback, both ends blocking; both send at once (the pool does
// the same), so the reference is not held back by delayed acknowledgements.
support::LoopbackPair connectedPair() { return support::loopbackPair(true); }

bool readAll(u9_socket& socket, uint8_t* bytes, size_t n) {
  while (n > 0) {
    int got = socket.read(bytes, int(n));
    if (got <= 0) return false;
    bytes += got;
    n -= size_t(got);
  }
  return true;
}

std::vector<uint8_t> frameBytes() {
  std::vector<uint8_t> frame(5 + kBodyBytes, 0x5A);
  frame[0] = 0xE3;
  std::memcpy(&frame[1], &kBodyBytes, 4);  // little-endian on this machine
  frame[5] = 0x46;
  return frame;
}

void BM_PlainSocketPair(benchmark::State& state) {
  support::LoopbackPair pair = connectedPair();
  std::vector<uint8_t> frame = frameBytes();
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kFramesPerIteration; ++i) support::writeAll(*pair.far_end, frame.data(), frame.size());
    });
    std::vector<uint8_t> body(kBodyBytes);
    uint8_t header[5];
    for (int i = 0; i < kFramesPerIteration; ++i) {
      readAll(*pair.near_end, header, 5);
      uint32_t length;
      std::memcpy(&length, header + 1, 4);
      readAll(*pair.near_end, body.data(), length);
    }
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerIteration * int64_t(frame.size()));
}
BENCHMARK(BM_PlainSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the messages that arrive and wakes whoever waits for a number of them.
class CountingConnection : public Connection {
 public:
  using Connection::Connection;

  bool handleMessage(uint8_t, u9_memory_stream&) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++received_;
    if (received_ >= wanted_) arrived_.notify_all();
    return true;
  }
  void expect(uint64_t total) {
    std::lock_guard<std::mutex> hold(lock_);
    wanted_ = total;
  }
  void waitFor(uint64_t total) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait(hold, [&] { return received_ >= total; });
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  uint64_t received_ = 0;  // guarded by lock_
  uint64_t wanted_ = 0;    // guarded by lock_
};

std::unique_ptr<Packet> framePacket() {
  auto packet = std::make_unique<Packet>(kBodyBytes);
  packet->body().seek(0);
  write_8(packet->body(), 0x46);
  return packet;
}

// A sender and a receiver on one pool.
struct PooledPair {
  explicit PooledPair(stsocketpool& pool) {
    support::LoopbackPair pair = connectedPair();
    pair.far_end->set_blocking(false);
    pair.near_end->set_blocking(false);
    sender = std::make_shared<Connection>(std::move(pair.far_end), pool);
    receiver = std::make_shared<CountingConnection>(std::move(pair.near_end), pool);
    pool.add(sender);
    pool.add(receiver);
  }
  std::shared_ptr<Connection> sender;
  std::shared_ptr<CountingConnection> receiver;
};

void BM_PooledConnections(benchmark::State& state) {
  stsocketpool pool;
  pool.start();
  PooledPair pair(pool);
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<Packet>> packets;
    for (int i = 0; i < kFramesPerIteration; ++i) packets.push_back(framePacket());
    total += kFramesPerIteration;
    pair.receiver->expect(total);
    state.ResumeTiming();
    for (std::unique_ptr<Packet>& packet : packets) pair.sender->send(std::move(packet));
    pair.receiver->waitFor(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFramesPerIteration * (5 + kBodyBytes));
  // Every wait of the stream should end by an event or a wake-up; one that ran out its
  // time limit is a stall of up to kMaxWaitMs.
  double frames = double(state.iterations()) * kFramesPerIteration;
  state.counters["waits_per_frame"] = double(pool.waitCount()) / frames;
  state.counters["timed_out_waits"] = double(pool.timedOutWaitCount());
  pool.stop();
  pool.destroyAll();
}
BENCHMARK(BM_PooledConnections)->Unit(benchmark::kMillisecond)->UseRealTime();

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct LimitedRate {
  double rate_kbps = 0;
  double cpu_pct_of_core = 0;  // both pools' threads and the benchmark's, over the window
};

// The rate that the limited side of `connections` streams achieves over kLimitSeconds, in
// KB/s (1 KB/s = 1 byte per millisecond, headers included as the budgets count them).
// `limited` carries the limit, `peer` none and stands for the other clients: the senders
// are on `limited` when `senders_on_limited`, else on `peer`, and the receivers on the
// other pool. The senders never run dry.
LimitedRate limitedRate(stsocketpool& limited, stsocketpool& peer, bool senders_on_limited,
                        float limit_kbps, int connections) {
  constexpr int kLimitSeconds = 10;
  stsocketpool& sending = senders_on_limited ? limited : peer;
  stsocketpool& receiving = senders_on_limited ? peer : limited;
  limited.start();
  peer.start();
  std::vector<std::shared_ptr<Connection>> senders;
  std::vector<std::shared_ptr<CountingConnection>> receivers;
  for (int i = 0; i < connections; ++i) {
    support::LoopbackPair pair = connectedPair();
    pair.far_end->set_blocking(false);
    pair.near_end->set_blocking(false);
    senders.push_back(std::make_shared<Connection>(std::move(pair.far_end), sending));
    receivers.push_back(std::make_shared<CountingConnection>(std::move(pair.near_end), receiving));
    sending.add(senders.back());
    receiving.add(receivers.back());
  }
  const int frames = int(limit_kbps * 1000 * kLimitSeconds * 1.2 / kBodyBytes / connections) + 20;
  for (const std::shared_ptr<Connection>& sender : senders)
    for (int i = 0; i < frames; ++i) sender->send(framePacket());
  auto received = [&] {
    double total = 0;
    for (const auto& receiver : receivers) total += receiver->bytesReceived();
    return total;
  };
  auto started = std::chrono::steady_clock::now();
  const double received_before = received();
  const double cpu_before = processCpuSeconds();
  std::this_thread::sleep_until(started + std::chrono::seconds(kLimitSeconds));
  const double bytes = received() - received_before;
  const double cpu = processCpuSeconds() - cpu_before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  limited.stop();
  peer.stop();
  limited.destroyAll();
  peer.destroyAll();
  return {bytes / seconds / 1000.0, cpu / seconds * 100.0};
}

void reportLimit(benchmark::State& state, float limit_kbps, int connections, const LimitedRate& measured) {
  state.counters["limit_KBps"] = limit_kbps;
  state.counters["connections"] = connections;
  state.counters["measured_KBps"] = measured.rate_kbps;
  state.counters["ratio"] = measured.rate_kbps / limit_kbps;
  state.counters["error_pct"] = (measured.rate_kbps - limit_kbps) / limit_kbps * 100.0;
  state.counters["cpu_pct_of_core"] = measured.cpu_pct_of_core;
}

// Args: the upload limit in KB/s, the connections that share it.
void BM_UploadLimitAccuracy(benchmark::State& state) {
  const float limit_kbps = float(state.range(0));
  const int connections = int(state.range(1));
  for (auto _ : state) {
    stsocketpool limited, peer;
    limited.setRateLimits(std::make_shared<FixedRateLimits>(limit_kbps, 0));
    reportLimit(state, limit_kbps, connections, limitedRate(limited, peer, true, limit_kbps, connections));
  }
}
BENCHMARK(BM_UploadLimitAccuracy)
    ->Args({100, 1})
    ->Args({1000, 4})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// Args: the download limit in KB/s, the connections that share it.
void BM_DownloadLimitAccuracy(benchmark::State& state) {
  const float limit_kbps = float(state.range(0));
  const int connections = int(state.range(1));
  for (auto _ : state) {
    stsocketpool limited, peer;
    limited.setRateLimits(std::make_shared<FixedRateLimits>(0, limit_kbps));
    reportLimit(state, limit_kbps, connections, limitedRate(limited, peer, false, limit_kbps, connections));
  }
}
BENCHMARK(BM_DownloadLimitAccuracy)
    ->ArgsProduct({{500, 1000, 5000}, {1, 4}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_IdlePoolCpu(benchmark::State& state) {
  constexpr int kConnections = 200;
  constexpr int kSeconds = 5;
  for (auto _ : state) {
    stsocketpool pool;
    pool.start();
    std::vector<std::unique_ptr<u9_socket>> far_ends;
    for (int i = 0; i < kConnections; ++i) {
      support::LoopbackPair pair = connectedPair();
      pair.far_end->set_blocking(false);
      pool.add(std::make_shared<Connection>(std::move(pair.far_end), pool));
      far_ends.push_back(std::move(pair.near_end));
    }
    // Let the pool take them in, then measure a quiet stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu_before = processCpuSeconds();
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double cpu = processCpuSeconds() - cpu_before;
    pool.stop();
    pool.destroyAll();
    state.counters["connections"] = kConnections;
    state.counters["cpu_pct_of_core"] = cpu / wall * 100.0;
  }
}
BENCHMARK(BM_IdlePoolCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
