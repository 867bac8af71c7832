#include "console/hash_tool.h"

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "formats/meta_tag.h"
#include "media/importer.h"
#include "formats/part_hasher.h"
#include "console/version.h"
#include "u9min/string/text.h"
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
      << "  --version show the version and exit\n"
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

Outcome hashOne(const std::string& path, bool parts, const char* tool = "hash") {
  Outcome outcome;
  MD4Hash id;
  PartHashList digests;
  try {
    id.hashFileOrRaise(path.c_str(), kPartBlocks, digests);
  } catch (const u9_err& e) {
    outcome.text = std::string("trellisnode: ") + tool + ": " + path + ": " + e.what() + "\n";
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

// The link of the file, then each tag the importers give it as "  name: value". Tag texts
// come from the file (ID3 and AVI fields, names): they are escaped as the console escapes
// what peers send, so that no control sequence in them reaches the terminal.
Outcome describeOne(const std::string& path) {
  Outcome outcome = hashOne(path, false, "info");
  outcome.text = escape_for_terminal(outcome.text);  // the link holds the file's name
  if (!outcome.ok) return outcome;
  Meta meta;
  if (!importFile(meta, path, std::filesystem::path(path).filename().string())) {
    return {false, "trellisnode: info: " + path + ": cannot be read\n"};
  }
  char value[512];
  for (const auto& tag : meta.tags()) {
    tag->toText(value, sizeof value);
    const char* name = tag->displayName();
    outcome.text += "  " + escape_line_for_terminal(name ? name : "") + ": " + escape_line_for_terminal(value) + "\n";
  }
  return outcome;
}

using Describe = std::function<Outcome(const std::string& path)>;

// Describes `files` on up to one worker per processor, so that many small files (each too
// short to split into parts) still use every core, and prints each outcome in argument
// order as soon as it and all before it are done. Returns whether every file was hashed.
bool describeAll(const std::vector<std::string>& files, const Describe& describe, std::ostream& out,
                 std::ostream& err) {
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
      Outcome outcome = describe(files[index]);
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

// The command line of a file tool: its options (`flags`, each setting a bool) and files.
struct FileToolCommand {
  const char* tool;   // "hash", "info"
  const char* usage;  // the usage line
  void (*help)(std::ostream&);
  std::vector<std::pair<const char*, bool*>> flags;
};

// Parses argv[0..argc) into `files`. Returns -1 to go on, else the exit status (0 after
// --help, 2 for a usage error, reported on `err`).
int parseFileTool(const FileToolCommand& command, int argc, char** argv, std::vector<std::string>& files,
                  std::ostream& out, std::ostream& err) {
  bool options_done = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      command.help(out);
      return 0;
    }
    if (arg == "--version") {
      printVersion(out);
      return 0;
    }
    bool known = false;
    for (const auto& [name, value] : command.flags) {
      if (arg == name) known = *value = true;
    }
    if (!known) {
      err << "trellisnode: " << command.tool << ": unknown option '" << arg << "'\n" << command.usage << "\n";
      return 2;
    }
  }
  if (files.empty()) {
    err << "trellisnode: " << command.tool << ": no file given\n" << command.usage << "\n";
    return 2;
  }
  return -1;
}

constexpr const char* kInfoUsage = "Usage: trellisnode info FILE...";

void printInfoHelp(std::ostream& out) {
  out << kInfoUsage << "\n"
      << "Print what the network sees of each FILE when it is shared: its tnd4 link, then\n"
      << "each tag it is described with (name, size, type, format and, for MP3 and AVI\n"
      << "files, properties such as bitrate, length, title or codec), one \"name: value\"\n"
      << "line each, indented by two spaces.\n"
      << "\n"
      << "  --help    show this help and exit\n"
      << "  --version show the version and exit\n"
      << "\n"
      << "Exit status: 0 when every file was described, 1 when some file could not be,\n"
      << "2 for a usage error.\n";
}

}  // namespace

const char* hash_tool_usage() { return kUsage; }

int run_hash_tool(int argc, char** argv, std::ostream& out, std::ostream& err) {
  bool parts = false;
  std::vector<std::string> files;
  const int status = parseFileTool({"hash", kUsage, printHelp, {{"--parts", &parts}}}, argc, argv, files, out, err);
  if (status >= 0) return status;
  return describeAll(files, [parts](const std::string& path) { return hashOne(path, parts); }, out, err) ? 0 : 1;
}

const char* info_tool_usage() { return kInfoUsage; }

int run_info_tool(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> files;
  const int status = parseFileTool({"info", kInfoUsage, printInfoHelp, {}}, argc, argv, files, out, err);
  if (status >= 0) return status;
  return describeAll(files, describeOne, out, err) ? 0 : 1;
}
