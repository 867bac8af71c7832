/*
 * Builds outgoing and listening TCP sockets, either directly or through a ProxySocket that
 * performs the proxy handshake. Each connect or listen first takes a snapshot of the settings and
 * the resolved proxy address under lock_, then does the socket work without the lock. Blocking
 * connects are started non-blocking, waited on with kConnectLimitMs as the limit, and switched to
 * blocking mode only on success.
 */
#include "proxy/connector.h"

#include "proxy/internal/proxy_request.h"
#include "proxy/proxy_socket.h"

namespace {

// A direct connection to `target`, started non-blocking; for a blocking call finished (or
// given up) within the connect limit and returned in blocking mode.
std::unique_ptr<u9_socket> connectDirect(const u9_address& target, bool blocking,
                                         u9_progress* progress) {
  u9_address to = target;
  // An address of 0 means it was left for a proxy to resolve. A dotted host text is tried first,
  // then a real look-up.
  if (to.ip() == 0) {
    // Resolved while a name-resolving proxy was set, and the proxy is gone since: look the
    // name up now.
    uint32_t ip = proxyTargetIp(target);
    if (ip == 0 && !target.host().is_null() && target.host().length() > 0) {
      std::unique_ptr<u9_address> found = resolve_host(target.host().c_str(), false);
      if (found) ip = found->ip();
    }
    if (ip == 0) return nullptr;
    to.set_ip(ip);
  }
  auto socket = std::make_unique<u9_socket>();
  if (!socket->create(U9_STREAM)) return nullptr;
  socket->set_blocking(false);
  if (!socket->connect(to)) return nullptr;
  if (!blocking) return socket;
  // A wait that ends without U9_WRITABLE (time-out or cancel), or with a pending socket error,
  // counts as failure and drops the socket.
  int r = waitInSlices(*socket, U9_WRITABLE | U9_ERROR_EVENT, Connector::kConnectLimitMs, progress);
  if (!(r & U9_WRITABLE) || socket->pending_error() != 0) return nullptr;
  socket->set_blocking(true);
  return socket;
}

}  // namespace

void Connector::setSettings(const ProxySettings& settings) {
  u9_lock_guard hold(lock_);
  // Equal settings keep the cached proxy address. Any change drops it, so proxyAddressLocked()
  // resolves the new host.
  if (settings == settings_) return;
  settings_ = settings;
  proxy_address_.reset();
}

ProxySettings Connector::settings() const {
  u9_lock_guard hold(lock_);
  return settings_;
}

bool Connector::proxyEnabled() const {
  u9_lock_guard hold(lock_);
  return settings_.enabled();
}

std::unique_ptr<u9_address> Connector::resolve(const char* text) const {
  if (!text) return nullptr;
  bool proxy_resolves;
  {
    u9_lock_guard hold(lock_);
    proxy_resolves = settings_.proxyResolves();
  }
  return resolve_host(text, proxy_resolves);
}

const u9_address* Connector::proxyAddressLocked() {
  // An empty host leaves the result null, which makes snapshot() fail for an enabled proxy.
  if (!proxy_address_ && !settings_.host.empty()) {
    proxy_address_ = resolve_host(settings_.host.c_str(), false);
    if (proxy_address_) proxy_address_->set_port(settings_.port);
  }
  return proxy_address_.get();
}

bool Connector::snapshot(ProxySettings& settings, u9_address& proxy) {
  u9_lock_guard hold(lock_);
  settings = settings_;
  // With the proxy off, `proxy` is left untouched and the call still succeeds.
  if (!settings.enabled()) return true;
  const u9_address* resolved = proxyAddressLocked();
  if (!resolved) return false;
  proxy = *resolved;
  return true;
}

std::unique_ptr<u9_socket> Connector::connect(const u9_address& target, bool blocking,
                                              u9_progress* progress) {
  ProxySettings settings;
  u9_address proxy;
  if (!snapshot(settings, proxy)) return nullptr;
  if (!settings.enabled()) return connectDirect(target, blocking, progress);

  auto socket = std::make_unique<ProxySocket>(settings, proxy, target, false);
  if (!socket->create(U9_STREAM)) return nullptr;
  socket->set_blocking(false);
  if (!socket->connect(proxy)) return nullptr;
  if (!blocking) return socket;
  // This wait covers both the connect to the proxy and its handshake; only PROXY_STATE_OPEN counts
  // as usable.
  int r = socket->wait(U9_WRITABLE, kConnectLimitMs, progress);
  if (!(r & U9_WRITABLE) || socket->state() != PROXY_STATE_OPEN) return nullptr;
  socket->set_blocking(true);
  return socket;
}

std::unique_ptr<u9_socket> Connector::listen(uint16_t port, int timeout_ms, u9_progress* progress) {
  ProxySettings settings;
  u9_address proxy;
  if (!snapshot(settings, proxy)) return nullptr;
  if (!settings.enabled()) {
    auto socket = std::make_unique<u9_socket>();
    if (!socket->create(U9_STREAM)) return nullptr;
    socket->set_reuse_address();
    // Address 0 binds every local address on `port`.
    if (!socket->bind(u9_address(uint32_t(0), port)) || !socket->listen()) return nullptr;
    return socket;
  }
  // An HTTPS CONNECT proxy has no way to listen for us.
  if (settings.type == PROXY_HTTPS) return nullptr;

  auto socket = std::make_unique<ProxySocket>(settings, proxy, u9_address(uint32_t(0), 0), true);
  if (!socket->create(U9_STREAM)) return nullptr;
  socket->set_blocking(false);
  if (!socket->connect(proxy)) return nullptr;
  // The first BIND reply says that the proxy listens; the wait returns it as writable.
  socket->wait(U9_READABLE | U9_WRITABLE, timeout_ms, progress);
  int state = socket->state();
  if (state != PROXY_STATE_SOCKS4_BIND_REPLY && state != PROXY_STATE_SOCKS5_BIND_REPLY &&
      state != PROXY_STATE_BOUND) {
    return nullptr;
  }
  return socket;
}

std::unique_ptr<u9_address> Connector::listenAddress(const u9_socket& listening) const {
  if (auto* proxied = dynamic_cast<const ProxySocket*>(&listening); proxied && proxied->isBind()) {
    auto address = std::make_unique<u9_address>(proxied->target().ip(), proxied->target().port());
    if (address->ip() == 0) address->set_ip(proxied->proxyAddress().ip());
    return address;
  }
  return listening.local_address();
}

std::unique_ptr<u9_socket> Connector::accept(u9_socket& listening) {
  auto* proxied = dynamic_cast<ProxySocket*>(&listening);
  if (!proxied || !proxied->isBind()) {
    auto accepted = std::make_unique<u9_socket>();
    if (!listening.accept(*accepted)) return nullptr;
    return accepted;
  }
  // The wait has no limit (-1), so the loop ends only when the proxy reports the peer or the BIND
  // fails.
  while (proxied->state() != PROXY_STATE_BOUND && proxied->state() != PROXY_STATE_FAILED) {
    proxied->wait(U9_READABLE, -1);
  }
  return proxied->takeConnection();
}

std::unique_ptr<u9_socket_set> Connector::makeSocketSet() {
  return std::make_unique<u9_socket_set>();
}

Connector& theConnector() {
  // Created on the first call and shared by every caller.
  static Connector connector;
  return connector;
}
