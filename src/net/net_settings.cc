/*
 * Keeps the bind address and message handler in atomics and sends listening and outgoing stream
 * sockets either through the process-wide connector or straight from the bind address. The direct
 * path is taken only when an address is set and the connector has no proxy enabled. The address is
 * read again at each use, so a change applies to the next socket made.
 */
#include "net/net_settings.h"

#include <atomic>

#include "proxy/connector.h"
#include "proxy/proxy_socket.h"
#include "u9min/threads/error.h"

namespace {

std::atomic<uint32_t> g_bind_ip{0};
std::atomic<NetMessageHandler> g_message_handler{nullptr};

void logMessage(const char* text) { log_printf("%s\n", text); }

// The local address, port 0, when one is set and the connector goes straight to the
// network (a proxy connection starts from wherever the proxy is reached).
bool directFromBindAddress() { return g_bind_ip.load() != 0 && !theConnector().proxyEnabled(); }

}  // namespace

void setLocalBindAddress(uint32_t ip) { g_bind_ip = ip; }

uint32_t localBindAddress() { return g_bind_ip.load(); }

void setNetMessageHandler(NetMessageHandler handler) { g_message_handler = handler; }

void showNetMessage(const char* text) {
  // Loaded once into a local, so the null check and the call use the same handler even if another
  // thread changes it between them.
  NetMessageHandler handler = g_message_handler.load();
  (handler ? handler : logMessage)(text);
}

std::unique_ptr<u9_socket> listenSocket(uint16_t port, int timeout_ms) {
  if (!directFromBindAddress()) return theConnector().listen(port, timeout_ms);
  auto socket = std::make_unique<u9_socket>();
  if (!socket->create(U9_STREAM)) return nullptr;
  socket->set_reuse_address();
  if (!socket->bind(u9_address(g_bind_ip.load(), port)) || !socket->listen()) return nullptr;
  return socket;
}

std::unique_ptr<u9_socket> connectSocket(const u9_address& target, u9_progress* progress) {
  // A target with ip 0 goes to the connector even when the direct path applies.
  if (!directFromBindAddress() || target.ip() == 0)
    return theConnector().connect(target, true, progress);
  auto socket = std::make_unique<u9_socket>();
  if (!socket->create(U9_STREAM)) return nullptr;
  if (!socket->bind(u9_address(g_bind_ip.load(), 0))) return nullptr;
  // Non-blocking, so the connect can be waited for in slices up to Connector::kConnectLimitMs with
  // progress reports; blocking mode is restored only on success.
  socket->set_blocking(false);
  if (!socket->connect(target)) return nullptr;
  int r = waitInSlices(*socket, U9_WRITABLE | U9_ERROR_EVENT, Connector::kConnectLimitMs, progress);
  // Connected means writable alone with no pending socket error; an error event, a time-out or a
  // refused connect all return null.
  if (r != U9_WRITABLE || socket->pending_error() != 0) return nullptr;
  socket->set_blocking(true);
  return socket;
}

bool bindDatagramSocket(u9_socket& socket) {
  uint32_t ip = g_bind_ip.load();
  // With no bind address the socket stays unbound and the call succeeds.
  return ip == 0 || socket.bind(u9_address(ip, 0));
}
