// The web shell under slow and silent connections, against a client running in this process
// over loopback: 200 connections trickle a request head (a line every 3 s) and 200 connect
// and say nothing, while the owner's page asks for its state. Reported: the time the owner's
// /api/hello takes to be answered (median and slowest of 20), the connections the shell
// holds, and the descriptors of the process at their peak against before.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/client_fixture.h"
#include "support/scratch_dir.h"
#include "webshell/web_shell.h"

namespace {

using namespace client_test;
using std::chrono::milliseconds;

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Milliseconds until the first byte of the answer to `request` on a new connection; -1 when
// none came within 10 s.
double answerMs(uint16_t port, const std::string& request) {
  const auto asked = std::chrono::steady_clock::now();
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  double ms = -1;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 10000) == 1 && ::recv(fd, &c, 1, 0) == 1) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    }
  }
  ::close(fd);
  return ms;
}

void BM_PageUnderTricklingAndIdleConnections(benchmark::State& state) {
  constexpr int kTrickling = 200;
  constexpr int kIdle = 200;
  for (auto _ : state) {
    support::ScratchDir dir("webshell-hostile-bench");
    RunningClient running(dir.str());
    if (!running.loaded()) {
      state.SkipWithError("client did not start");
      return;
    }
    WebShellOptions options;
    options.base_dir = dir.str();
    options.port = 0;
    WebShell shell(running.client(), options);
    if (!shell.start()) {
      state.SkipWithError("shell did not start");
      return;
    }
    const uint16_t port = shell.port();
    const std::string hello = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              WebShell::kSecretHeader + ": " + shell.secret() + "\r\n\r\n";
    const size_t descriptors_before = openDescriptors();

    std::atomic<bool> done{false};
    std::vector<int> trickling, idle;
    for (int i = 0; i < kTrickling; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0 && ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL) == 16) trickling.push_back(fd);
    }
    for (int i = 0; i < kIdle; ++i) {
      const int fd = connectTo(port);
      if (fd >= 0) idle.push_back(fd);
    }
    // A header line every 3 s on each trickling connection the shell still holds.
    std::thread trickle([&] {
      for (int line = 0; !done.load(); ++line) {
        for (int fd : trickling) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 30 && !done.load(); ++i) std::this_thread::sleep_for(milliseconds(100));
      }
    });
    size_t peak_descriptors = openDescriptors();
    size_t peak_connections = shell.connections();
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      times.push_back(answerMs(port, hello));
      peak_descriptors = std::max(peak_descriptors, openDescriptors());
      peak_connections = std::max(peak_connections, shell.connections());
      std::this_thread::sleep_for(milliseconds(250));
    }
    done.store(true);
    trickle.join();
    for (int fd : trickling) ::close(fd);
    for (int fd : idle) ::close(fd);
    shell.stop();

    std::sort(times.begin(), times.end());
    const bool all_answered = times.front() >= 0;
    state.counters["answer_median_ms"] = all_answered ? times[times.size() / 2] : -1.0;
    state.counters["answer_slowest_ms"] = all_answered ? times.back() : -1.0;
    state.counters["shell_connections_peak"] = double(peak_connections);
    // The test's own sockets are in this process too: the shell's part is the growth less
    // the 400 held here.
    state.counters["descriptors_growth"] = double(peak_descriptors) - double(descriptors_before);
  }
}
BENCHMARK(BM_PageUnderTricklingAndIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
