// The connector's view of a proxy: which protocol, where, and with which credentials. Filled
// by the proxy configuration model (proxy_config.h) or by the preferences ("pType", "pSName",
// "pPort", "pUName", "pUPass"); kept free of either so that the connector depends on neither.
#pragma once

#include <cstdint>
#include <string>

#include "u9min/socket.h"

// The numbers are stored in "pref.met" ("pType") and must not change.
enum ProxyType : int {
  PROXY_NONE = 0,
  PROXY_SOCKS4 = 1,
  PROXY_SOCKS5 = 2,
  PROXY_HTTPS = 3,
};

struct ProxySettings {
  int type = PROXY_NONE;  // a ProxyType; any other value behaves as PROXY_NONE
  std::string host;       // proxy host: a name or a dotted IPv4 address
  uint16_t port = 0;      // proxy port, host order
  std::string user;       // empty: no authentication offered
  std::string password;

  bool enabled() const { return type == PROXY_SOCKS4 || type == PROXY_SOCKS5 || type == PROXY_HTTPS; }
  // With SOCKS 5 and HTTPS the proxy resolves target names; nothing is looked up locally.
  bool proxyResolves() const { return type == PROXY_SOCKS5 || type == PROXY_HTTPS; }

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// A progress object for connection attempts: besides the fraction of the time limit used
// (u9_progress), it is told what the attempt is doing ("Connecting to ...",
// "SOCKS proxy connection") and may cancel the attempt. Called on the thread that waits.
class ConnectProgress : public u9_progress {
 public:
  void progress(double fraction) override {}
  virtual void status(const std::string& text) {}
  // Checked after every 100 ms slice of a wait; true ends the attempt as failed.
  virtual bool cancelled() { return false; }
};
