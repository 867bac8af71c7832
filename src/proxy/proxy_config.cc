/*
 * Loads, edits and saves the proxy configuration: a small key=value file at conf_path_, plus the
 * proxies named by https_proxy, http_proxy and all_proxy. loadText() rebuilds entries_ from the
 * file's "ProxyServer" text, adds environment proxies for keys the file does not cover, and picks
 * current_ by protocol. Editors change entries_ and current_. save() checks invalidField() and
 * writes settingsText() atomically; saveAndApply() then hands toConnectorSettings() to the
 * connector. After loadText() or removeEntry(), entries_ is never empty.
 */
#include "proxy/proxy_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "proxy/connector.h"
#include "u9min/file/atomic_file.h"
#include "u9min/string/text.h"

namespace {

// The "ProxyServer" text is kept to what the system's settings field holds.
constexpr size_t kMaxProxyServerText = 511;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool startsWithSocks(const std::string& protocol) {
  // Matches "socks", "SOCKSV4", "socksv5" and any other protocol with that prefix, ignoring case.
  return protocol.size() >= 5 && sameProtocol(protocol.substr(0, 5), "socks");
}

// The key under which an entry is written into "ProxyServer".
std::string keyOf(const ProxyEntry& entry) {
  // All SOCKS versions share the key "socks" in the ProxyServer text; other entries use their
  // protocol as the key.
  return startsWithSocks(entry.protocol) ? std::string("socks") : entry.protocol;
}

int leadingNumber(const std::string& text, size_t from = 0, size_t to = std::string::npos) {
  long value = 0;
  for (size_t i = from; i < text.size() && i < to && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Values past int range are clamped, so "99999999999" gives 2147483647. Reading stops at the
    // first non-digit, so "8080x" gives 8080 and "" gives 0.
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return int(value);
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as is: "a%2" stays "a%2", while "a%40b"
    // becomes "a@b".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
        std::isxdigit(uint8_t(text[i + 2]))) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A proxy URL of the environment: [scheme://][user[:password]@]host[:port][/...].
struct ProxyUrl {
  std::string scheme;  // lower case; "" when none
  std::string host;
  int port = 0;  // 0: none given
  std::string user;
  std::string password;
};

// Environment values are limited like a host name plus credentials; longer ones are not
// proxy URLs that any program would write.
constexpr size_t kMaxEnvironmentValue = 2048;

bool hostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool controlCharacter(char c) { return uint8_t(c) < 0x20 || c == 0x7F; }

// False for anything that is not a well-formed proxy URL: no host, a host with characters
// outside names and dotted addresses, a port that is not 1..65535, control characters.
bool parseProxyUrl(const std::string& text, ProxyUrl& url) {
  if (text.empty() || text.size() > kMaxEnvironmentValue) return false;
  for (char c : text) {
    if (controlCharacter(c) || c == ' ') return false;
  }
  std::string rest = text;
  if (size_t s = rest.find("://"); s != std::string::npos) {
    for (char c : rest.substr(0, s)) url.scheme += lower(c);
    rest = rest.substr(s + 3);
  }
  // Anything from the first slash on (a path) is dropped.
  rest = rest.substr(0, rest.find('/'));
  // rfind lets an unencoded "@" stay in the password. The user ends at the first colon, so the
  // password may contain colons.
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    url.user = percentDecode(info.substr(0, colon));
    if (colon != std::string::npos) url.password = percentDecode(info.substr(colon + 1));
    // This check comes after decoding, since "%0A" only becomes a control character here.
    for (char c : url.user + url.password) {
      if (controlCharacter(c)) return false;
    }
  }
  size_t colon = rest.find(':');
  url.host = rest.substr(0, colon);
  // A bracketed IPv6 host fails here: "[" is not a host character, and its colons split it.
  if (url.host.empty() || url.host.size() > 255) return false;
  for (char c : url.host) {
    if (!hostCharacter(c)) return false;
  }
  if (colon != std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    // With at most 5 digits, stoi cannot overflow; 0 and values above 65535 are refused.
    url.port = std::stoi(port);
    if (url.port < 1 || url.port > 0xFFFF) return false;
  }
  return true;
}

std::map<std::string, std::string> parseSettingsText(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Lines ending in CR LF read the same as lines ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A key given twice keeps its last value. Only the first "=" splits, so a value may itself
    // contain "=".
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// proxy.conf is a handful of short lines; a larger file is not one we wrote, and only its
// first part is read.
constexpr size_t kMaxSettingsFile = 64 * 1024;

std::string readSettingsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads at most kMaxSettingsFile bytes. A missing file gives an empty text, so loadText()
  // applies its defaults.
  std::string text(kMaxSettingsFile, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return text;
}

bool hasControlCharacter(const std::string& text) {
  for (char c : text) {
    if (controlCharacter(c)) return true;
  }
  return false;
}

}  // namespace

bool sameProtocol(const std::string& a, const std::string& b) { return equals_nocase(a, b); }

ProxyEntry::ProxyEntry(std::string host_text, std::string protocol_name, int32_t port_number,
                       bool from_system)
    : host(std::move(host_text)),
      protocol(std::move(protocol_name)),
      port(port_number),
      fromSystem(from_system) {
  // Port 0 means none was given: SOCKS protocols default to 1080, all others to 3128.
  if (port == 0) port = startsWithSocks(protocol) ? 1080 : 3128;
}

u9_pconfig::Environment u9_pconfig::processEnvironment() {
  Environment env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    // Variables that are set but empty are skipped, so loadText() treats them as absent.
    if (const char* value = std::getenv(name); value && *value) env[name] = value;
  }
  return env;
}

u9_pconfig::u9_pconfig(std::string conf_path, Environment environment)
    : conf_path_(std::move(conf_path)), environment_(std::move(environment)) {
  // One empty HTTPS entry, so entries_ holds something before load().
  entries_.emplace_back("", "HTTPS", 0, false);
}

// Parses "key=host[:port];..." text. For example, "a=h1:3128;socks=h2" gives an entry "a" on port
// 3128 and a SOCKS entry with no port given.
void u9_pconfig::addSystemEntries(const std::string& text, const std::string& saved_protocol,
                                  const std::string& socks_protocol) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    std::string key = text.substr(pos, eq - pos);
    // The host ends at ":" (a port follows) or at ";" (the next entry follows). When no "=" is
    // left, the loop stops.
    size_t host_end = text.find_first_of(";:", eq + 1);
    std::string host = text.substr(eq + 1, host_end == std::string::npos ? std::string::npos
                                                                          : host_end - eq - 1);
    int port = 0;
    if (host_end != std::string::npos && text[host_end] == ':') {
      size_t port_end = text.find(';', host_end + 1);
      // Anything after the port digits is ignored up to the next ";".
      port = leadingNumber(text, host_end + 1, port_end);
      pos = port_end == std::string::npos ? text.size() : port_end + 1;
    } else {
      pos = host_end == std::string::npos ? text.size() : host_end + 1;
    }
    std::string protocol = key;
    if (sameProtocol(key, "socks")) {
      // The "socks" key keeps the protocol saved in the file when that one is a SOCKS version.
      protocol = startsWithSocks(saved_protocol) ? saved_protocol : socks_protocol;
    }
    entries_.emplace_back(host, protocol, port, true);
  }
}

void u9_pconfig::load() { loadText(readSettingsFile(conf_path_)); }

void u9_pconfig::loadText(const std::string& conf_text) {
  // Everything is rebuilt from the text, so a second load adds no duplicates.
  entries_.clear();
  enabled_ = false;
  std::map<std::string, std::string> saved = parseSettingsText(conf_text);
  auto value = [&saved](const char* name, const char* fallback) {
    auto it = saved.find(name);
    return it == saved.end() ? std::string(fallback) : it->second;
  };
  std::string protocol = value("protocol", "HTTPS");

  // The system's settings: what an earlier save wrote, then the environment's proxies for
  // keys not named there.
  if (auto it = saved.find("ProxyServer"); it != saved.end()) addSystemEntries(it->second, protocol);
  bool environment_names_proxy = false;
  auto addFromEnvironment = [&](const char* lower_name, const char* upper_name,
                                const std::string& key) {
    auto it = environment_.find(lower_name);
    // The lower-case variable wins over the upper-case one when both are set.
    if (it == environment_.end()) it = environment_.find(upper_name);
    if (it == environment_.end()) return;
    ProxyUrl url;
    if (!parseProxyUrl(it->second, url)) return;
    std::string entry_protocol = key;
    if (key == "socks") {
      if (url.scheme != "socks4" && url.scheme != "socks4a" && url.scheme != "socks5" &&
          url.scheme != "socks5h") {
        return;
      }
      // socks4 and socks4a map to SOCKSV4, and socks5 and socks5h to socksv5, unless the saved
      // protocol already names a SOCKS version.
      std::string fallback = url.scheme.starts_with("socks4") ? "SOCKSV4" : "socksv5";
      entry_protocol = startsWithSocks(protocol) ? protocol : fallback;
    } else if (!url.scheme.empty() && url.scheme != "http" && url.scheme != "https") {
      // A SOCKS URL in http(s)_proxy cannot be reached by a CONNECT request.
      return;
    }
    // This is set before the duplicate check, so a usable environment proxy counts toward enabling
    // even when the file already names that key.
    environment_names_proxy = true;
    for (const ProxyEntry& e : entries_) {
      // An entry of the same key from the file's ProxyServer text takes precedence over the
      // environment.
      if (e.fromSystem && sameProtocol(keyOf(e), key)) return;
    }
    ProxyEntry entry(url.host, entry_protocol, url.port, true);
    entry.urlUser = url.user;
    entry.urlPassword = url.password;
    entries_.push_back(std::move(entry));
  };
  addFromEnvironment("https_proxy", "HTTPS_PROXY", "https");
  addFromEnvironment("http_proxy", "HTTP_PROXY", "http");
  addFromEnvironment("all_proxy", "ALL_PROXY", "socks");
  if (auto it = saved.find("ProxyEnable"); it != saved.end()) {
    // An explicit ProxyEnable in the file wins over the environment: "ProxyEnable=0" leaves a set
    // https_proxy unused.
    enabled_ = leadingNumber(it->second) != 0;
  } else {
    enabled_ = environment_names_proxy;
  }

  user_ = value("uname", "");
  password_ = value("pword", "");

  // Fallback order: the saved protocol, then SOCKSV5, HTTPS and SOCKSV4, and finally a new empty
  // HTTPS entry on port 3128.
  current_ = findProtocol(protocol);
  if (current_ == entries_.size()) current_ = findProtocol("SOCKSV5");
  if (current_ == entries_.size()) current_ = findProtocol("HTTPS");
  // A SOCKS 4 proxy named by the system serves better than a new HTTPS entry without a host.
  if (current_ == entries_.size()) current_ = findProtocol("SOCKSV4");
  if (current_ == entries_.size()) entries_.emplace_back("", "HTTPS", 3128, false);
  // Credentials from the chosen entry's URL are used only when the file names no user.
  if (user_.empty() && !current().urlUser.empty()) {
    user_ = current().urlUser;
    password_ = current().urlPassword;
  }
  remember_password_ = value("remember_password", "yes") == "yes";
  test_host_ = value("test_host", kDefaultTestHost);
  test_port_ = kDefaultTestPort;
  if (auto it = saved.find("test_port"); it != saved.end()) {
    int port = leadingNumber(it->second);
    // An out-of-range test_port keeps kDefaultTestPort.
    if (port >= 1 && port <= 0xFFFF) test_port_ = port;
  }
}

size_t u9_pconfig::findProtocol(const std::string& protocol) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (sameProtocol(entries_[i].protocol, protocol)) return i;
  }
  return entries_.size();
}

std::string u9_pconfig::proxyServerText() const {
  std::string text;
  std::vector<std::string> written_keys;
  const std::string current_key = keyOf(current());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ProxyEntry& e = entries_[i];
    if (e.host.empty()) continue;
    std::string key = keyOf(e);
    bool write = i == current_;
    // Besides the current entry, each system entry of another key is written once, with the first
    // of its key winning. Entries without a host are never written.
    if (!write && e.fromSystem && !sameProtocol(key, current_key)) {
      write = true;
      for (const std::string& k : written_keys) {
        if (sameProtocol(k, key)) write = false;
      }
    }
    if (!write) continue;
    std::string piece = key + "=" + e.host;
    if (e.port > 0) piece += ":" + std::to_string(e.port);
    // Whole entries only: a cut entry would name a wrong host or port.
    if (text.size() + (text.empty() ? 0 : 1) + piece.size() > kMaxProxyServerText) continue;
    if (!text.empty()) text += ';';
    text += piece;
    written_keys.push_back(key);
  }
  return text;
}

std::string u9_pconfig::invalidField() const {
  struct Value {
    const char* name;
    const std::string* text;
  } values[] = {{"uname", &user_}, {"pword", &password_}, {"test_host", &test_host_}};
  for (const Value& v : values) {
    if (hasControlCharacter(*v.text)) return v.name;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ProxyEntry& e = entries_[i];
    // These would change how the "ProxyServer" text and the "protocol" line read back.
    if (hasControlCharacter(e.host) || e.host.find_first_of(";=:") != std::string::npos) {
      return "host of entry " + std::to_string(i + 1);
    }
    if (hasControlCharacter(e.protocol) || e.protocol.find_first_of(";=:") != std::string::npos) {
      return "protocol of entry " + std::to_string(i + 1);
    }
  }
  return {};
}

bool u9_pconfig::save() const {
  // Nothing is written while any field would change how the file reads back.
  if (!invalidField().empty()) return false;
  const std::string content = settingsText();
  // The lambda reports success only when every byte was written.
  return saveFileAtomically(conf_path_, [&content](u9_stream& file) {
    return file.write(content.data(), uint32_t(content.size())) == content.size();
  });
}

bool u9_pconfig::saveAndApply() {
  if (!save()) return false;
  // The connector sees new settings only after the file was saved. With no connector_, the save
  // alone counts as success.
  if (connector_) connector_->setSettings(toConnectorSettings());
  return true;
}

std::string u9_pconfig::settingsText() const {
  std::ostringstream out;
  out << "# Proxy settings of Trellisnode\n";
  out << "ProxyEnable=" << (enabled_ ? 1 : 0) << "\n";
  out << "ProxyServer=" << proxyServerText() << "\n";
  out << "uname=" << user_ << "\n";
  // With remember_password off, the password line is written empty, so the next load gets no
  // password.
  out << "pword=" << (remember_password_ ? password_ : std::string()) << "\n";
  out << "protocol=" << current().protocol << "\n";
  out << "remember_password=" << (remember_password_ ? "yes" : "no") << "\n";
  // Test host and port lines appear only when they differ from the defaults.
  if (test_host_ != kDefaultTestHost) out << "test_host=" << test_host_ << "\n";
  if (test_port_ != kDefaultTestPort) out << "test_port=" << test_port_ << "\n";
  return out.str();
}

namespace {

int typeOfProtocol(const std::string& protocol) {
  if (sameProtocol(protocol, "SOCKSV5")) return PROXY_SOCKS5;
  if (sameProtocol(protocol, "SOCKSV4")) return PROXY_SOCKS4;
  // "http" entries (from http_proxy) are handled as HTTPS CONNECT proxies; any unknown protocol
  // gives PROXY_NONE.
  if (sameProtocol(protocol, "HTTPS") || sameProtocol(protocol, "http")) return PROXY_HTTPS;
  return PROXY_NONE;
}

}  // namespace

ProxySettings u9_pconfig::entrySettings(size_t index) const {
  ProxySettings settings;
  if (index >= entries_.size()) return settings;
  const ProxyEntry& e = entries_[index];
  settings.host = e.host;
  // Ports outside 1..65535 become 0.
  settings.port = uint16_t(e.port > 0 && e.port <= 0xFFFF ? e.port : 0);
  settings.user = user_;
  settings.password = password_;
  settings.type = typeOfProtocol(e.protocol);
  return settings;
}

size_t u9_pconfig::addEntry(ProxyEntry entry) {
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

void u9_pconfig::removeEntry(size_t index) {
  if (index >= entries_.size()) return;
  entries_.erase(entries_.begin() + long(index));
  // Removing the last entry leaves a fresh empty HTTPS entry in its place.
  if (entries_.empty()) entries_.emplace_back("", "HTTPS", 3128, false);
  // current_ follows its entry: removing the current one selects entry 0, and removing an earlier
  // one shifts current_ down by one.
  if (current_ == index) {
    current_ = 0;
  } else if (current_ > index) {
    --current_;
  }
}

size_t u9_pconfig::findEntry(const std::string& protocol, const std::string& host,
                             int32_t port) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const ProxyEntry& e = entries_[i];
    if (sameProtocol(e.protocol, protocol) && e.host == host && e.port == port) return i;
  }
  return entries_.size();
}

ProxySettings u9_pconfig::toConnectorSettings() const {
  ProxySettings settings = entrySettings(current_);
  // A disabled configuration still carries the entry's host and credentials, but with type
  // PROXY_NONE.
  if (!enabled_) settings.type = PROXY_NONE;
  return settings;
}

void u9_pconfig::selectProtocol(const std::string& protocol) {
  size_t i = findProtocol(protocol);
  // A protocol not yet listed gets a new empty entry. i already equals that entry's index, since
  // it was entries_.size() before the push.
  if (i == entries_.size()) entries_.emplace_back("", protocol, 0, false);
  current_ = i;
  // A hostless entry borrows the host, but not the port, of the first entry that has one.
  if (current().host.empty()) {
    for (const ProxyEntry& e : entries_) {
      if (!e.host.empty()) {
        current().host = e.host;
        break;
      }
    }
  }
}

// Text that does not start with a digit gives port 0, which entrySettings() passes on as 0.
void u9_pconfig::setPortText(const std::string& text) { current().port = leadingNumber(text); }
