// Connector: the one place where the program makes TCP connections and listening sockets,
// directly or through a SOCKS 4, SOCKS 5 or HTTPS CONNECT proxy.
//
// Usage by an outgoing connect job (on a worker thread; the call blocks that thread only):
//
//   std::unique_ptr<u9_address> a = theConnector().resolve("example.org");  // or a dotted IP
//   if (a) {
//     a->set_port(4661);
//     std::unique_ptr<u9_socket> s = theConnector().connect(*a, true, progress);
//     if (s && s->wait(U9_WRITABLE | U9_ERROR_EVENT, 8000) == U9_WRITABLE) { ...connected... }
//   }
//
// The socket that comes back is a plain u9_socket or, behind a proxy, a ProxySocket
// (proxy_socket.h) whose handshake has finished; either way it reads, writes, waits and joins
// socket sets like any u9_socket. A non-blocking connect returns at once and the handshake
// runs inside the socket's own wait(); a ProxySocket that failed reports U9_ERROR_EVENT from
// wait() and ProxySocket::state() == PROXY_STATE_FAILED.
//
// Listening (a door): listen(port, timeout_ms, progress) gives a socket that listens on the
// port directly, or a ProxySocket that asked a SOCKS proxy to accept one connection for us
// (BIND). listenAddress() says which address to advertise; accept() takes the next connection
// from either kind (a proxy BIND carries exactly one).
//
// Thread safety: every operation may be called from any thread. The settings and the cached
// proxy address are guarded by lock_; the connect and listen work runs without the lock.
#pragma once

#include <cstdint>
#include <memory>

#include "proxy/proxy_settings.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"

class Connector {
 public:
  // A blocking connect gives up when the connection (and handshake) is not done by then.
  static constexpr int kConnectLimitMs = 15000;

  Connector() = default;
  explicit Connector(const ProxySettings& settings) : settings_(settings) {}
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Replaces the settings (the proxy configuration was confirmed); the proxy host will be
  // resolved again on next use. Connections already made keep their own copy.
  void setSettings(const ProxySettings& settings);
  ProxySettings settings() const;
  bool proxyEnabled() const;

  // Name resolution for an outgoing connection. With a SOCKS 5 or HTTPS proxy no look-up is
  // made: the address carries `text` as its host name, address 0, port 0. Otherwise a dotted
  // address converts directly and a name is looked up (first IPv4 answer). Null on failure.
  std::unique_ptr<u9_address> resolve(const char* text) const;

  // Connects to `target` (its port set; its host name, if any, is given to a proxy that
  // resolves names). Without a proxy the socket connects directly; behind one it connects to
  // the proxy and performs the handshake. blocking = true: returns only once the connection
  // is usable, or null on failure, refusal, cancel through `progress` (a ConnectProgress) or
  // after kConnectLimitMs; the socket comes back in blocking mode. blocking = false: returns a
  // non-blocking socket whose connection (and handshake) is still in progress, null only when
  // the attempt could not start (no socket, unresolvable proxy host); the caller then waits
  // for U9_WRITABLE on it.
  std::unique_ptr<u9_socket> connect(const u9_address& target, bool blocking,
                                     u9_progress* progress = nullptr);

  // A socket to accept incoming connections on `port` (host order). Without a proxy: a
  // socket with address reuse bound to every local address, listening (timeout_ms unused).
  // Behind a SOCKS proxy: a BIND request that must be granted within timeout_ms (below 1: no
  // limit); the proxy then listens for one connection on our behalf. HTTPS proxies cannot
  // listen: null. Null on any failure.
  std::unique_ptr<u9_socket> listen(uint16_t port, int timeout_ms, u9_progress* progress = nullptr);

  // The address (and port) to advertise for a socket from listen(): the proxy's bound
  // address for a BIND (the proxy's own address when it answered 0.0.0.0), else the local
  // address. Null when unknown.
  std::unique_ptr<u9_address> listenAddress(const u9_socket& listening) const;

  // The next incoming connection of a socket from listen(), or null. A plain listening socket
  // accepts (see u9_socket::accept). A proxy BIND waits without limit until the proxy reports
  // the peer (or fails), then hands its connection over as the new socket and stays failed
  // itself, since a BIND carries exactly one connection.
  static std::unique_ptr<u9_socket> accept(u9_socket& listening);

  // The socket set that the socket pools wait on.
  static std::unique_ptr<u9_socket_set> makeSocketSet();

 private:
  // The proxy's address, resolved once per settings.
  const u9_address* proxyAddressLocked() REQUIRES(lock_);
  // Copies the settings and, with a proxy in use, its resolved address, under lock_.
  // False when the proxy's address cannot be resolved.
  bool snapshot(ProxySettings& settings, u9_address& proxy);

  mutable u9_mutex lock_;
  ProxySettings settings_ GUARDED_BY(lock_);
  // Null until resolved (a failed look-up is tried again on next use).
  std::unique_ptr<u9_address> proxy_address_ GUARDED_BY(lock_);
};

// The process-wide connector that every connection of the client goes through. Start-up
// hands it the proxy settings from the preferences (Connector::setSettings).
Connector& theConnector();
