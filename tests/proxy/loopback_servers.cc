/*
 * Provides the loopback servers the proxy tests run against. An echo server thread multiplexes its
 * listener and clients with poll(), and a scripted fake proxy accepts one connection and plays
 * fixed read-then-reply steps. Helpers write config text for the SOCKS and HTTP proxy daemons.
 * ProxyDaemon starts a daemon as a child process and waits until its port accepts connections.
 * LoopbackProxies starts the three shared daemons in one scratch directory, each on its own free
 * port, keeping an error string for each instead of failing. The echo server stops through a pipe
 * and the scripted proxy through a socket shutdown, each before its thread is joined.
 */
#include "proxy/loopback_servers.h"
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A listening socket on 127.0.0.1 at an ephemeral port.
int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  // Binding port 0 lets the system choose; getsockname reads the chosen port back into *port.
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

// Appends exactly n bytes to out and returns false on error or peer close, leaving whatever
// arrived in out. With n of 0 it returns true without reading.
bool readExact(int fd, std::string& out, size_t n) {
  char buffer[4096];
  while (n > 0) {
    ssize_t got = ::recv(fd, buffer, std::min(n, sizeof buffer), 0);
    if (got <= 0) return false;
    out.append(buffer, size_t(got));
    n -= size_t(got);
  }
  return true;
}

}  // namespace

bool waitUntilAccepting(uint16_t port, int timeout_ms, const std::string& ip) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Connect-and-close probes repeat until one succeeds or the deadline passes. The deadline is
  // checked before each try, so a timeout of 0 makes no attempt.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // ip replaces the loopback default, so a daemon bound to another local address can be probed.
    a.sin_addr.s_addr = inet_addr(ip.c_str());
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    // Not listening yet: poll again shortly (the daemon is still starting).
    ::poll(nullptr, 0, 20);
  }
  return false;
}

EchoServer::EchoServer() {
  listen_fd_ = listenLoopback(&port_);
  // The pipe's read end is slot 0 of run()'s poll set; the destructor writes one byte to it to end
  // the loop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

EchoServer::~EchoServer() {
  char b = 0;
  if (::write(wake_[1], &b, 1) < 0) {
  }
  // The thread is joined before the descriptors close, so run() never polls a closed descriptor.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void EchoServer::run() {
  // Slots 0 and 1 are fixed as the wake pipe and the listener; client sockets start at index 2,
  // which both loops below rely on.
  std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
  for (;;) {
    // A failed poll is retried with the same set.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Any event on the wake pipe ends the loop even with clients connected; those are closed after
    // it.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
    // i advances only when the slot stays, since erase shifts the next client into slot i.
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents) {
        char buffer[4096];
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // Echoes what one recv returned. A closed peer, an error or a short send closes that
        // client instead.
        if (n > 0 && ::send(fds[i].fd, buffer, size_t(n), MSG_NOSIGNAL) == n) {
          ++i;
          continue;
        }
        ::close(fds[i].fd);
        fds.erase(fds.begin() + long(i));
        continue;
      }
      ++i;
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

ScriptedProxy::ScriptedProxy(std::vector<Step> script) {
  listen_fd_ = listenLoopback(&port_);
  // The listener exists before the thread starts, so the port is known as soon as the constructor
  // returns; the script moves into the thread.
  thread_ = std::thread([this, s = std::move(script)]() mutable { run(std::move(s)); });
}

ScriptedProxy::~ScriptedProxy() {
  // Unblocks an accept that never came.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // join() checks joinable(), so a test may already have joined.
  join();
  ::close(listen_fd_);
}

void ScriptedProxy::join() {
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedProxy::received() {
  // A copy is returned under the lock because run() appends from its own thread.
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

void ScriptedProxy::run(std::vector<Step> script) {
  // Only one connection is ever accepted and served.
  int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  for (const Step& step : script) {
    std::string got;
    bool ok = readExact(c, got, step.expect);
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Bytes are kept even when the read failed, so received() shows how far the client got.
      received_ += got;
    }
    if (!ok) break;
    // An empty reply means the step only reads. A step expecting 0 bytes replies at once, which
    // splits a reply across sends.
    if (!step.reply.empty() &&
        ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL) != ssize_t(step.reply.size())) {
      break;
    }
  }
  ::close(c);
}

std::string dantedConfig(uint16_t port, const std::string& ip) {
  return "logoutput: stderr\n"
         "internal: " + ip + " port = " + std::to_string(port) + "\n"
         "external: 127.0.0.1\n"
         "clientmethod: none\n"
         "socksmethod: none\n"
         "user.privileged: root\n"
         "user.unprivileged: nobody\n"
         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
         "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: bind connect bindreply\n}\n";
}

std::string tinyproxyConfig(uint16_t port, uint16_t allowed_connect_port, const std::string& auth,
                            const std::string& ip) {
  // ConnectPort limits CONNECT to allowed_connect_port, which the tests use to produce a refusal.
  // An empty auth leaves out BasicAuth, so that proxy asks for no credentials.
  std::string c = "Port " + std::to_string(port) + "\nListen " + ip + "\nTimeout 30\n"
                  "MaxClients 20\nAllow 127.0.0.0/8\nLogLevel Warning\n"
                  "ConnectPort " + std::to_string(allowed_connect_port) + "\n";
  if (!auth.empty()) c += "BasicAuth " + auth + "\n";
  return c;
}

std::string findProgram(const std::string& name) {
  // The sbin directories are searched after PATH, and an unset PATH leaves only them. Empty
  // entries are skipped.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProxyDaemon::~ProxyDaemon() { stop(); }

std::string ProxyDaemon::start(const std::vector<std::string>& argv, uint16_t port,
                               const std::string& log_path, const std::string& ip) {
  // argv[0] names the program to find, and it is replaced by the full path before launch.
  const std::string program = findProgram(argv[0]);
  if (program.empty()) {
    return "'" + argv[0] + "' is not installed; run scripts/bootstrap.sh (it installs the proxy "
           "daemons that these tests start)";
  }
  std::vector<std::string> args = argv;
  args[0] = program;
  process_ = std::make_unique<support::ChildProcess>(
      args, support::ChildProcess::Options{.merge_errors = true, .log_path = log_path});
  if (!process_->started()) {
    process_.reset();
    return "cannot start " + program;
  }
  port_ = port;
  // For up to 15 seconds, each round first checks whether the child has exited, returning its log
  // if so, then probes the port for 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero timeout makes this a non-blocking exit check.
    if (std::optional<int> status = process_->wait(std::chrono::milliseconds(0))) {
      const std::string log = process_->log();
      process_.reset();
      return argv[0] + " exited at start (status " + std::to_string(*status) + "): " + log;
    }
    if (waitUntilAccepting(port, 50, ip)) return {};
  }
  // A daemon that runs but never accepts connections is stopped, so it does not outlive the failed
  // start.
  stop();
  return argv[0] + " does not accept connections on port " + std::to_string(port);
}

void ProxyDaemon::stop() {
  // SIGTERM, SIGKILL after a grace; helper processes that outlived their parent (danted
  // runs several) go with the group.
  if (process_) process_->stop();
  process_.reset();
}

LoopbackProxies::LoopbackProxies(const std::string& dir_prefix) : dir(dir_prefix) {
  // Daemons that drop their privileges must still write their logs here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // Each daemon gets its own free port, written into its config or command line before start.
  uint16_t port = support::freeTcpPort();
  dir.write("danted.conf", dantedConfig(port));
  danted_error = danted.start({"danted", "-f", dir.file("danted.conf"), "-p", dir.file("danted.pid")}, port,
                              dir.file("danted.log"));
  port = support::freeTcpPort();
  microsocks_error = microsocks.start(
      {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"}, port,
      dir.file("microsocks.log"));
  port = support::freeTcpPort();
  // No BasicAuth here, and CONNECT is allowed only to the echo target's port, which the
  // refused-request test relies on.
  dir.write("tinyproxy.conf", tinyproxyConfig(port, target.port(), ""));
  tinyproxy_error = tinyproxy.start({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, port,
                                    dir.file("tinyproxy.log"));
}
