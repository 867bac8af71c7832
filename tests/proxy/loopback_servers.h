// Test helpers: servers on loopback for the proxy tests. An echo server, a scripted fake
// proxy that records what it receives, and real proxy daemons (danted, microsocks, tinyproxy)
// started in the foreground on a free port (support/ports.h) with a configuration in a
// scratch directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_dir.h"

// Polls until something accepts TCP connections on ip:port, or `timeout_ms` passes.
bool waitUntilAccepting(uint16_t port, int timeout_ms, const std::string& ip = "127.0.0.1");
// Echoes every byte back on each accepted connection, until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void run();
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// A fake proxy for one connection: for each step it first reads `expect` bytes (recording
// them), then sends `reply`. Closes the connection after the last step.
class ScriptedProxy {
 public:
  struct Step {
    size_t expect;
    std::string reply;
  };
  explicit ScriptedProxy(std::vector<Step> script);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;
  uint16_t port() const { return port_; }
  // Everything received so far, in order.
  std::string received();
  // Waits until the connection has ended (script done or peer gone).
  void join();

 private:
  void run(std::vector<Step> script);
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::string received_;  // guarded by lock_
  std::thread thread_;
};

// A proxy daemon run in the foreground for the life of the object.
class ProxyDaemon {
 public:
  ProxyDaemon() = default;
  ~ProxyDaemon();
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

  // Starts `argv` (argv[0] looked up on PATH and in the sbin directories) with its output in
  // `log_path`, and waits until it accepts on ip:port. On failure returns a message naming the
  // cause (program missing, exited early with its log, not accepting); "" on success.
  std::string start(const std::vector<std::string>& argv, uint16_t port, const std::string& log_path,
                    const std::string& ip = "127.0.0.1");
  // Ends the daemon and the helper processes of its group.
  void stop();
  uint16_t port() const { return port_; }

 private:
  std::unique_ptr<support::ChildProcess> process_;  // leads its own process group
  uint16_t port_ = 0;
};

// Configurations of the daemons, listening on ip:port and serving clients from 127.0.0.0/8.
// danted: SOCKS 4 and 5 without authentication, CONNECT and BIND. tinyproxy: CONNECT to
// `allowed_connect_port` only, with Basic authorisation when `auth` ("user password") is set.
std::string dantedConfig(uint16_t port, const std::string& ip = "127.0.0.1");
std::string tinyproxyConfig(uint16_t port, uint16_t allowed_connect_port, const std::string& auth,
                            const std::string& ip = "127.0.0.1");

// The three proxies that most tests go through, each on a free port of 127.0.0.1, and an echo
// server as their target: danted (SOCKS 4 and 5), microsocks (SOCKS 5, user "alice", password
// "s3cret") and tinyproxy (CONNECT to the echo server only, no authorisation). A daemon that
// does not start leaves the reason in its *_error ("" when it runs); the others still run.
struct LoopbackProxies {
  explicit LoopbackProxies(const std::string& dir_prefix);

  support::ScratchDir dir;  // configurations and logs; first, so that it outlives the daemons
  EchoServer target;
  ProxyDaemon danted, microsocks, tinyproxy;
  std::string danted_error, microsocks_error, tinyproxy_error;
};

// The full path of an installed program, or "" when it is missing.
std::string findProgram(const std::string& name);
