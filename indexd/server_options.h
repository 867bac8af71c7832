// The command line of trellis-index:
//   trellis-index [--port P] [--bind ADDR] [--name NAME] [--desc TEXT] [--message TEXT]
//                 [--peer HOST:PORT]... [--frame-memory MIB]
#pragma once

#include <string>

#include "index_server.h"

// The usage text, one option per line.
extern const char* const kIndexUsage;

// What the command line asks of the program: to serve, or only to show its help or version.
enum class ServerCommand { kServe, kHelp, kVersion };

// Fills `out` from the arguments (argv[0] is the program). False with `error` set on a bad
// or unknown option; `command` says kHelp for --help / -h and kVersion for --version (true
// returned, the other arguments not looked at).
bool parseServerOptions(int argc, const char* const* argv, ServerSettings& out, ServerCommand& command,
                        std::string& error);

// The server's hash: the MD4 digest of its bind address and port, so that it stays the
// same from one start to the next.
MD4Hash serverHashFor(uint32_t bind_ip, uint16_t port);
