// ProxySocket: a TCP socket connected to a proxy that tunnels to a target (or, for a SOCKS
// BIND, that listens for one connection on our behalf). The handshake is a little state
// machine that runs inside wait(), so whoever waits on the socket drives it; once the tunnel
// is open the socket behaves as a plain u9_socket.
//
// Made by the Connector (connector.h). Driven by the one thread that waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "proxy/proxy_settings.h"
#include "u9min/socket.h"

// The handshake states. The numbers are the ones users see in diagnostics; keep them.
enum ProxyState : int {
  PROXY_STATE_HTTPS_SEND = 0,         // send the CONNECT request
  PROXY_STATE_HTTPS_REPLY = 2,        // read the reply header
  PROXY_STATE_SOCKS4_SEND = 3,        // send the request
  PROXY_STATE_SOCKS4_REPLY = 4,       // read the first reply
  PROXY_STATE_SOCKS4_BIND_REPLY = 5,  // BIND: read the second reply (the peer has connected)
  PROXY_STATE_SOCKS5_GREETING = 6,    // send the greeting
  PROXY_STATE_SOCKS5_METHOD = 7,      // read the method choice
  PROXY_STATE_SOCKS5_AUTH = 8,        // read the user/password result
  PROXY_STATE_SOCKS5_REQUEST = 9,     // send the request
  PROXY_STATE_SOCKS5_REPLY = 10,      // read the first reply
  PROXY_STATE_SOCKS5_BIND_REPLY = 11, // BIND: read the second reply
  PROXY_STATE_BOUND = 12,             // BIND complete: the incoming connection is there
  PROXY_STATE_FAILED = 13,
  PROXY_STATE_OPEN = 14,              // tunnel open: a plain socket from here on
};

// Waits on `socket` (its own u9_socket::wait, never a handshake) for `events` in slices of
// 100 ms until `deadline`, telling `progress` the fraction of the limit used after each empty
// slice; a ConnectProgress that reports cancelled() ends the wait. Returns the events that
// occurred, 0 on time-out or cancel. `limit_ms` below 1 waits without limit.
int waitInSlices(u9_socket& socket, int events, int limit_ms, u9_progress* progress);

class ProxySocket : public u9_socket {
 public:
  // Starts in the first state of the settings' protocol. `target` is where the tunnel leads
  // (ignored for a BIND, which asks the proxy to listen). The caller creates the OS socket and
  // connects it to the proxy at `proxy_address`.
  ProxySocket(const ProxySettings& settings, const u9_address& proxy_address,
              const u9_address& target, bool bind);
  ~ProxySocket() override = default;

  // events: U9_READABLE | U9_WRITABLE | U9_ERROR_EVENT. Runs the handshake first, all of it
  // within the one limit (timeout_ms below 1: no limit), then waits as a plain socket for the
  // rest of it. Once the tunnel is open, wait() is a plain u9_socket wait (negative: no limit).
  // A failed handshake returns events & U9_ERROR_EVENT. A granted SOCKS request returns
  // events & U9_WRITABLE at once (for a BIND: the proxy now listens); a BIND's second reply
  // returns events & U9_READABLE (the peer is there).
  int wait(int events, int timeout_ms, u9_progress* progress = nullptr) override;
  // Before the tunnel is open nothing moves (0); after a failure -1.
  int read(void* buffer, int n) override;
  int read_pair(void* first, int first_n, void* second, int second_n) override;
  int write(const void* buffer, int n) override;
  int write_pair(const void* first, int first_n, const void* second, int second_n, bool more = false) override;
  int write_file(int file_fd, uint64_t offset, int n) override;

  int state() const { return state_; }
  bool isBind() const { return bind_; }
  // The target; once a SOCKS proxy granted the request, the address and port it reported
  // (for a BIND: where the proxy listens for us, then the peer that connected).
  const u9_address& target() const { return target_; }
  const u9_address& proxyAddress() const { return proxy_address_; }

  // In PROXY_STATE_BOUND: hands the connection over to a new socket and leaves this one
  // failed and closed (a BIND carries exactly one connection). Null in any other state.
  std::unique_ptr<u9_socket> takeConnection();

 private:
  using Clock = std::chrono::steady_clock;

  // Whether bytes of the tunnel move (open, or a bound listener's peer is there).
  bool tunnelOpen() const { return state_ == PROXY_STATE_OPEN || state_ == PROXY_STATE_BOUND; }
  // What a transfer returns before the tunnel is open: nothing moves, or -1 after a failure.
  int notOpenResult() const { return state_ == PROXY_STATE_FAILED ? -1 : 0; }

  // One handshake step of the current state. Returns true to go on with the next state in
  // the same wait; false when the wait must return `*result`.
  bool step(int events, u9_progress* progress, int* result);
  void enter(int state, u9_progress* progress);
  void announce(u9_progress* progress);
  int millisLeft() const;  // below 1 when the limit has passed; -1 without limit
  bool waitFor(int event, u9_progress* progress);
  bool sendAll(const std::string& bytes, u9_progress* progress);
  bool receiveExact(uint8_t* buffer, size_t n, u9_progress* progress);
  bool readHttpReply(u9_progress* progress);
  int fail(u9_progress* progress, int events);

  const ProxySettings settings_;
  const u9_address proxy_address_;
  u9_address target_;
  const bool bind_;
  int state_;
  int announced_ = -1;  // last state whose text the progress object was given
  // The wait in progress: its limit (below 1: none) and when it began.
  int limit_ms_ = 0;
  Clock::time_point started_;
};
