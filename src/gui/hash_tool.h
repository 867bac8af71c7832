// The `hash` subcommand: prints the network link of each file named on the command line
// ("tnd4://|file|NAME|SIZE|HASH|"), and with --parts the digest of each part below it.
#pragma once

#include <iosfwd>

// argv[0..argc) are the words after `hash`. Writes links to `out`, and one line per file
// that cannot be hashed to `err` (the other files are still done). Returns 0 when every
// file was hashed, 1 when some file failed, 2 for a usage error.
int run_hash_tool(int argc, char** argv, std::ostream& out, std::ostream& err);

// The usage line of the subcommand.
const char* hash_tool_usage();
