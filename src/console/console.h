// The console front end: `trellisnode [--dir DIR] [--bind ADDR] [--connect] [--no-browser]
// [--open] [--web-port N] [LINK]`. It starts the
// client core, reads command lines from standard input (a terminal or a pipe) into the
// command interpreter, shows every message on standard output, and takes the core down
// (with the final save) when `q` is answered yes or on SIGINT or SIGTERM. End of input
// leaves the client running until one of those. A start in a directory where a client
// already runs hands its link to that one instead (console/single_instance.h).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

struct ConsoleOptions {
  std::string dir;       // --dir; empty: the default base directory
  uint32_t bind_ip = 0;  // --bind, network order; 0: any
  std::string link;      // a tnd4 link to take up at start, if any
  bool connect = false;  // --connect: connect to the best listed server once loaded
  bool open_browser = true;          // --no-browser: never open the page in the browser
  bool open_page = false;            // --open: open the page (of the client running already)
  std::optional<uint16_t> web_port;  // --web-port; none: the "webPort" preference; 0: no web shell
};

// Parses the words after the program name. False (with a message on `err`) on a usage
// error.
bool parseConsoleOptions(int argc, char** argv, ConsoleOptions& options, std::ostream& err);

// The usage lines of the client itself, for the program's --help.
const char* consoleUsage();

// Runs the client until it is told to stop; returns the process's exit status (0 after an
// orderly stop, 1 when the core could not start).
// REQUIRES: called on the main thread before any other thread of the program exists.
int runConsole(const ConsoleOptions& options);

// Takes up a link given on the command line (or forwarded by another instance): a server
// link lists the server, a file link starts its download. Anything else is ignored.
class Client;
void takeUpLink(Client& client, const std::string& text);
