// The command line of trellis-index:
//   trellis-index [--port P] [--bind ADDR] [--name NAME] [--desc TEXT] [--message TEXT]
//                 [--peer HOST:PORT]... [--frame-memory MIB]
#pragma once

#include <string>

#include "index_server.h"

// The usage text, one option per line.
extern const char* const kIndexUsage;

// Fills `out` from the arguments (argv[0] is the program). False with `error` set on a bad
// or unknown option; `help` is set (and true returned) for --help / -h.
bool parseServerOptions(int argc, const char* const* argv, ServerSettings& out, bool& help, std::string& error);

// The server's hash: the MD4 digest of its bind address and port, so that it stays the
// same from one start to the next.
MD4Hash serverHashFor(uint32_t bind_ip, uint16_t port);
