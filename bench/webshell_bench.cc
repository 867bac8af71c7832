// The web shell under load: a client whose shell shows made-up tables of N downloads (all of
// them changing every second, each change stamped with the time it was made) and N search
// results. Driven by bench/webshell_bench.mjs, which opens the page in chromium and measures
// the page; this program says where the page is ("URL ...") and, for every line read on
// standard input, prints the CPU seconds the process has used ("CPU user system").
//   webshell_bench [--rows N]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/client.h"
#include "settings/preferences.h"
#include "support/scratch_dir.h"
#include "u9min/threads/threads.h"
#include "webshell/view_models.h"
#include "webshell/web_shell.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ViewTable downloads(size_t rows, int64_t second, int64_t stamp) {
  ViewTable t;
  t.columns = {"File Name", "Status", "Size", "Transfered", "Speed", "Time", "Progress", "Priority"};
  t.rows.reserve(rows);
  char hash[33];
  for (size_t i = 0; i < rows; ++i) {
    std::snprintf(hash, sizeof hash, "%032zx", i);
    const uint32_t size = 50u * 1048576u + uint32_t(i) * 1000u;
    const uint32_t got = uint32_t((second * 37 + int64_t(i) * 101) % 50) * 1048576u;
    const float speed = float((second + int64_t(i)) % 97) + 0.5f;
    ViewRow row;
    row.key = hash;
    row.cells = {"made-up file " + std::to_string(i) + ".bin", "Downloading", formatSize(size), formatSize(got),
                 std::to_string(int(speed)) + ".5", formatTimeLeft(size, got, speed),
                 std::to_string(got * 100ull / size) + "%", priorityText(1)};
    row.extra = {{"hash", row.key}, {"size", size}, {"stamp", stamp}, {"parts", nlohmann::json::array({2, 1, 0, 0, 2})}};
    t.rows.push_back(std::move(row));
  }
  return t;
}

ViewTable results(size_t rows) {
  ViewTable t;
  t.columns = {"File Name", "Size", "Availability", "Type", "Format"};
  char hash[33];
  for (size_t i = 0; i < rows; ++i) {
    std::snprintf(hash, sizeof hash, "%016zx%016zx", i, i);
    t.rows.push_back(ViewRow{hash, {"result " + std::to_string(i) + ".mp3", formatSize(uint32_t(i) * 4096u), "3", "Audio", "mp3"},
                             {{"hash", hash}, {"size", uint32_t(i) * 4096u}}});
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 10000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = size_t(std::strtoul(argv[i + 1], nullptr, 10));
  }
  support::ScratchDir dir;
  library_start();
  Client client;
  if (!client.start(ClientOptions{dir.str(), 0})) return 1;
  std::atomic<int64_t> second{0};
  std::atomic<int64_t> stamp{nowMs()};
  const ViewTable found = results(rows);
  WebShellOptions options;
  options.base_dir = dir.str();
  options.port = 0;
  options.tables = [&](const std::string& view) -> ViewTable {
    if (view == "dlView") return downloads(rows, second.load(), stamp.load());
    if (view == "searchResults") return found;
    return {};
  };
  WebShell shell(client, options);
  if (!shell.start()) return 1;
  // A one-time launch address: the page it opens has the session that the shell asks for.
  std::cout << "URL " << shell.launchUrl() << std::endl;
  std::atomic<bool> done{false};
  // Every second all the downloads change, and the core says so.
  std::thread changes([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      stamp.store(nowMs());
      second.fetch_add(1);
      shell.downloadsRefresh();
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    std::cout << "CPU " << double(use.ru_utime.tv_sec) + use.ru_utime.tv_usec / 1e6 << " "
              << double(use.ru_stime.tv_sec) + use.ru_stime.tv_usec / 1e6 << std::endl;
  }
  done.store(true);
  changes.join();
  shell.stop();
  client.stop();
  return 0;
}
