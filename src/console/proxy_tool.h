// The `proxy` subcommand: shows, tests and detects the proxy settings kept in "proxy.conf"
// of the base directory (and named by the environment), as the proxy configuration page
// does.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <vector>

// argv[0..argc) are the words after `proxy`. Texts and progress go to `out`, usage errors
// and failed saves to `err`; the security warning of the detection reads its answer from
// `in` unless --yes is given. Exit status: 0 on success, 1 when the test or the detection
// failed or a save failed, 2 for a usage error.
int run_proxy_tool(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

// The usage lines of the subcommand.
const char* proxy_tool_usage();
