#include "gui/hash_tool.h"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "u9min/threads/error.h"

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

// One file: its link (and part digests) on `out`, or one error line on `err`.
bool hashOne(const std::string& path, bool parts, std::ostream& out, std::ostream& err) {
  MD4Hash id;
  PartHashList digests;
  try {
    id.hashFileOrRaise(path.c_str(), kPartBlocks, digests);
  } catch (const u9_err& e) {
    err << "trellisnode: hash: " << path << ": " << e.what() << "\n";
    return false;
  }
  struct stat info;
  const uint64_t size = ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
  const std::string name = std::filesystem::path(path).filename().string();
  out << "tnd4://|file|" << name << "|" << size << "|" << id.toHex() << "|\n";
  if (parts) {
    // A file of one part keeps no part list: its one part digest is the identifier.
    if (digests.empty()) {
      out << "  " << id.toHex() << "\n";
    } else {
      for (const auto& digest : digests) out << "  " << digest->toHex() << "\n";
    }
  }
  out.flush();
  return true;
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
  int status = 0;
  for (const std::string& file : files) {
    if (!hashOne(file, parts, out, err)) status = 1;
  }
  return status;
}
