// Helpers of the console end-to-end tests: a child process with pipes on its standard
// input and output read line by line with time limits, an index server child on a loopback
// address, and a small peer that logs in to it and publishes files, speaking the wire
// format byte for byte.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocked_port.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"


namespace console_test {

using Clock = std::chrono::steady_clock;
using support::Bytes;

// The console client (or another program) as a child process, with the console's
// command transcript.
class ChildProcess : public support::ChildProcess {
 public:
  static Options mergingErrors(bool merge) {
    Options options;
    options.merge_errors = merge;
    return options;
  }
  explicit ChildProcess(const std::vector<std::string>& argv, bool merge_errors = false)
      : support::ChildProcess(argv, mergingErrors(merge_errors)) {}

  // The client's own hasher says "Loading shared files..." and "Done loading shared files."
  // on its own time, between any two commands after the start: these two lines are left
  // out of what the console tests read, so that a transcript holds its command's output.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<std::string> line = support::ChildProcess::readLine(std::max(left, std::chrono::milliseconds(0)));
      if (!line || (*line != "Loading shared files..." && *line != "Done loading shared files." &&
                    line->rfind("The page: ", 0) != 0)) {
        return line;
      }
    }
  }
  bool waitForLine(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::optional<std::string> line = readLine(std::max(left, std::chrono::milliseconds(0)));
      if (!line) return false;
      if (seen) seen->push_back(*line);
      if (match(*line)) return true;
    }
  }
  bool waitForLine(const std::string& text, std::vector<std::string>* seen = nullptr,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return waitForLine([&](const std::string& line) { return line == text; }, seen, limit);
  }

  // Sends `command` and then a marker command, and returns the lines before the marker's
  // answer: the command's complete output, since commands run in order.
  std::vector<std::string> transcript(const std::string& command) {
    send(command);
    send("marker-of-the-end");
    std::vector<std::string> lines;
    waitForLine("Unrecognized command. type ? for help", &lines);
    if (!lines.empty()) lines.pop_back();
    return lines;
  }
};

const std::string kClient = std::string(TN_BINARY_DIR) + "/src/trellisnode";
const std::string kIndex = std::string(TN_BINARY_DIR) + "/indexd/trellis-index";

using support::ScratchDir;

// Loopback addresses of this test process (index servers, peers, clients), by host number.
inline std::string address(int host) {
  return "127.0." + std::to_string(30 + getpid() % 200) + "." + std::to_string(host);
}

// The client in `dir` on loopback host `host` with `extra` options, loaded (its first
// command answered): it holds the directory and listens on its instance socket. It serves
// no web page unless `extra` gives it a port.
inline std::unique_ptr<ChildProcess> startLoadedClient(const std::string& dir, int host,
                                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {kClient, "--dir", dir, "--bind", address(host), "--web-port", "0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto client = std::make_unique<ChildProcess>(argv);
  const std::vector<std::string> shown = client->transcript("vs");
  EXPECT_EQ(shown, std::vector<std::string>{"(1) " + dir + "/incoming"});
  return client;
}

// SIGTERM, and the orderly stop's exit status 0.
inline void stopClient(ChildProcess& client) {
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(std::chrono::seconds(20)), std::optional<int>(0));
}

inline uint32_t ipOf(const std::string& dotted) { return support::ipv4(dotted); }

inline int connectTo(uint32_t ip, uint16_t port, uint32_t from_ip) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = from_ip;
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using support::BlockedPort;

// trellis-index as a child process on `ip`, ready once it says it listens; stopped (SIGTERM)
// by the destructor.
class IndexChild {
 public:
  IndexChild(const std::string& ip, const std::string& name, const std::string& description) : ip_(ip) {
    port_ = support::freeServerPortPair(ipOf(ip));
    if (port_ == 0) return;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kIndex, "--port", std::to_string(port_), "--bind", ip, "--name", name, "--desc",
                                 description},
        /*merge_errors=*/true);
    ready_ = process_->started() &&
             process_->waitForLine([](const std::string& l) { return l.rfind("index server", 0) == 0; });
  }
  ~IndexChild() {
    if (process_ && process_->started()) {
      process_->signal(SIGTERM);
      process_->wait(std::chrono::seconds(10));
    }
  }
  bool ready() const { return ready_; }
  const std::string& ipText() const { return ip_; }
  uint32_t ip() const { return ipOf(ip_); }
  uint16_t port() const { return port_; }
  // The `n` command that lists this server.
  std::string addCommand() const { return "n " + ip_ + " " + std::to_string(port_); }

 private:
  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

// --- wire bytes ---
inline void put8(Bytes& b, int v) { b.push_back(uint8_t(v)); }
inline void put16(Bytes& b, uint32_t v) {
  put8(b, int(v & 0xFF));
  put8(b, int((v >> 8) & 0xFF));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void putString(Bytes& b, const std::string& s) {
  put16(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Well-known tags: type, name length 1, the id byte, the value.
inline void putStringTag(Bytes& b, int id, const std::string& value) {
  put8(b, 0x02);
  put16(b, 1);
  put8(b, id);
  putString(b, value);
}
inline void putIntTag(Bytes& b, int id, uint32_t value) {
  put8(b, 0x03);
  put16(b, 1);
  put8(b, id);
  put32(b, value);
}
// A frame of `body` (opcode first).
inline Bytes frame(const Bytes& body) { return support::frame(body.at(0), Bytes(body.begin() + 1, body.end())); }

struct PublishedFile {
  std::string name;
  uint32_t size;
  std::string type;
  uint8_t hash_seed;
};

// A peer that speaks the client-server messages byte for byte: it logs in to an index
// server (with a listening port of its own it gets a high ID, without one a low ID),
// publishes files, asks for the server's counts and for callbacks, and accepts the hello
// of a client that calls it back. It stays logged in (so its files stay listed) until
// destroyed.
class Publisher {
 public:
  // `listen_port` 0: no listening socket, the login gives port 4662 that nobody answers.
  Publisher(uint32_t server_ip, uint16_t server_port, uint32_t from_ip, uint16_t listen_port = 0)
      : port_(listen_port ? listen_port : 4662) {
    if (listen_port) {
      listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = from_ip;
      a.sin_port = htons(listen_port);
      if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
      }
    }
    fd_ = connectTo(server_ip, server_port, from_ip);
  }
  ~Publisher() {
    for (int fd : {fd_, listen_fd_, peer_fd_})
      if (fd >= 0) close(fd);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Login 0x01 (user hash, ID 0, port, tags Name, Port, Version) and the wait for the
  // ID change 0x40. Returns the ID the server gave, 0 when none came.
  uint32_t login(const std::string& name) {
    name_ = name;
    Bytes body = {0x01};
    for (int i = 0; i < 16; ++i) put8(body, 0xA0 + i);
    put32(body, 0);
    put16(body, port_);
    put32(body, 3);
    putStringTag(body, 1, name);
    putIntTag(body, 15, port_);
    putIntTag(body, 17, 59);
    Bytes answer;
    if (!sendAll(fd_, frame(body)) || !waitForOpcode(fd_, in_, 0x40, &answer) || answer.size() != 4) return 0;
    id_ = uint32_t(answer[0]) | uint32_t(answer[1]) << 8 | uint32_t(answer[2]) << 16 | uint32_t(answer[3]) << 24;
    return id_;
  }

  // Publish 0x15: a count, then per file the hash, client ID 0, port 0 and the tags Name,
  // Size and Type. Returns once the server counts all the files it has (0x21, 0x34).
  bool publish(const std::vector<PublishedFile>& files) {
    Bytes body = {0x15};
    put32(body, uint32_t(files.size()));
    for (const PublishedFile& f : files) {
      for (int i = 0; i < 16; ++i) put8(body, f.hash_seed + i);
      put32(body, 0);
      put16(body, 0);
      put32(body, 3);
      putStringTag(body, 1, f.name);
      putIntTag(body, 2, f.size);
      putStringTag(body, 3, f.type);
    }
    if (!sendAll(fd_, frame(body))) return false;
    // The server handles the messages of one connection in order: its answer to the
    // statistics request counts the published files.
    Bytes status;
    return sendAll(fd_, frame({0x21})) && waitForOpcode(fd_, in_, 0x34, &status) && status.size() == 8;
  }

  // Callback request 0x1C for a low-ID client of the same server.
  bool requestCallback(uint32_t low_id) {
    Bytes body = {0x1C};
    put32(body, low_id);
    return sendAll(fd_, frame(body));
  }

  // Accepts connections on the listening port until one from `peer_ip` brings a frame (the
  // server's own reachability probes come from its address and are dropped); returns that
  // frame's body (opcode first), empty when none came in time.
  Bytes acceptHello(uint32_t peer_ip) {
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (listen_fd_ >= 0 && Clock::now() < deadline) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd = accept(listen_fd_, reinterpret_cast<sockaddr*>(&from), &len);
      if (fd < 0) continue;
      if (from.sin_addr.s_addr != peer_ip) {
        close(fd);
        continue;
      }
      if (peer_fd_ >= 0) close(peer_fd_);
      peer_fd_ = fd;
      Bytes in, body;
      if (readFrame(peer_fd_, in, &body)) return body;
    }
    return {};
  }

  // Hello answer 0x4C on the accepted connection: this peer's record (hash, ID, port,
  // Name, Port, Version) and its server's address.
  bool answerHello(uint32_t server_ip, uint16_t server_port) {
    Bytes body = {0x4C};
    for (int i = 0; i < 16; ++i) put8(body, 0xB0 + i);
    put32(body, id_);
    put16(body, port_);
    put32(body, 3);
    putStringTag(body, 1, name_);
    putIntTag(body, 15, port_);
    putIntTag(body, 17, 59);
    put32(body, server_ip);
    put16(body, server_port);
    return sendAll(peer_fd_, frame(body));
  }

 private:
  static bool sendAll(int fd, const Bytes& data) {
    return fd >= 0 && write(fd, data.data(), data.size()) == ssize_t(data.size());
  }
  // Reads one whole frame into `body` (opcode first); false when the time runs out or the
  // connection ends.
  static bool readFrame(int fd, Bytes& in, Bytes* body) {
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && fd >= 0) {
      if (in.size() >= 6) {
        uint32_t length = uint32_t(in[1]) | uint32_t(in[2]) << 8 | uint32_t(in[3]) << 16 | uint32_t(in[4]) << 24;
        if (in[0] != 0xE3) return false;
        if (in.size() >= 5 + size_t(length)) {
          body->assign(in.begin() + 5, in.begin() + 5 + length);
          in.erase(in.begin(), in.begin() + 5 + length);
          return true;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t chunk[4096];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      in.insert(in.end(), chunk, chunk + n);
    }
    return false;
  }
  // Reads frames until one with `opcode` (true, its payload after the opcode in `payload`).
  static bool waitForOpcode(int fd, Bytes& in, uint8_t opcode, Bytes* payload) {
    Bytes body;
    while (readFrame(fd, in, &body)) {
      if (!body.empty() && body[0] == opcode) {
        payload->assign(body.begin() + 1, body.end());
        return true;
      }
    }
    return false;
  }

  uint16_t port_;
  std::string name_;
  uint32_t id_ = 0;
  int fd_ = -1;
  int listen_fd_ = -1;
  int peer_fd_ = -1;
  Bytes in_;  // bytes from the server not yet framed
};

}  // namespace console_test
