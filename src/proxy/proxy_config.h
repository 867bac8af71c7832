// u9_pconfig: the proxy configuration model. It holds the proxies the program knows (its own
// saved choice plus those named by the system's settings), the enable flag and the
// credentials, loads and saves them, and gives the connector its settings.
//
// Storage on Linux: the program's own values ("protocol", "uname", "pword",
// "remember_password") and what the model would write into the system's settings
// ("ProxyEnable", "ProxyServer") live in the settings file "proxy.conf" in the base
// directory, one "name=value" line each. The system's settings are read from the environment
// and never written: https_proxy / HTTPS_PROXY gives the key "https", http_proxy /
// HTTP_PROXY the key "http", and all_proxy / ALL_PROXY with a socks4:// or socks5:// URL the
// key "socks". The proxy is enabled when the file's "ProxyEnable" says so, or, when the file
// has no such value, when one of those variables is set.
//
// Not thread-safe: the owner (the settings page, start-up) uses it from one thread and hands
// the result to the connector (Connector::setSettings), which has its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proxy/proxy_settings.h"

struct ProxyEntry {
  // Port 0 gives the protocol's usual port: 1080 for SOCKS ("socks..." in any case), else 3128.
  ProxyEntry(std::string host, std::string protocol, int32_t port, bool from_system);

  std::string host;
  std::string protocol;  // "HTTPS", "SOCKSV5", "SOCKSV4", or a key of the system settings
  int32_t port;
  bool fromSystem;       // named by the system's settings (the environment)
  // Credentials given with a system entry's URL (user:password@host); never saved.
  std::string urlUser;
  std::string urlPassword;
};

class u9_pconfig {
 public:
  // The environment variables that name system proxies, by name (absent ones left out).
  using Environment = std::map<std::string, std::string>;
  // A snapshot of the process environment's proxy variables.
  static Environment processEnvironment();

  // `conf_path`: the settings file (base directory + "/proxy.conf").
  explicit u9_pconfig(std::string conf_path, Environment environment = processEnvironment());

  // Reads the settings file (absent: defaults) and the environment; see the file comment.
  void load();
  // Writes the settings file atomically (temporary file beside it, flushed, renamed over
  // it), readable by the owner only since it may hold a password. False on failure, with
  // the old file left whole.
  bool save() const;
  // The settings for the connector: type 0 unless enabled, else by the current entry's
  // protocol ("SOCKSV5" 2, "SOCKSV4" 1, "HTTPS" or "http" 3, compared without regard to case).
  ProxySettings toConnectorSettings() const;

  // The settings page's type choice: makes the entry of `protocol` current (created when
  // missing); an entry without a host takes the host of the first entry that has one.
  void selectProtocol(const std::string& protocol);
  // The page's port text: its leading decimal number becomes the current entry's port.
  void setPortText(const std::string& text);

  const std::vector<ProxyEntry>& entries() const { return entries_; }
  ProxyEntry& current() { return entries_[current_]; }
  const ProxyEntry& current() const { return entries_[current_]; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool on) { enabled_ = on; }
  bool rememberPassword() const { return remember_password_; }
  void setRememberPassword(bool on) { remember_password_ = on; }
  const std::string& user() const { return user_; }
  void setUser(const std::string& user) { user_ = user; }
  const std::string& password() const { return password_; }
  void setPassword(const std::string& password) { password_ = password; }

  // The "ProxyServer" text that save() writes (at most 511 characters).
  std::string proxyServerText() const;
  // Parses a "ProxyServer" text (key=host[:port];...) into system entries; a "socks" key
  // takes `saved_protocol` when that names a SOCKS protocol, else `socks_protocol`.
  void addSystemEntries(const std::string& text, const std::string& saved_protocol,
                        const std::string& socks_protocol = "socksv5");

 private:
  size_t findProtocol(const std::string& protocol) const;  // entries_.size() when absent

  std::string conf_path_;
  Environment environment_;
  std::vector<ProxyEntry> entries_;
  size_t current_ = 0;  // index into entries_; valid once load() or selectProtocol() ran
  bool enabled_ = false;
  bool remember_password_ = true;
  std::string user_;
  std::string password_;
};

// Case-insensitive ASCII comparison of protocol names.
bool sameProtocol(const std::string& a, const std::string& b);
