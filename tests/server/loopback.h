// Loopback servers for the server-link tests: the real index server binary
// as a child process, and a scripted TCP server that answers each message as a test says.
// Every server here binds a 127.x address and is stopped by its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_test_util.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/wire_bytes.h"

namespace server_test {

// The address in the client's form: network order, first octet in the low byte.
inline uint32_t ipOf(const std::string& dotted) { return support::ipv4(dotted); }

// trellis-index, started on `ip` at a free port; ready once it has said it listens.
class IndexServerProcess {
 public:
  IndexServerProcess(std::string ip, std::string name, std::vector<std::string> extra = {})
      : ip_(std::move(ip)), name_(std::move(name)), extra_(std::move(extra)) {}
  ~IndexServerProcess() { stop(); }

  bool start() {
    port_ = support::freeServerPortPair(ip_);
    if (port_ == 0) return false;
    std::vector<std::string> args = {std::string(TN_BINARY_DIR) + "/indexd/trellis-index", "--bind", ip_, "--port",
                                     std::to_string(port_), "--name", name_};
    args.insert(args.end(), extra_.begin(), extra_.end());
    // The output stays open until the process is stopped, so the server never writes into
    // a closed pipe.
    support::ChildProcess::Options options;
    options.merge_errors = true;
    process_ = std::make_unique<support::ChildProcess>(args, options);
    // Ready when the "listening" line arrives (or failed when the output ends first).
    return process_->started() &&
           process_->waitForLine([](const std::string& l) { return l.find("listening") != std::string::npos; },
                                 nullptr, std::chrono::seconds(20));
  }

  void stop() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait(std::chrono::seconds(10));
      process_.reset();
    }
  }

  uint32_t ip() const { return ipOf(ip_); }
  const std::string& ipText() const { return ip_; }
  uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }

 private:
  std::string ip_;
  std::string name_;
  std::vector<std::string> extra_;
  uint16_t port_ = 0;
  std::unique_ptr<support::ChildProcess> process_;
};

// A TCP server that reads frames and lets the test answer them. One connection at a time
// is enough for these tests; each received frame is kept (raw bytes) for inspection.
class ScriptedServer {
 public:
  struct Frame {
    uint8_t opcode;
    Bytes payload;  // after the opcode
    Bytes raw;      // the whole frame as it arrived
  };
  class Session {
   public:
    explicit Session(int fd) : fd_(fd) {}
    void send(uint8_t opcode, const Bytes& payload) {
      const Bytes bytes = support::frame(opcode, payload);
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

   private:
    int fd_;
    bool closed_ = false;
  };
  using Handler = std::function<void(Session& session, const Frame& frame)>;

  ScriptedServer(const std::string& ip, Handler handler) : ip_(ip), handler_(std::move(handler)) {
    // Port 0: the system picks a free port, and nobody can take it between choice and bind.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = ipOf(ip);
    socklen_t length = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  uint32_t ip() const { return ipOf(ip_); }
  uint16_t port() const { return port_; }

  // Waits until a frame with `opcode` has arrived; returns it (or an empty frame with
  // opcode 0 after the limit).
  Frame waitFor(uint8_t opcode, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(lock_);
    Frame found{0, {}, {}};
    changed_.wait_for(hold, limit, [&] {
      for (const Frame& f : frames_) {
        if (f.opcode == opcode) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t countOf(uint8_t opcode) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const Frame& f : frames_) n += f.opcode == opcode;
    return n;
  }
  int connections() const { return connections_.load(); }
  // Runs `action` with the session of the connection being served (for messages that the
  // server sends on its own); false when no connection is open.
  bool withSession(const std::function<void(Session&)>& action) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!session_) return false;
    action(*session_);
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      Session session(fd);
      {
        std::lock_guard<std::mutex> hold(lock_);
        session_ = &session;
      }
      Bytes pending;
      while (!stop_ && !session.closed()) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        uint8_t buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.insert(pending.end(), buffer, buffer + n);
        while (pending.size() >= 6) {
          uint32_t length = pending[1] | pending[2] << 8 | pending[3] << 16 | uint32_t(pending[4]) << 24;
          if (pending.size() < 5 + size_t(length)) break;
          Frame frame{pending[5], Bytes(pending.begin() + 6, pending.begin() + 5 + length),
                      Bytes(pending.begin(), pending.begin() + 5 + length)};
          pending.erase(pending.begin(), pending.begin() + 5 + length);
          std::lock_guard<std::mutex> hold(lock_);
          frames_.push_back(frame);
          changed_.notify_all();
          if (handler_) handler_(session, frame);
        }
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        session_ = nullptr;
      }
      ::close(fd);
    }
  }

  std::string ip_;
  Handler handler_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;  // guarded by lock_
  Session* session_ = nullptr;  // guarded by lock_
};

}  // namespace server_test
