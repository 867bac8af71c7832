// Downloads on loopback: 200 MB, the client against curl from nginx, in one run; and a
// download under a rate limit.
//
//   BM_DownloadAgainstCurl  one file of random bytes, kept in a scratch directory on a tmpfs
//                           (/dev/shm) when there is one: nginx serves it to curl (best of
//                           3), then a real index server and three scripted uploaders (each
//                           on its own 127.x address, 10240 data bytes per message) serve it
//                           to a client that finds it by a search and downloads it with
//                           `d 1`, checking every part (best of 3, a fresh client directory
//                           each time). The client's time runs from `d 1` (given once the
//                           client has been up for a second) until the download is done in
//                           the incoming directory; the result is compared with the source
//                           byte for byte outside the timing.
//
//   BM_DownloadFromSeedingClients  the same against three seeding `trellisnode` clients, each
//                           on its own 127.x address with the file in its incoming directory.
//   BM_ThreeLimitedSeeders  300 MB from three seeding clients, each with an upload limit of
//                           20,000 KB/s (the client's KB is 1000 bytes): the links allow
//                           5 s together. No curl; best of 3.
//
// Counters: curl_s and client_s (best runs), ratio (client / curl), curl_MBps and
// client_MBps (MB = 10^6 bytes), uploaders_serving (those that sent data in the client's
// best run), first_byte_s / transfer_s / finish_s (that run's phases: from `d 1` to the
// first file byte, to the last, and on until done), sent_per_byte (file data the sources
// sent in that run per byte of the file: above 1, data came twice; the scripted uploaders
// count what they sent, for seeding clients the downloader counts every data message that
// came for the file), scratch_tmpfs (1 when the scratch directory is on a tmpfs).
// BM_ThreeLimitedSeeders adds links_s (the file's bytes at the three limits' sum),
// link_share (links_s / client_s: the share of the links' sum the download used), and for
// each source i: source<i>_start_s (from `d 1` to its first data) and source<i>_MB (the
// file bytes it sent, as the downloader counted them).
//
//   BM_LimitedDownloadFromSeedingClients  an 80 MB file from one or three seeding clients
//                           to a client with a download limit (`dumax LIMIT 0`). Counters:
//                           limit_KBps, seeders, file_KBps (the file bytes the client took
//                           in over 10 s, once its sources had 2 s to join) and ratio
//                           (file_KBps / limit_KBps).
//   BM_LimitedUploadFromSeedingClient  the same file from one seeding client with an upload
//                           limit (`dumax 0 LIMIT` there) to a client without limits: the
//                           rate the downloader sees. Counters as above.
//
// Where the client's time goes: with TN_BENCH_PERF_FIFO naming perf's control fifo, only
// the client's timed windows are recorded, e.g.
//   mkfifo /tmp/ctl && TN_BENCH_PERF_FIFO=/tmp/ctl perf record -D -1 --control fifo:/tmp/ctl \
//     -g -- build/bench/bench/download_bench
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/client_fixture.h"
#include "core/download_wiring.h"
#include "server/loopback.h"
#include "server/server_link.h"
#include "support/child_process.h"
#include "support/scripted_uploader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using client_test::dotted;
using client_test::ownLoopbackAddress;

constexpr uint64_t kFileBytes = 200ull * 1000 * 1000;
constexpr uint64_t kLimitedFileBytes = 300ull * 1000 * 1000;
constexpr float kSeederLimitKbps = 20000;  // KB/s of 1000 bytes: bytes per millisecond
constexpr int kRuns = 3;
constexpr int kUploaders = 3;
constexpr const char* kSharedName = "shared movie.avi";
constexpr auto kSettle = std::chrono::seconds(1);
constexpr long kTmpfsMagic = 0x01021994;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Turns perf's recording on or off through its control fifo, when the run names one.
void perfControl(const char* command) {
  static const char* fifo = std::getenv("TN_BENCH_PERF_FIFO");
  if (fifo == nullptr || *fifo == '\0') return;
  std::ofstream control(fifo);
  control << command << "\n";
}

// A directory made for this run and removed with everything in it: under /dev/shm when that
// is a tmpfs (both sides then read and write memory, not the disk), else the temporary
// directory.
class Scratch {
 public:
  Scratch() {
    struct statfs info{};
    tmpfs_ = ::statfs("/dev/shm", &info) == 0 && long(info.f_type) == kTmpfsMagic && ::access("/dev/shm", W_OK) == 0;
    const fs::path base = tmpfs_ ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tn-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory like " + pattern);
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  bool onTmpfs() const { return tmpfs_; }

 private:
  fs::path path_;
  bool tmpfs_ = false;
};

// `bytes` random bytes into `path`, written a megabyte at a time.
void writeRandomFile(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(20240601);
  std::vector<uint64_t> block(1 << 17);
  for (uint64_t written = 0; written < bytes;) {
    for (auto& word : block) word = random();
    const uint64_t n = std::min<uint64_t>(bytes - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    written += n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// True when both files hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  std::vector<char> block_a(1 << 20), block_b(1 << 20);
  while (in_a && in_b) {
    in_a.read(block_a.data(), std::streamsize(block_a.size()));
    in_b.read(block_b.data(), std::streamsize(block_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (std::memcmp(block_a.data(), block_b.data(), size_t(in_a.gcount())) != 0) return false;
  }
  return in_a.eof() && in_b.eof();
}

// ---- the reference: nginx and curl ----

// nginx in the foreground with one worker, serving `root` on ip:port with sendfile; its
// configuration, pid file, logs and temporary directories all in `dir`.
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& root, const std::string& ip) : dir_(dir), ip_(ip) {
    port_ = support::freeTcpPort(ip);
    if (port_ == 0) throw std::runtime_error("no free port on " + ip);
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(dir / "temp" / sub);
    // As root, the worker would otherwise switch to "nobody", who cannot read the scratch
    // directory (mkdtemp makes it 0700): it stays the user running the benchmark.
    std::string user_line;
    if (::geteuid() == 0) {
      const passwd* user = ::getpwuid(::geteuid());
      const group* grp = ::getgrgid(::getegid());
      if (user && grp) user_line = std::string("user ") + user->pw_name + " " + grp->gr_name + ";\n";
    }
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << user_line << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log " << d << "/access.log;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  client_body_temp_path " << d << "/temp/body;\n"
         << "  proxy_temp_path " << d << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/temp/scgi;\n"
         << "  server {\n"
         << "    listen " << ip << ":" << port_ << ";\n"
         << "    root " << root.string() << ";\n"
         << "  }\n"
         << "}\n";
    conf.close();
    process_ = std::make_unique<support::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
        support::ChildProcess::Options{.merge_errors = true, .log_path = d + "/nginx.out"});
    if (!process_->started()) throw std::runtime_error("cannot start /usr/sbin/nginx (scripts/bootstrap.sh --bench)");
  }
  ~Nginx() { process_->stop(); }

  std::string url(const std::string& name) const {
    return "http://" + ip_ + ":" + std::to_string(port_) + "/" + name;
  }
  // Waits (up to 10 s) until nginx answers a request for `name`.
  bool answers(const std::string& name) {
    return support::eventually(
        [&] {
          support::ChildProcess probe({"/usr/bin/curl", "-s", "-f", "-I", "-o", "/dev/null", url(name)});
          return probe.wait(std::chrono::seconds(5)) == 0;
        },
        std::chrono::seconds(10));
  }
  std::string log() const { return process_->log(); }

 private:
  fs::path dir_;
  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<support::ChildProcess> process_;
};

// Seconds for curl to fetch `url` into `out` (negative when curl failed).
double timeCurl(const std::string& url, const fs::path& out) {
  const auto start = Clock::now();
  support::ChildProcess curl({"/usr/bin/curl", "-s", "-f", "-o", out.string(), url});
  const std::optional<int> status = curl.wait(std::chrono::seconds(300));
  const double elapsed = seconds(Clock::now() - start);
  return status == 0 ? elapsed : -1;
}

// ---- the client ----

// One source of a run, as the downloader saw it.
struct SourceRun {
  uint32_t client_id = 0;
  uint16_t port = 0;
  double start_s = -1;      // from `d 1` to its first data
  uint64_t bytes = 0;       // file bytes of its data messages, needed or not
};

struct ClientRun {
  double seconds = -1;  // negative: did not finish
  bool same = false;
  int uploaders_serving = 0;
  uint64_t bytes_sent = 0;
  std::vector<SourceRun> per_source;  // in the order they began
  uint64_t file_bytes = 0;
  // Phases: `d 1` to the first file byte, first to last byte, last byte to done.
  double first_byte_s = 0, transfer_s = 0, finish_s = 0;
  std::vector<double> joined_s;  // when the 1st, 2nd, ... source was transferring at once
  std::vector<uint64_t> bytes_per_uploader;
};

// Where the file comes from: scripted uploaders, or seeding trellisnode processes that share
// it from their incoming directories.
enum class Sources { scripted, seeders };

class ClientSide {
 public:
  // `count` seeders or uploaders; `seeder_limit_kbps`: the seeding clients' upload limit (0: none).
  ClientSide(const fs::path& dir, const fs::path& source, Sources kind, int count = kUploaders,
             float seeder_limit_kbps = 0)
      : dir_(dir), source_(source), seeder_limit_kbps_(seeder_limit_kbps) {
    index_ = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), "Home");
    if (!index_->start()) throw std::runtime_error("trellis-index did not start");
    if (kind == Sources::seeders) {
      startSeeders(count);
      return;
    }
    for (int i = 0; i < count; ++i) {
      support::UploaderScript script;
      script.path = source.string();
      script.name = kSharedName;
      script.chunk_bytes = 10240;
      uploaders_.push_back(std::make_unique<support::ScriptedUploader>(ownLoopbackAddress(), script));
      if (uploaders_.back()->joinIndex(index_->ip(), index_->port()) == 0)
        throw std::runtime_error("an uploader could not join the index server");
    }
  }
  ~ClientSide() {
    for (auto& seeder : seeders_) seeder->stop(std::chrono::seconds(10));
  }

  // `count` clients, each with the file (a hard link: same file system) in its incoming
  // directory, logged in to the index server; their hashers hash it and publish it.
  void startSeeders(int count) {
    for (int i = 0; i < count; ++i) {
      const fs::path home = dir_ / ("seeder-" + std::to_string(i + 1));
      fs::create_directories(home / "incoming");
      fs::create_hard_link(source_, home / "incoming" / kSharedName);
      const uint32_t ip = ownLoopbackAddress();
      const float limit = seeder_limit_kbps_;
      client_test::writePrefs(home.string(), support::freeTcpPort(ip), "seeder " + std::to_string(i + 1),
                              [limit](Preferences& prefs) { prefs.uploadLimitKbps = limit; });
      support::ChildProcess::Options options;
      options.merge_errors = true;
      options.log_path = (home / "console.log").string();
      auto seeder = std::make_unique<support::ChildProcess>(
          std::vector<std::string>{std::string(TN_BINARY_DIR) + "/src/trellisnode", "--dir", home.string(), "--bind",
                                   dotted(ip), "--no-browser"},
          options);
      if (!seeder->started()) throw std::runtime_error("a seeding client did not start");
      seeder->send("n " + index_->ipText() + " " + std::to_string(index_->port()));
      seeder->send("c 1");
      seeders_.push_back(std::move(seeder));
    }
  }
  // How many sources the search must show before the download starts.
  size_t sources() const { return seeders_.empty() ? uploaders_.size() : seeders_.size(); }

  // The directory of the downloading client of run `number`, made afresh with its prefs.
  fs::path clientDir(int number) {
    const fs::path client_dir = dir_ / ("client-" + std::to_string(number));
    fs::create_directories(client_dir);
    client_test::writePrefs(client_dir.string(), support::freeTcpPort(ownLoopbackAddress()), "downloader");
    return client_dir;
  }

  // Logs the client in and searches until every source shows in the result, then gives it
  // the time a user's client has had before it is told to download. Throws when a step
  // does not happen.
  void prepare(client_test::RunningClient& client) {
    if (!client.loaded()) throw std::runtime_error("the client did not load");
    client.run("n " + index_->ipText() + " " + std::to_string(index_->port()));
    client.run("c 1");
    if (!support::eventually([&] { return client.client().serverLink().isLoggedIn(); }, std::chrono::seconds(20)))
      throw std::runtime_error("the client did not log in");
    std::vector<std::string> results;
    // A search clears the results: each one gets time for its answer before the next.
    // Every source has published the file (the availability column counts them).
    const std::string all_sources = "\t" + std::to_string(sources()) + "\t";
    auto complete = [&] {
      return results.size() == 2 && results[1].size() > all_sources.size() &&
             results[1].compare(results[1].size() - all_sources.size(), all_sources.size(), all_sources) == 0;
    };
    for (int attempt = 0; attempt < 60 && !complete(); ++attempt) {
      client.run("s movie");
      support::eventually([&] { return (results = client.run("vr")).size() == 2 && complete(); },
                          std::chrono::seconds(2));
    }
    if (!complete()) throw std::runtime_error("the search did not find every source");
    // The download manager gives its first start token half a second after it starts; a
    // user's client has been up longer than that when it is told to download.
    std::this_thread::sleep_for(kSettle);
  }

  ClientRun run(int number) {
    ClientRun result;
    const fs::path client_dir = clientDir(number);
    std::vector<uint64_t> before;
    for (const auto& u : uploaders_) before.push_back(u->bytesSent());
    {
      client_test::RunningClient client(client_dir.string());
      prepare(client);
      DownloadManager& manager = client.client().downloadWiring()->manager();
      perfControl("enable");
      const auto start = Clock::now();
      client.run("d 1");
      // Polled every millisecond: when the first file byte arrived, when the last gap
      // closed, and when the download was done in the incoming directory.
      std::optional<Clock::time_point> first_byte, last_byte;
      bool done = false;
      uint64_t arrived = 0;
      while (!done && Clock::now() - start < std::chrono::seconds(600)) {
        auto list = manager.downloads();
        if (!list.empty()) {
          const DownloadSnapshot snap = list.front()->snapshot();
          const auto now = Clock::now();
          if (!first_byte && snap.transferred_bytes > 0) first_byte = now;
          if (!last_byte && snap.transferred_bytes > 0 && snap.missing_bytes == 0) last_byte = now;
          while (result.joined_s.size() < snap.transferring) result.joined_s.push_back(seconds(now - start));
          // The sources leave the list at completion: what each sent is its last count seen.
          for (const SourceSnapshot& source : list.front()->sources()) {
            if (source.bytes_arrived == 0) continue;
            auto known = std::find_if(result.per_source.begin(), result.per_source.end(), [&](const SourceRun& r) {
              return r.client_id == source.client_id && r.port == source.port;
            });
            if (known == result.per_source.end()) {
              result.per_source.push_back({source.client_id, source.port, seconds(now - start), 0});
              known = result.per_source.end() - 1;
            }
            known->bytes = std::max(known->bytes, source.bytes_arrived);
          }
          arrived = snap.arrived_bytes;
          done = snap.status == DownloadStatus::done;
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const auto end = Clock::now();
      const double elapsed = seconds(end - start);
      perfControl("disable");
      if (first_byte) {
        result.first_byte_s = seconds(*first_byte - start);
        result.transfer_s = seconds(last_byte.value_or(end) - *first_byte);
        result.finish_s = seconds(end - last_byte.value_or(end));
      }
      if (done) result.seconds = elapsed;
      result.file_bytes = fs::file_size(source_);
      // Every data message that came for the file, the ones after the last look included.
      if (auto list = manager.downloads(); !list.empty()) arrived = list.front()->snapshot().arrived_bytes;
      result.bytes_sent = arrived;
      const fs::path landed = fs::path(client.client().prefs().incomingDir()) / kSharedName;
      result.same = done && sameBytes(landed, source_);
    }
    result.uploaders_serving = std::max(int(result.joined_s.size()), int(result.per_source.size()));
    // Scripted uploaders count what they sent themselves.
    for (size_t i = 0; i < uploaders_.size(); ++i) {
      if (i == 0) {
        result.uploaders_serving = 0;
        result.bytes_sent = 0;
      }
      const uint64_t sent = uploaders_[i]->bytesSent() - before[i];
      result.bytes_per_uploader.push_back(sent);
      result.uploaders_serving += sent > 0;
      result.bytes_sent += sent;
    }
    std::error_code ignored;
    fs::remove_all(client_dir, ignored);  // the next run starts afresh, and tmpfs space returns
    return result;
  }

 private:
  fs::path dir_;
  fs::path source_;
  float seeder_limit_kbps_ = 0;
  std::unique_ptr<server_test::IndexServerProcess> index_;
  std::vector<std::unique_ptr<support::ScriptedUploader>> uploaders_;
  std::vector<std::unique_ptr<support::ChildProcess>> seeders_;
};

// The file bytes a download limited to `limit_kbps` (0: none) takes in over kLimitWindow,
// once its sources have had kLimitWarmUp from its first byte to join; KB/s (1 KB/s = 1
// byte per ms). Negative when the download did not start.
double limitedRate(ClientSide& side, int limit_kbps) {
  constexpr auto kLimitWarmUp = std::chrono::seconds(2);
  constexpr auto kLimitWindow = std::chrono::seconds(10);
  const fs::path client_dir = side.clientDir(1);
  double rate = -1;
  {
    client_test::RunningClient client(client_dir.string());
    side.prepare(client);
    client.run("dumax " + std::to_string(limit_kbps) + " 0");
    DownloadManager& manager = client.client().downloadWiring()->manager();
    auto transferred = [&]() -> uint32_t {
      auto list = manager.downloads();
      return list.empty() ? 0 : list.front()->snapshot().transferred_bytes;
    };
    client.run("d 1");
    if (support::eventually([&] { return transferred() > 0; }, std::chrono::seconds(60))) {
      std::this_thread::sleep_for(kLimitWarmUp);
      const uint32_t before = transferred();
      const auto start = Clock::now();
      std::this_thread::sleep_for(kLimitWindow);
      const uint32_t after = transferred();
      rate = double(after - before) / seconds(Clock::now() - start) / 1000.0;
    }
  }
  std::error_code ignored;
  fs::remove_all(client_dir, ignored);
  return rate;
}

void printRun(int number, const ClientRun& run) {
  std::printf("client run %d: %.3f s (first byte after %.3f s, transfer %.3f s, then done after %.3f s; "
              "1st/2nd/3rd source transferring after",
              number, run.seconds, run.first_byte_s, run.transfer_s, run.finish_s);
  for (double t : run.joined_s) std::printf(" %.3f", t);
  std::printf(" s), bytes per uploader:");
  for (uint64_t b : run.bytes_per_uploader) std::printf(" %llu", static_cast<unsigned long long>(b));
  std::printf("; sources' first data after / bytes sent:");
  for (const SourceRun& source : run.per_source) {
    std::printf(" %s:%u %.3f s %llu", dotted(source.client_id).c_str(), unsigned(source.port), source.start_s,
                static_cast<unsigned long long>(source.bytes));
  }
  std::printf("; sent per byte %.4f\n", double(run.bytes_sent) / double(run.file_bytes));
}

// The fastest of kRuns downloads, each printed; none when one did not finish whole (the
// state says why).
std::optional<ClientRun> bestRun(ClientSide& side, benchmark::State& state) {
  ClientRun best;
  for (int i = 0; i < kRuns; ++i) {
    ClientRun run = side.run(i + 1);
    if (run.seconds < 0 || !run.same) {
      state.SkipWithError(run.seconds < 0 ? "the client's download did not finish" : "the downloaded file differs");
      return std::nullopt;
    }
    printRun(i + 1, run);
    if (best.seconds < 0 || run.seconds < best.seconds) best = run;
  }
  return best;
}

void downloadAgainstCurl(benchmark::State& state, Sources kind) {
  for (auto _ : state) {
    Scratch scratch;
    const fs::path www = scratch.path() / "www";
    fs::create_directories(www);
    const fs::path source = www / "source.bin";
    writeRandomFile(source, kFileBytes);

    double best_curl = -1;
    {
      Nginx nginx(scratch.path() / "nginx", www, dotted(ownLoopbackAddress()));
      if (!nginx.answers("source.bin")) {
        state.SkipWithError(("nginx did not answer: " + nginx.log()).c_str());
        return;
      }
      for (int i = 0; i < kRuns; ++i) {
        const fs::path out = scratch.path() / "curl.out";
        const double t = timeCurl(nginx.url("source.bin"), out);
        if (t < 0 || !sameBytes(out, source)) {
          state.SkipWithError("curl did not fetch the file whole");
          return;
        }
        std::printf("curl run %d: %.3f s\n", i + 1, t);
        if (best_curl < 0 || t < best_curl) best_curl = t;
        fs::remove(out);
      }
    }

    ClientSide side(scratch.path(), source, kind);
    const std::optional<ClientRun> fastest = bestRun(side, state);
    if (!fastest) return;
    const ClientRun& best = *fastest;

    const double mb = double(kFileBytes) / 1e6;
    state.counters["curl_s"] = best_curl;
    state.counters["client_s"] = best.seconds;
    state.counters["ratio"] = best.seconds / best_curl;
    state.counters["curl_MBps"] = mb / best_curl;
    state.counters["client_MBps"] = mb / best.seconds;
    state.counters["uploaders_serving"] = best.uploaders_serving;
    state.counters["first_byte_s"] = best.first_byte_s;
    state.counters["transfer_s"] = best.transfer_s;
    state.counters["finish_s"] = best.finish_s;
    state.counters["sent_per_byte"] = double(best.bytes_sent) / double(kFileBytes);
    state.counters["scratch_tmpfs"] = scratch.onTmpfs() ? 1 : 0;
    std::printf("200 MB on loopback (%s): curl from nginx %.3f s (%.0f MB/s), client from %d %s %.3f s "
                "(%.0f MB/s), ratio %.2f (target <= 1.2)\n",
                scratch.onTmpfs() ? "tmpfs /dev/shm" : "temporary directory", best_curl, mb / best_curl,
                best.uploaders_serving, kind == Sources::seeders ? "seeding clients" : "scripted uploaders",
                best.seconds, mb / best.seconds, best.seconds / best_curl);
  }
}

// Three seeding clients, each limited to kSeederLimitKbps: how much of the links' sum the
// download uses, when each source began and what each sent.
void BM_ThreeLimitedSeeders(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    const fs::path source = scratch.path() / "source.bin";
    writeRandomFile(source, kLimitedFileBytes);
    ClientSide side(scratch.path(), source, Sources::seeders, kUploaders, kSeederLimitKbps);
    const std::optional<ClientRun> fastest = bestRun(side, state);
    if (!fastest) return;
    const ClientRun& best = *fastest;
    // Bytes per millisecond per link, three links.
    const double links_s = double(kLimitedFileBytes) / (3.0 * kSeederLimitKbps * 1000.0);
    state.counters["client_s"] = best.seconds;
    state.counters["client_MBps"] = double(kLimitedFileBytes) / 1e6 / best.seconds;
    state.counters["links_s"] = links_s;
    state.counters["link_share"] = links_s / best.seconds;
    state.counters["sent_per_byte"] = double(best.bytes_sent) / double(kLimitedFileBytes);
    state.counters["first_byte_s"] = best.first_byte_s;
    for (size_t i = 0; i < best.per_source.size(); ++i) {
      const std::string name = "source" + std::to_string(i + 1);
      state.counters[name + "_start_s"] = best.per_source[i].start_s;
      state.counters[name + "_MB"] = double(best.per_source[i].bytes) / 1e6;
    }
    std::printf("300 MB from 3 seeding clients at %.0f KB/s each: %.3f s (links allow %.3f s: %.0f%% of their sum, "
                "target >= 90%%), sent per byte %.4f\n",
                double(kSeederLimitKbps), best.seconds, links_s, 100.0 * links_s / best.seconds,
                double(best.bytes_sent) / double(kLimitedFileBytes));
  }
}

void BM_DownloadAgainstCurl(benchmark::State& state) { downloadAgainstCurl(state, Sources::scripted); }
void BM_DownloadFromSeedingClients(benchmark::State& state) { downloadAgainstCurl(state, Sources::seeders); }
BENCHMARK(BM_DownloadAgainstCurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DownloadFromSeedingClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ThreeLimitedSeeders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Args: the download limit in KB/s, the seeding clients. The file is larger than the
// limit carries in the warm-up and the window, so that it is still coming at the end.
void BM_LimitedDownloadFromSeedingClients(benchmark::State& state) {
  constexpr uint64_t kLimitedFileBytes = 80ull * 1000 * 1000;
  const int limit_kbps = int(state.range(0));
  const int seeders = int(state.range(1));
  for (auto _ : state) {
    Scratch scratch;
    const fs::path source = scratch.path() / "source.bin";
    writeRandomFile(source, kLimitedFileBytes);
    ClientSide side(scratch.path(), source, Sources::seeders, seeders);
    const double rate_kbps = limitedRate(side, limit_kbps);
    if (rate_kbps < 0) {
      state.SkipWithError("the limited download did not start");
      return;
    }
    state.counters["limit_KBps"] = limit_kbps;
    state.counters["seeders"] = seeders;
    state.counters["file_KBps"] = rate_kbps;
    state.counters["ratio"] = rate_kbps / limit_kbps;
    std::printf("download limit %d KB/s from %d seeding client(s): %.1f KB/s of file data, ratio %.3f "
                "(target 0.95 to 1.05)\n",
                limit_kbps, seeders, rate_kbps, rate_kbps / limit_kbps);
  }
}
BENCHMARK(BM_LimitedDownloadFromSeedingClients)
    ->ArgsProduct({{500, 1000, 5000}, {1, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Args: the seeder's upload limit in KB/s.
void BM_LimitedUploadFromSeedingClient(benchmark::State& state) {
  constexpr uint64_t kLimitedFileBytes = 80ull * 1000 * 1000;
  const int limit_kbps = int(state.range(0));
  for (auto _ : state) {
    Scratch scratch;
    const fs::path source = scratch.path() / "source.bin";
    writeRandomFile(source, kLimitedFileBytes);
    ClientSide side(scratch.path(), source, Sources::seeders, 1, float(limit_kbps));
    const double rate_kbps = limitedRate(side, 0);
    if (rate_kbps < 0) {
      state.SkipWithError("the limited upload did not start");
      return;
    }
    state.counters["limit_KBps"] = limit_kbps;
    state.counters["file_KBps"] = rate_kbps;
    state.counters["ratio"] = rate_kbps / limit_kbps;
    std::printf("upload limit %d KB/s of one seeding client: the downloader took in %.1f KB/s of file data, "
                "ratio %.3f (target 0.95 to 1.05)\n",
                limit_kbps, rate_kbps, rate_kbps / limit_kbps);
  }
}
BENCHMARK(BM_LimitedUploadFromSeedingClient)->Arg(500)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
