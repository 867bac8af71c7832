/*
 * Runs the proxy test: resolves the test host locally, connects through the Connector with a
 * WaitProgress in between, waits up to kTestLimitMs for the tunnel and sends one zero byte.
 * finish() turns every outcome into a result and, unless quiet, into a message under the "Test
 * Results" caption.
 */
#include "proxy/proxy_tester.h"

#include <cstdio>
#include <memory>

#include "proxy/connector.h"
#include "proxy/proxy_socket.h"

namespace {

// The handshake reports its own steps ("SOCKS proxy connection", ...); the test shows only
// its own lines, and passes on the fractions (unless quiet) and the cancel.
class WaitProgress : public ConnectProgress {
 public:
  // Handshake status texts stop here, since status() keeps the no-op of ConnectProgress. Fractions
  // pass only when not quiet, while the cancel always passes, so a quiet test can still be
  // stopped.
  WaitProgress(ProxyProgress* outer, bool quiet) : outer_(outer), quiet_(quiet) {}
  void progress(double fraction) override {
    if (outer_ && !quiet_) outer_->progress(fraction);
  }
  bool cancelled() override { return outer_ && outer_->cancelled(); }

 private:
  ProxyProgress* outer_;
  const bool quiet_;
};

ProxyTestResult finish(ProxyTestResult result, ProxyProgress* progress, bool quiet) {
  if (progress && !quiet) progress->message(kTestResultsCaption, proxyTestText(result));
  return result;
}

}  // namespace

const char* proxyTestText(ProxyTestResult result) {
  switch (result) {
    case ProxyTestResult::kSuccess:
      return "Test was sucessful!";
    case ProxyTestResult::kConnectionFailed:
      return "Connection failed.";
    case ProxyTestResult::kLookupFailed:
      return "Could not lookup name";
    case ProxyTestResult::kDisabled:
      return "Proxy connections are not enabled: there is nothing to test.";
  }
  // Reached only for a value outside the four enumerators.
  return "";
}

ProxyTestResult testProxySettings(const ProxySettings& settings, const std::string& host, int port,
                                  ProxyProgress* progress, bool quiet) {
  const bool show = progress && !quiet;
  if (!settings.enabled()) return finish(ProxyTestResult::kDisabled, progress, quiet);

  if (show) progress->status("Looking up " + host);
  std::unique_ptr<u9_address> target;
  if (!host.empty()) target = resolve_host(host.c_str(), false);
  // A resolved address of 0 or a port outside 1..65535 counts as a failed look-up: port 0 gives
  // kLookupFailed even when the host resolves.
  if (!target || target->ip() == 0 || port < 1 || port > 0xFFFF) {
    return finish(ProxyTestResult::kLookupFailed, progress, quiet);
  }
  // The address alone: the proxy is asked for the address resolved here.
  const u9_address to(target->ip(), uint16_t(port));

  if (show) {
    // snprintf cuts a longer proxy host name to fit the 600-byte line.
    char line[600];
    std::snprintf(line, sizeof line, "Attempting proxy connection through %s:%d",
                  settings.host.c_str(), int(settings.port));
    progress->status(line);
  }
  WaitProgress wait_progress(progress, quiet);
  Connector connector(settings);
  std::unique_ptr<u9_socket> socket = connector.connect(to, false, &wait_progress);
  bool sent = false;
  if (socket) {
    const int events = socket->wait(U9_WRITABLE | U9_ERROR_EVENT, kTestLimitMs, &wait_progress);
    auto* proxied = dynamic_cast<ProxySocket*>(socket.get());
    // A ProxySocket counts as open only in PROXY_STATE_OPEN. A plain socket counts as connected
    // when it has no pending error.
    const bool open = proxied ? proxied->state() == PROXY_STATE_OPEN : socket->pending_error() == 0;
    if ((events & U9_WRITABLE) && !(events & U9_ERROR_EVENT) && open) {
      const char byte = 0;
      // Success means this one byte was written whole; nothing is read back.
      sent = socket->write(&byte, 1) == 1;
    }
  }
  return finish(sent ? ProxyTestResult::kSuccess : ProxyTestResult::kConnectionFailed, progress,
                quiet);
}

ProxyTestResult testProxy(const u9_pconfig& config, ProxyProgress* progress, bool quiet) {
  return testProxySettings(config.toConnectorSettings(), config.testHost(), config.testPort(),
                           progress, quiet);
}
