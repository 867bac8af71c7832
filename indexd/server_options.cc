/*
 * Turns the command line into ServerSettings. Each argument but --help, -h and --version names an
 * option whose value is the next argument; that value is checked and stored in `out`, and the
 * first bad value or unknown option stops parsing with an error text. Numbers go through
 * parseNumber, the bind address through parseDotted, and peers through name resolution.
 */
#include "server_options.h"

#include <cstdlib>
#include <cstring>

#include "formats/md4.h"
#include "net/connection.h"
#include "u9min/socket.h"

// Printed by main for --help, and after the error text when the command line is refused.
const char* const kIndexUsage =
    "usage: trellis-index [options]\n"
    "  --port P          TCP port (default 4661); UDP is served on P + 4\n"
    "  --bind ADDR       local IPv4 address to listen on (default 0.0.0.0: every address)\n"
    "  --name NAME       server name sent to clients\n"
    "  --desc TEXT       server description sent to clients\n"
    "  --message TEXT    welcome message sent at login\n"
    "  --peer HOST:PORT  another index server to tell clients about (repeatable)\n"
    "  --frame-memory M  MiB that unfinished messages may hold over all clients (default 64);\n"
    "                    past it the clients with the largest unfinished messages are dropped\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n";

namespace {

// A decimal number in [low, high], the whole text.
bool parseNumber(const std::string& text, unsigned long low, unsigned long high, unsigned long& out) {
  // Only digits pass, so a sign, a blank or an empty text is refused, and the text is capped at
  // ten digits before strtoul reads it; "0" passes only when `low` is 0.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  out = std::strtoul(text.c_str(), nullptr, 10);
  return out >= low && out <= high;
}

// A dotted IPv4 address of four numbers 0..255.
bool parseDotted(const std::string& text, uint32_t& ip) {
  unsigned long parts[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at the next dot and the fourth at the end of the text, so "1.2.3"
    // fails when the third dot is not found, and "1.2.3.4.5" fails because its last part "4.5" is
    // not a number.
    const size_t end = i < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || !parseNumber(text.substr(start, end - start), 0, 255, parts[i])) return false;
    start = end + 1;
  }
  ip = uint32_t(parts[0]) | uint32_t(parts[1]) << 8 | uint32_t(parts[2]) << 16 | uint32_t(parts[3]) << 24;
  return true;
}

}  // namespace

bool parseServerOptions(int argc, const char* const* argv, ServerSettings& out, ServerCommand& command,
                        std::string& error) {
  command = ServerCommand::kServe;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      command = ServerCommand::kHelp;
      return true;
    }
    if (option == "--version") {
      command = ServerCommand::kVersion;
      return true;
    }
    // Every other option takes a value. A last argument without one is reported as lacking a value
    // when it starts with "--", whatever its name, and as an unknown argument otherwise.
    if (i + 1 >= argc) {
      error = option.rfind("--", 0) == 0 ? option + " needs a value" : "unknown argument " + option;
      return false;
    }
    const std::string value = argv[++i];
    if (option == "--port") {
      unsigned long port;
      // The upper bound is 65531 so that the UDP port, P + 4, still fits in 16 bits.
      if (!parseNumber(value, 1, 0xFFFF - 4, port)) {
        error = "--port needs a number from 1 to 65531 (UDP uses the port + 4): " + value;
        return false;
      }
      out.config.port = uint16_t(port);
    } else if (option == "--bind") {
      if (!parseDotted(value, out.bind_ip)) {
        error = "--bind needs an IPv4 address: " + value;
        return false;
      }
    } else if (option == "--name" || option == "--desc" || option == "--message") {
      if (value.size() > 0xFFFE) {
        error = option + " is too long";
        return false;
      }
      (option == "--name" ? out.config.name : option == "--desc" ? out.config.description : out.config.message) =
          value;
    } else if (option == "--frame-memory") {
      unsigned long mib;
      if (!parseNumber(value, 1, 65536, mib)) {
        error = "--frame-memory needs a number of MiB from 1 to 65536: " + value;
        return false;
      }
      // MiB to bytes: 64 gives 64 << 20 = 67108864.
      out.frame_memory_bytes = size_t(mib) << 20;
    } else if (option == "--peer") {
      // The last colon splits the host from the port, so "host:80" gives host "host" and port 80;
      // an empty host (":80") or a port outside 1..65535 is refused.
      const size_t colon = value.rfind(':');
      unsigned long port;
      if (colon == std::string::npos || colon == 0 || !parseNumber(value.substr(colon + 1), 1, 0xFFFF, port)) {
        error = "--peer needs HOST:PORT: " + value;
        return false;
      }
      std::unique_ptr<u9_address> host = resolve_host(value.substr(0, colon).c_str(), false);
      if (!host || host->ip() == 0) {
        error = "--peer: cannot resolve " + value.substr(0, colon);
        return false;
      }
      // The count is checked only after the host resolves, so a 256th peer is looked up before it
      // is refused.
      if (out.config.peers.size() == 255) {
        error = "--peer: at most 255 peers";
        return false;
      }
      out.config.peers.push_back({host->ip(), uint16_t(port)});
    } else {
      error = "unknown option " + option;
      return false;
    }
  }
  // Derived only after every argument is read, from whatever bind address and port the options
  // left, defaults included, so the order of --bind and --port does not matter.
  out.config.server_hash = serverHashFor(out.bind_ip, out.config.port);
  return true;
}

MD4Hash serverHashFor(uint32_t bind_ip, uint16_t port) {
  const std::string seed = "trellis-index " + ipToText(bind_ip) + ":" + std::to_string(port);
  MD4Hash hash;
  MD4Context::digest(seed.data(), seed.size(), hash.bytes);
  return hash;
}
