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

#include "u9min/file/atomic_file.h"

namespace {

// The "ProxyServer" text is kept to what the system's settings field holds.
constexpr size_t kMaxProxyServerText = 511;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool startsWithSocks(const std::string& protocol) {
  return protocol.size() >= 5 && sameProtocol(protocol.substr(0, 5), "socks");
}

// The key under which an entry is written into "ProxyServer".
std::string keyOf(const ProxyEntry& entry) {
  return startsWithSocks(entry.protocol) ? std::string("socks") : entry.protocol;
}

int leadingNumber(const std::string& text, size_t from = 0, size_t to = std::string::npos) {
  long value = 0;
  for (size_t i = from; i < text.size() && i < to && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  }
  return int(value);
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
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
  int port = 0;
  std::string user;
  std::string password;
};

ProxyUrl parseProxyUrl(const std::string& text) {
  ProxyUrl url;
  std::string rest = text;
  if (size_t s = rest.find("://"); s != std::string::npos) {
    for (char c : rest.substr(0, s)) url.scheme += lower(c);
    rest = rest.substr(s + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    std::string info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = info.find(':');
    url.user = percentDecode(info.substr(0, colon));
    if (colon != std::string::npos) url.password = percentDecode(info.substr(colon + 1));
  }
  size_t colon = rest.rfind(':');
  url.host = rest.substr(0, colon);
  if (colon != std::string::npos) url.port = leadingNumber(rest, colon + 1);
  return url;
}

std::map<std::string, std::string> readSettingsFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

bool sameProtocol(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ProxyEntry::ProxyEntry(std::string host_text, std::string protocol_name, int32_t port_number,
                       bool from_system)
    : host(std::move(host_text)),
      protocol(std::move(protocol_name)),
      port(port_number),
      fromSystem(from_system) {
  if (port == 0) port = startsWithSocks(protocol) ? 1080 : 3128;
}

u9_pconfig::Environment u9_pconfig::processEnvironment() {
  Environment env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) env[name] = value;
  }
  return env;
}

u9_pconfig::u9_pconfig(std::string conf_path, Environment environment)
    : conf_path_(std::move(conf_path)), environment_(std::move(environment)) {
  entries_.emplace_back("", "HTTPS", 0, false);
}

void u9_pconfig::addSystemEntries(const std::string& text, const std::string& saved_protocol,
                                  const std::string& socks_protocol) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos) break;
    std::string key = text.substr(pos, eq - pos);
    size_t host_end = text.find_first_of(";:", eq + 1);
    std::string host = text.substr(eq + 1, host_end == std::string::npos ? std::string::npos
                                                                          : host_end - eq - 1);
    int port = 0;
    if (host_end != std::string::npos && text[host_end] == ':') {
      size_t port_end = text.find(';', host_end + 1);
      port = leadingNumber(text, host_end + 1, port_end);
      pos = port_end == std::string::npos ? text.size() : port_end + 1;
    } else {
      pos = host_end == std::string::npos ? text.size() : host_end + 1;
    }
    std::string protocol = key;
    if (sameProtocol(key, "socks")) {
      protocol = startsWithSocks(saved_protocol) ? saved_protocol : socks_protocol;
    }
    entries_.emplace_back(host, protocol, port, true);
  }
}

void u9_pconfig::load() {
  entries_.clear();
  enabled_ = false;
  std::map<std::string, std::string> saved = readSettingsFile(conf_path_);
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
    if (it == environment_.end()) it = environment_.find(upper_name);
    if (it == environment_.end()) return;
    ProxyUrl url = parseProxyUrl(it->second);
    std::string entry_protocol = key;
    if (key == "socks") {
      if (url.scheme != "socks4" && url.scheme != "socks4a" && url.scheme != "socks5" &&
          url.scheme != "socks5h") {
        return;
      }
      std::string fallback = url.scheme.starts_with("socks4") ? "SOCKSV4" : "socksv5";
      entry_protocol = startsWithSocks(protocol) ? protocol : fallback;
    }
    if (url.host.empty()) return;
    environment_names_proxy = true;
    for (const ProxyEntry& e : entries_) {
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
    enabled_ = leadingNumber(it->second) != 0;
  } else {
    enabled_ = environment_names_proxy;
  }

  user_ = value("uname", "");
  password_ = value("pword", "");

  current_ = findProtocol(protocol);
  if (current_ == entries_.size()) current_ = findProtocol("SOCKSV5");
  if (current_ == entries_.size()) current_ = findProtocol("HTTPS");
  // A SOCKS 4 proxy named by the system serves better than a new HTTPS entry without a host.
  if (current_ == entries_.size()) current_ = findProtocol("SOCKSV4");
  if (current_ == entries_.size()) entries_.emplace_back("", "HTTPS", 3128, false);
  if (user_.empty() && !current().urlUser.empty()) {
    user_ = current().urlUser;
    password_ = current().urlPassword;
  }
  remember_password_ = value("remember_password", "yes") == "yes";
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

bool u9_pconfig::save() const {
  std::ostringstream out;
  out << "# Proxy settings of Trellisnode\n";
  out << "ProxyEnable=" << (enabled_ ? 1 : 0) << "\n";
  out << "ProxyServer=" << proxyServerText() << "\n";
  out << "uname=" << user_ << "\n";
  out << "pword=" << (remember_password_ ? password_ : std::string()) << "\n";
  out << "protocol=" << current().protocol << "\n";
  out << "remember_password=" << (remember_password_ ? "yes" : "no") << "\n";
  const std::string content = out.str();
  return saveFileAtomically(conf_path_, [&content](u9_stream& file) {
    return file.write(content.data(), uint32_t(content.size())) == content.size();
  });
}

ProxySettings u9_pconfig::toConnectorSettings() const {
  ProxySettings settings;
  const ProxyEntry& e = current();
  settings.host = e.host;
  settings.port = uint16_t(e.port > 0 && e.port <= 0xFFFF ? e.port : 0);
  settings.user = user_;
  settings.password = password_;
  if (!enabled_) {
    settings.type = PROXY_NONE;
  } else if (sameProtocol(e.protocol, "SOCKSV5")) {
    settings.type = PROXY_SOCKS5;
  } else if (sameProtocol(e.protocol, "SOCKSV4")) {
    settings.type = PROXY_SOCKS4;
  } else if (sameProtocol(e.protocol, "HTTPS") || sameProtocol(e.protocol, "http")) {
    settings.type = PROXY_HTTPS;
  } else {
    settings.type = PROXY_NONE;
  }
  return settings;
}

void u9_pconfig::selectProtocol(const std::string& protocol) {
  size_t i = findProtocol(protocol);
  if (i == entries_.size()) entries_.emplace_back("", protocol, 0, false);
  current_ = i;
  if (current().host.empty()) {
    for (const ProxyEntry& e : entries_) {
      if (!e.host.empty()) {
        current().host = e.host;
        break;
      }
    }
  }
}

void u9_pconfig::setPortText(const std::string& text) { current().port = leadingNumber(text); }
