#include "gui/hash_tool.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/part_hasher.h"
#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

namespace {

constexpr const char* kUsage = "Usage: trellisnode hash [--parts] FILE...";

void printHelp(std::ostream& out) {
  out << kUsage << "\n"
      << "Print the tnd4 link of each FILE: tnd4://|file|NAME|SIZE|HASH|\n"
      << "\n"
      << "  --parts   also print the MD4 digest of each part of 9728000 bytes,\n"
      << "            one per line, indented by two spaces\n"
      << "  --help    show this help and exit\n"
      << "\n"
      << "Files of 4 GiB or more cannot be hashed. Exit status: 0 when every file was\n"
      << "hashed, 1 when some file could not be, 2 for a usage error.\n";
}

// What the tool prints for one file: its link (and part digests) for `out`, or one error
// line for `err`.
struct Outcome {
  bool ok = false;
  std::string text;
};

Outcome hashOne(const std::string& path, bool parts) {
  Outcome outcome;
  MD4Hash id;
  PartHashList digests;
  try {
    id.hashFileOrRaise(path.c_str(), kPartBlocks, digests);
  } catch (const u9_err& e) {
    outcome.text = "trellisnode: hash: " + path + ": " + e.what() + "\n";
    return outcome;
  }
  struct stat info;
  const uint64_t size = ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
  const std::string name = std::filesystem::path(path).filename().string();
  outcome.ok = true;
  outcome.text = "tnd4://|file|" + name + "|" + std::to_string(size) + "|" + id.toHex() + "|\n";
  if (parts) {
    // A file of one part keeps no part list: its one part digest is the identifier.
    if (digests.empty()) {
      outcome.text += "  " + id.toHex() + "\n";
    } else {
      for (const auto& digest : digests) outcome.text += "  " + digest->toHex() + "\n";
    }
  }
  return outcome;
}

// Hashes `files` on up to one worker per processor, so that many small files (each too
// short to split into parts) still use every core, and prints each outcome in argument
// order as soon as it and all before it are done. Returns whether every file was hashed.
bool hashAll(const std::vector<std::string>& files, bool parts, std::ostream& out, std::ostream& err) {
  struct Shared {
    u9_mutex lock;
    std::condition_variable_any done;  // with lock: an outcome was stored
    size_t next GUARDED_BY(lock) = 0;  // the next file no worker has taken
    size_t awaited GUARDED_BY(lock) = 0;  // the file whose outcome the printer waits for
    std::vector<std::optional<Outcome>> outcomes GUARDED_BY(lock);
  } shared;
  {
    u9_lock_guard hold(shared.lock);
    shared.outcomes.resize(files.size());
  }
  auto work = [&] {
    u9_unique_lock hold(shared.lock);
    while (shared.next < files.size()) {
      const size_t index = shared.next++;
      hold.unlock();
      Outcome outcome = hashOne(files[index], parts);
      hold.lock();
      shared.outcomes[index] = std::move(outcome);
      // Only the outcome the printer waits for can let it go on.
      if (index == shared.awaited) shared.done.notify_all();
    }
  };
  std::vector<std::thread> threads;
  const unsigned workers = files.size() > 1 ? PartHasher::workersFor(files.size()) : 0;
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (threads.empty()) work();  // one file, or no thread could start: all on this thread

  // Prints every outcome that is ready in order, with one flush for each such run.
  bool all_ok = true;
  std::vector<Outcome> ready;
  for (size_t i = 0; i < files.size();) {
    {
      u9_unique_lock hold(shared.lock);
      shared.awaited = i;
      shared.done.wait(hold, [&]() REQUIRES(shared.lock) { return shared.outcomes[i].has_value(); });
      for (; i < files.size() && shared.outcomes[i].has_value(); ++i) {
        ready.push_back(std::move(*shared.outcomes[i]));
        shared.outcomes[i].reset();
      }
    }
    for (const Outcome& outcome : ready) {
      all_ok &= outcome.ok;
      (outcome.ok ? out : err) << outcome.text;
    }
    ready.clear();
    out.flush();
    err.flush();
  }
  for (std::thread& thread : threads) thread.join();
  return all_ok;
}

}  // namespace

const char* hash_tool_usage() { return kUsage; }

int run_hash_tool(int argc, char** argv, std::ostream& out, std::ostream& err) {
  bool parts = false;
  bool options_done = false;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--parts") {
      parts = true;
    } else if (!options_done && (arg == "--help" || arg == "-h")) {
      printHelp(out);
      return 0;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      err << "trellisnode: hash: unknown option '" << arg << "'\n" << kUsage << "\n";
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    err << "trellisnode: hash: no file given\n" << kUsage << "\n";
    return 2;
  }
  return hashAll(files, parts, out, err) ? 0 : 1;
}
