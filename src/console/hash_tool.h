// The file subcommands. `hash` prints the network link of each file named on the command
// line ("tnd4://|file|NAME|SIZE|HASH|"), and with --parts the digest of each part below it;
// `info` prints the link and then the tags the media importers describe the file with.
#pragma once

#include <iosfwd>

// argv[0..argc) are the words after `hash`. Writes links to `out`, and one line per file
// that cannot be hashed to `err` (the other files are still done). Returns 0 when every
// file was hashed, 1 when some file failed, 2 for a usage error.
int run_hash_tool(int argc, char** argv, std::ostream& out, std::ostream& err);

// The usage line of the subcommand.
const char* hash_tool_usage();

// argv[0..argc) are the words after `info`. For each file writes its link and one
// "  name: value" line per tag to `out`; a file that cannot be read gives one line on `err`.
// Returns 0 when every file was described, 1 when some file failed, 2 for a usage error.
int run_info_tool(int argc, char** argv, std::ostream& out, std::ostream& err);

const char* info_tool_usage();
