/*
 * Drives a running client over its remote-control port. ControlLink opens a blocking TCP
 * connection and moves frames, each a marker byte and a little-endian 32-bit body length, then a
 * body whose first byte is the opcode. Session sends a batch of requests followed by an options
 * request and prints every frame that arrives until the options reply, which marks the batch as
 * done. run_remote_tool parses the words, finds the user and password, logs in through that same
 * round trip, then runs the commands or the lines of standard input. With --watch it then turns on
 * status pushes and prints them until the connection ends.
 */
#include "console/remote_tool.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/control_requests.h"
#include "core/login_throttle.h"
#include "console/internal/ask_terminal.h"
#include "console/version.h"
#include "settings/string_table.h"
#include "u9min/file/stream.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/string/text.h"

namespace {

// Shared by the help, every usage error and remote_tool_usage().
constexpr const char* kUsage = "remote [--user NAME] [--watch] HOST:PORT [COMMAND...]";
// How long a reply may take before the client is taken for gone.
constexpr int kReplyTimeoutMs = 60000;
// The login's answer may wait out the client's throttle first (a login too soon after a
// failed one is held until then).
constexpr int kLoginTimeoutMs = int(LoginThrottle::kLongestWait.count()) + kReplyTimeoutMs;

// One frame as received: the opcode and the payload after it.
struct Frame {
  // The body's first byte; the rest of the body is in payload.
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
};

// Why a session ended early; the text goes to standard error.
struct Failure {
  // The text printed after "trellisnode remote: ".
  std::string reason;
  // The client ended the connection (closed or reset it, or it broke while sending): what
  // a refused login looks like, since the client says nothing to a refused controller.
  bool ended = false;
};

// A blocking connection to the client's remote-control port.
class ControlLink {
 public:
  // fd_ stays -1 until open() connects, so an unopened link closes nothing.
  ~ControlLink() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns null on success, else the reason. Tries every resolved address in turn and keeps the
  // first socket that connects.
  std::optional<Failure> open(const std::string& host, const std::string& port) {
    addrinfo hints{};
    // AF_UNSPEC lets a host name or address of either IPv4 or IPv6 resolve.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return Failure{"cannot resolve " + host + ": " + gai_strerror(rc)};
    // Holds the error of the last failed connect; an address whose socket() fails is skipped
    // without changing it, so the message can still read "no address".
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      // SOCK_CLOEXEC keeps the connection out of any program this process starts.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
        break;
      }
      last = std::strerror(errno);
      ::close(fd);
    }
    ::freeaddrinfo(found);
    // fd_ is set only inside the loop on a successful connect, so it still being -1 means no
    // address worked.
    if (fd_ < 0) return Failure{"cannot connect to " + host + ":" + port + ": " + last};
    return std::nullopt;
  }

  // Writes the header, then the body; false as soon as either write fails.
  bool send(const Packet& packet) {
    return writeAll(packet.header(), kPacketHeaderSize) &&
           writeAll(packet.body().data(), packet.bodyLength());
  }

  // The next frame; null when the connection ended, broke, or nothing came within
  // `timeout_ms` (-1: no limit). `failure` tells which.
  std::optional<Frame> receive(int timeout_ms, Failure& failure) {
    uint8_t header[kPacketHeaderSize];
    if (!readAll(header, sizeof header, timeout_ms, failure)) return std::nullopt;
    // Bytes 1 to 4 hold the body length, least significant first: 05 00 00 00 gives 5.
    const uint32_t length = uint32_t(header[1]) | uint32_t(header[2]) << 8 | uint32_t(header[3]) << 16 |
                            uint32_t(header[4]) << 24;
    // A zero length is refused because the body must hold at least the opcode byte; the upper
    // bound is checked before allocating, so a bad header cannot ask for a huge buffer.
    if (header[0] != kPacketMarker || length == 0 || length > kMaxPacketBody) {
      failure = {"the client sent a malformed frame"};
      return std::nullopt;
    }
    // The timeout applies again while reading the body.
    std::vector<uint8_t> body(length);
    if (!readAll(body.data(), length, timeout_ms, failure)) return std::nullopt;
    Frame frame;
    // Safe because length is at least 1, so body[0] exists.
    frame.opcode = body[0];
    frame.payload.assign(body.begin() + 1, body.end());
    return frame;
  }

 private:
  bool writeAll(const uint8_t* data, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL makes a closed peer give an error here instead of a SIGPIPE that would end
      // the process.
      ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      // A send of zero bytes is taken as failure, so the loop cannot spin forever.
      if (w <= 0) return false;
      data += w;
      n -= size_t(w);
    }
    return true;
  }

  // The timeout applies to each wait for more bytes, not to the whole read, so a reply that
  // trickles in slowly can take longer in all.
  bool readAll(uint8_t* data, size_t n, int timeout_ms, Failure& failure) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout of -1 waits without limit, which the --watch loop uses.
      int ready = ::poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      // A timeout leaves `ended` false, so a silent client is reported as "no answer" and not as a
      // refused login.
      if (ready == 0) {
        failure = {"no answer from the client"};
        return false;
      }
      ssize_t r = ::recv(fd_, data, n, 0);
      if (r < 0 && errno == EINTR) continue;
      // End of stream and socket errors both set `ended`, which run_remote_tool reports as a
      // refused login when it happens during the login.
      if (r == 0) {
        failure = {"the client closed the connection", true};
        return false;
      }
      if (r < 0) {
        failure = {std::string("connection failed: ") + std::strerror(errno), true};
        return false;
      }
      data += r;
      n -= size_t(r);
    }
    return true;
  }

  int fd_ = -1;
};

// A stream over a frame's payload for the library's readers, which raise on a short read.
class PayloadStream : public u9_memory_stream {
 public:
  explicit PayloadStream(std::vector<uint8_t>& payload)
      : u9_memory_stream(payload.data(), uint32_t(payload.size())) {
    seek(uint32_t(payload.size()));  // the whole block is content
    seek(0);
  }
};

std::string readText(u9_stream& payload) {
  // read_string raises on a short payload; show() catches it.
  u9_string text = read_string(payload);
  // A null text becomes "", so a frame without text prints an empty line instead of failing.
  return text.c_str() ? std::string(text.c_str(), text.length()) : std::string();
}

// Reads the 32 bits as a float without changing them: 0x3F800000 gives 1.0.
float floatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// One session with the client: what it prints is shown as it arrives.
class Session {
 public:
  // Keeps references, so link and out must outlive the session.
  Session(ControlLink& link, std::ostream& out, bool watch) : link_(link), out_(out), watch_(watch) {}

  // Shows a frame the client pushed; one whose payload does not read is not shown.
  void show(Frame& frame) {
    // The library's readers raise on a short read; the catch below skips the rest of such a frame,
    // but the output is still flushed.
    PayloadStream payload(frame.payload);
    try {
      switch (frame.opcode) {
        case control_op::kPrint:
        case control_op::kAlert: {
          // The lines carry names from the network: what reaches the terminal is escaped.
          std::string shown = escape_for_terminal(readText(payload));
          // One trailing newline is dropped because one is added below, so "done\n" prints as a
          // single line.
          if (!shown.empty() && shown.back() == '\n') shown.pop_back();
          // Alerts are marked with "! "; print lines are shown as they are.
          out_ << (frame.opcode == control_op::kAlert ? "! " : "") << shown << "\n";
          break;
        }
        case control_op::kServerDescription:
          // Server, download and upload pushes are shown only with --watch; without it they are
          // read past silently.
          if (watch_) out_ << "Server: " << escape_for_terminal(readText(payload)) << "\n";
          break;
        case control_op::kDownloadStatus:
          if (watch_) showDownloads(payload);
          break;
        case control_op::kUploadStatus:
          if (watch_) showUploads(payload);
          break;
        default:
          break;  // the initial lists and other replies are not shown
      }
    } catch (const std::exception&) {
    }
    out_.flush();
  }

  // Sends `packet`, then an options request, and shows what arrives until its answer.
  std::optional<Failure> roundTrip(const std::vector<std::unique_ptr<Packet>>& packets,
                                   int timeout_ms = kReplyTimeoutMs) {
    // Every packet is sent before any reply is read; a failed send counts as the client ending the
    // connection.
    for (const auto& packet : packets) {
      if (!link_.send(*packet)) return Failure{"connection failed while sending", true};
    }
    // The options request follows the batch, and its reply marks the end of what the batch brought
    // back.
    if (!link_.send(*makeControlPacket(control_op::kOptions, nullptr))) return Failure{"connection failed while sending", true};
    for (;;) {
      Failure failure;
      std::optional<Frame> frame = link_.receive(timeout_ms, failure);
      if (!frame) return failure;
      // The options reply ends the round trip and is not shown; every frame before it goes through
      // show().
      if (frame->opcode == control_op::kOptionsReply) return std::nullopt;
      show(*frame);
    }
  }

 private:
  // A status push: a 16-bit count, then rows of `row_bytes`; a count the payload does not
  // hold shows nothing. Returns the count, or -1.
  static int rows(u9_stream& payload, uint32_t row_bytes) {
    // Reads the count, then checks that count rows of row_bytes still follow: 3 download rows of
    // 13 bytes need 39 bytes. A payload too short even for the count raises, and show() catches
    // it.
    const uint16_t count = read_16(payload);
    return stream_can_follow(payload, count, row_bytes) ? count : -1;
  }

  void showDownloads(u9_stream& payload) {
    // 13 bytes a row: 16-bit index, 8-bit status, 32-bit speed, 32-bit bytes, 8-bit percent, 8-bit
    // sources.
    const int count = rows(payload, 2 + 1 + 4 + 4 + 1 + 1);
    if (count < 0) return;
    out_ << "Downloads: " << count << "\n";
    for (int i = 0; i < count; ++i) {
      // Indices are shown counting from 1.
      const unsigned index = read_16(payload) + 1u;
      const int status = read_8(payload);
      const float speed = floatOf(read_32(payload));
      read_32(payload);  // bytes transferred
      const unsigned percent = read_8(payload);
      const unsigned sources = read_8(payload);
      char line[160];
      // The status byte is turned into text by StringTable::builtIn; snprintf cuts the row at the
      // buffer size.
      std::snprintf(line, sizeof line, "  %3u  %-24s %3u%%  %9.2f KB/s  %3u sources", index,
                    StringTable::builtIn(status), percent, double(speed), sources);
      out_ << line << "\n";
    }
  }

  void showUploads(u9_stream& payload) {
    // 6 bytes a row: a 16-bit index and a 32-bit speed.
    const int count = rows(payload, 2 + 4);
    if (count < 0) return;
    out_ << "Uploads: " << count << "\n";
    for (int i = 0; i < count; ++i) {
      const unsigned index = read_16(payload) + 1u;
      const float speed = floatOf(read_32(payload));
      char line[80];
      std::snprintf(line, sizeof line, "  %3u  %9.2f KB/s", index, double(speed));
      out_ << line << "\n";
    }
  }

  ControlLink& link_;
  std::ostream& out_;
  bool watch_;
};

void printHelp(std::ostream& out) {
  out << "Usage: trellisnode " << kUsage << "\n"
      << "Drive a running client over its remote-control port: log in, run each COMMAND as a\n"
      << "command line of the client (or the lines of standard input when none is given) and\n"
      << "print what the client prints back.\n"
      << "\n"
      << "  --user NAME   the admin name (default: $TRELLISNODE_USER, else asked)\n"
      << "  --watch       then show the downloads' and uploads' status as the client pushes it\n"
      << "  --help        show this help and exit\n"
      << "  --version     show the version and exit\n"
      << "\n"
      << "The password comes from $TRELLISNODE_PASSWORD, else it is asked on the terminal\n"
      << "without echo; it is never taken from the command line.\n"
      << "Exit status: 0 on success, 1 when the login is refused or the connection fails,\n"
      << "2 for a usage error.\n";
}

// Always returns 2, so callers can return its result as the exit status.
int usageError(std::ostream& err, const std::string& what) {
  err << "trellisnode remote: " << what << "\nUsage: trellisnode " << kUsage << "\n";
  return 2;
}

// The whole line travels as the text of one command request.
std::unique_ptr<Packet> commandPacket(const std::string& line) {
  return makeControlText(control_op::kCommand, line.c_str());
}

}  // namespace

const char* remote_tool_usage() { return kUsage; }

// Exit status 0 when every command ran (without --watch), 1 on a refused login or a broken
// connection, 2 on a usage error.
int run_remote_tool(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<std::string> user;
  bool watch = false;
  std::string target;
  std::vector<std::string> commands;
  bool options_done = false;
  // Options count only before the target and before "--"; after the target every word, even
  // "--watch", is sent as a command.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // A repeated --user keeps the last name given.
    if (!options_done && target.empty() && arg == "--user") {
      if (i + 1 >= argc) return usageError(err, "--user needs a name");
      user = argv[++i];
    } else if (!options_done && target.empty() && arg == "--watch") {
      watch = true;
    } else if (!options_done && target.empty() && (arg == "--help" || arg == "-h")) {
      printHelp(out);
      return 0;
    } else if (!options_done && target.empty() && arg == "--version") {
      printVersion(out);
      return 0;
    } else if (!options_done && target.empty() && arg == "--") {
      options_done = true;
    } else if (!options_done && target.empty() && arg.size() > 1 && arg[0] == '-') {
      return usageError(err, "unknown option " + arg);
    } else if (target.empty()) {
      target = arg;
    } else {
      commands.push_back(arg);
    }
  }
  if (target.empty()) return usageError(err, "no HOST:PORT given");
  // The last colon splits host from port, so "[::1]:4712" gives "[::1]" and "4712"; an empty host
  // or port is refused.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
    return usageError(err, "expected HOST:PORT, got " + target);
  }
  std::string host = target.substr(0, colon);
  const std::string port = target.substr(colon + 1);
  // The brackets of an IPv6 address are stripped; "[]" is left alone, since stripping it would
  // leave no host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  // end must reach the end of the text, so "47x" is refused.
  const long port_number = std::strtol(port.c_str(), &end, 10);
  if (*end != '\0' || port_number < 1 || port_number > 65535) return usageError(err, "bad port " + port);

  if (!user) {
    // An empty TRELLISNODE_USER counts as unset.
    if (const char* env = std::getenv("TRELLISNODE_USER"); env && *env) user = env;
  }
  // The user name is asked with echo.
  if (!user) user = askTerminal("User: ", false);
  if (!user) {
    err << "trellisnode remote: no user name (use --user or TRELLISNODE_USER)\n";
    return 1;
  }
  std::optional<std::string> password;
  // Unlike the user, an empty TRELLISNODE_PASSWORD is used as it is.
  if (const char* env = std::getenv("TRELLISNODE_PASSWORD")) password = env;
  if (!password) password = askTerminal("Password: ", true);
  if (!password) {
    err << "trellisnode remote: no password (set TRELLISNODE_PASSWORD or run on a terminal)\n";
    return 1;
  }

  ControlLink link;
  if (std::optional<Failure> failure = link.open(host, port)) {
    err << "trellisnode remote: " << failure->reason << "\n";
    return 1;
  }
  // The login carries the user name and then the password as two strings.
  auto login = makeControlPacket(control_op::kLogin, [&](u9_stream& s) {
    write_string(s, user->c_str());
    write_string(s, password->c_str());
  });
  // One session carries the login, the commands and the watch, so every reply goes through the
  // same show().
  Session session(link, out, watch);
  // The client says nothing to a refused controller: it closes the connection. So the
  // login is confirmed by the answer to a request that only a controller gets.
  {
    std::vector<std::unique_ptr<Packet>> first;
    first.push_back(std::move(login));
    // The login may wait out the client's throttle, hence the longer limit; an ended connection
    // means the login was refused.
    if (std::optional<Failure> failure = session.roundTrip(first, kLoginTimeoutMs)) {
      if (failure->ended) {
        err << "trellisnode remote: login refused (wrong name or password, remote control off, or another "
               "controller is logged in)\n";
      } else {
        err << "trellisnode remote: " << failure->reason << "\n";
      }
      return 1;
    }
  }

  // Each command is its own round trip, so its output is printed before the next command is sent.
  auto run = [&](const std::string& line) -> std::optional<Failure> {
    std::vector<std::unique_ptr<Packet>> packets;
    packets.push_back(commandPacket(line));
    return session.roundTrip(packets);
  };
  // Commands on the command line mean standard input is never read.
  if (!commands.empty()) {
    for (const std::string& command : commands) {
      if (std::optional<Failure> failure = run(command)) {
        err << "trellisnode remote: " << failure->reason << "\n";
        return 1;
      }
    }
  } else if (!watch) {
    // The "> " prompt appears only when the stream is std::cin and standard input is a terminal,
    // never for piped input.
    const bool prompt = isatty(STDIN_FILENO) && &in == &std::cin;
    std::string line;
    for (;;) {
      if (prompt) out << "> " << std::flush;
      if (!std::getline(in, line)) break;
      // Empty lines are not sent.
      if (line.empty()) continue;
      if (std::optional<Failure> failure = run(line)) {
        err << "trellisnode remote: " << failure->reason << "\n";
        return 1;
      }
    }
  }
  // With --watch and no commands, standard input is never read and watching starts right after the
  // login.
  if (!watch) return 0;

  // Both watch requests go in one round trip, and the pushes that arrive before its reply are
  // shown already.
  std::vector<std::unique_ptr<Packet>> on;
  on.push_back(makeControlPacket(control_op::kWatchDownloadsOn, nullptr));
  on.push_back(makeControlPacket(control_op::kWatchUploadsOn, nullptr));
  if (std::optional<Failure> failure = session.roundTrip(on)) {
    err << "trellisnode remote: " << failure->reason << "\n";
    return 1;
  }
  for (;;) {
    Failure failure;
    // No timeout: the loop ends only when the connection does, and then the exit status is 1.
    std::optional<Frame> frame = link.receive(-1, failure);
    if (!frame) {
      err << "trellisnode remote: " << failure.reason << "\n";
      return 1;
    }
    session.show(*frame);
  }
}
