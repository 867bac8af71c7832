// The trellisnode program: the `hash` subcommand.
#include <cstring>
#include <iostream>

#include "gui/hash_tool.h"

namespace {

// Follows the project version of the build.
constexpr const char* kVersion = "0.1.0";

// Printed to stdout for --help and to stderr for any unknown command line.
void usage(std::ostream& out) {
  out << "Usage: trellisnode COMMAND [ARGS...]\n"
      << "Commands:\n"
      << "  hash [--parts] FILE...   print the tnd4 link of each file\n"
      << "Options:\n"
      << "  --help      show this help and exit\n"
      << "  --version   show the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
  // "hash" wins whatever follows it; the tool sees only the arguments after the subcommand.
  if (argc >= 2 && std::strcmp(argv[1], "hash") == 0) return run_hash_tool(argc - 2, argv + 2, std::cout, std::cerr);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage(std::cout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "trellisnode " << kVersion << "\n";
    return 0;
  }
  // No arguments, extra arguments after an option, or an unknown command all end here with exit
  // status 2.
  usage(std::cerr);
  return 2;
}
