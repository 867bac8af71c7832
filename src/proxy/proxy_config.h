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
// The proxy test's target (a public web host on port 443 by default) is a setting of the
// same file, "test_host" and "test_port", written only when it differs from the default.
//
// Environment values are taken only when they are well formed (a host of name or dotted
// address characters, a port of 1..65535, a scheme that fits the variable); anything else is
// ignored as if unset. Saving refuses values that would not read back as they were (line
// breaks or other control characters anywhere, ";", "=" or ":" in a host or protocol).
//
// Not thread-safe: the owner (the settings page, the proxy tool, start-up) uses it from one
// thread. A registered connector (registerConnector) receives the new settings through
// saveAndApply(), under the connector's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proxy/proxy_settings.h"

class Connector;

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

  // The proxy test's target unless proxy.conf names another.
  static constexpr const char* kDefaultTestHost = "www.example.com";
  static constexpr int kDefaultTestPort = 443;

  // Reads the settings file (absent: defaults) and the environment; see the file comment.
  void load();
  // load() over the text of a settings file instead of the file.
  void loadText(const std::string& conf_text);
  // Writes the settings file atomically (temporary file beside it, flushed, renamed over
  // it), readable by the owner only since it may hold a password. False on failure, or when
  // invalidField() names a field, with the old file left whole.
  bool save() const;
  // The text that save() writes.
  std::string settingsText() const;
  // The first value that save() refuses ("uname", "pword", "test_host", "host of entry 2",
  // ...), or "" when every value can be written.
  std::string invalidField() const;

  // The connector that saveAndApply() hands the new settings to (null: none). Not owned; it
  // must outlive this model or be unregistered first.
  void registerConnector(Connector* connector) { connector_ = connector; }
  // The settings page's OK: save(), then the registered connector takes the new settings at
  // once. False when the save failed (the connector then keeps its settings).
  bool saveAndApply();
  // The settings for the connector: type 0 unless enabled, else by the current entry's
  // protocol ("SOCKSV5" 2, "SOCKSV4" 1, "HTTPS" or "http" 3, compared without regard to case).
  ProxySettings toConnectorSettings() const;

  // The settings page's type choice: makes the entry of `protocol` current (created when
  // missing); an entry without a host takes the host of the first entry that has one.
  void selectProtocol(const std::string& protocol);
  // The page's port text: its leading decimal number becomes the current entry's port.
  void setPortText(const std::string& text);

  // The connector settings of entry `index` as if the proxy were enabled (the detection tests
  // candidates this way whatever the enable flag says).
  ProxySettings entrySettings(size_t index) const;

  // Entry list operations of the detection. addEntry returns the new index; removeEntry
  // keeps the current entry (or, when it is the one removed, makes the first one current;
  // the list never becomes empty: a new "HTTPS" entry takes the last one's place).
  size_t addEntry(ProxyEntry entry);
  void removeEntry(size_t index);
  // The index of an entry of `protocol` at `host`:`port`, or entries().size().
  size_t findEntry(const std::string& protocol, const std::string& host, int32_t port) const;
  size_t currentIndex() const { return current_; }
  void setCurrentIndex(size_t index) { if (index < entries_.size()) current_ = index; }

  const std::string& testHost() const { return test_host_; }
  int testPort() const { return test_port_; }
  void setTestTarget(const std::string& host, int port) { test_host_ = host; test_port_ = port; }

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
  std::string test_host_ = kDefaultTestHost;
  int test_port_ = kDefaultTestPort;
  Connector* connector_ = nullptr;
};

// Case-insensitive ASCII comparison of protocol names.
bool sameProtocol(const std::string& a, const std::string& b);
