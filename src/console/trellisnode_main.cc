// The trellisnode program: the client (no subcommand, see console/console.h) and the `hash`,
// `info`, `proxy` and `remote` subcommands.
#include <cstring>
#include <iostream>

#include "console/console.h"
#include "console/hash_tool.h"
#include "console/proxy_tool.h"
#include "console/remote_tool.h"
#include "console/version.h"

namespace {

// Prints the client's own usage from consoleUsage() first, then the subcommands; the remote line
// comes from remote_tool_usage(), so it matches what that tool prints.
void usage(std::ostream& out) {
  out << consoleUsage() << "\n"
      << "Usage: trellisnode COMMAND [ARGS...]\n"
      << "Commands:\n"
      << "  hash [--parts] FILE...   print the tnd4 link of each file\n"
      << "  info FILE...             print the link and the tags each file is shared with\n"
      << "  proxy show|test|detect [--dir DIR] [--yes] [--save] ...\n"
      << "                           show, test or detect the proxy (proxy --help)\n"
      << "  " << remote_tool_usage() << "\n"
      << "                           drive a running client over its remote-control port\n"
      << "                           (password from TRELLISNODE_PASSWORD, else asked)\n"
      << "Options:\n"
      << "  --help      show this help and exit\n"
      << "  --version   show the version and exit\n";
}

}  // namespace

// A subcommand is recognised only as the first word, and the words after it go to its tool
// untouched; so "trellisnode hash --help" reaches the hash tool rather than this help. The tool's
// return value becomes the exit status.
int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "hash") == 0) return run_hash_tool(argc - 2, argv + 2, std::cout, std::cerr);
  if (argc >= 2 && std::strcmp(argv[1], "info") == 0) return run_info_tool(argc - 2, argv + 2, std::cout, std::cerr);
  if (argc >= 2 && std::strcmp(argv[1], "proxy") == 0) {
    return run_proxy_tool(argc - 2, argv + 2, std::cin, std::cout, std::cerr);
  }
  if (argc >= 2 && std::strcmp(argv[1], "remote") == 0) {
    return run_remote_tool(argc - 2, argv + 2, std::cin, std::cout, std::cerr);
  }
  // As with other Linux programs, --help or --version anywhere among the options answers
  // and ends the program, whatever else was given.
  for (int i = 1; i < argc; ++i) {
    // Options are checked in the order given, so "trellisnode --version --help" prints the
    // version, since --version is met first.
    if (std::strcmp(argv[i], "--help") == 0) {
      usage(std::cout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      printVersion(std::cout);
      return 0;
    }
  }
  ConsoleOptions options;
  // argc - 1 and argv + 1 leave out the program name. On failure the parser has already written
  // its reason to std::cerr, and 2 is the usage-error status.
  if (!parseConsoleOptions(argc - 1, argv + 1, options, std::cerr)) {
    std::cerr << "Try 'trellisnode --help'.\n";
    return 2;
  }
  return runConsole(options);
}
