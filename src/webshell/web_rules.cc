/*
 * Pure checks run on each request before the shell acts on it. The Host and Origin headers are
 * matched against the shell's own names and port, skin paths are limited to plain relative names,
 * and a cookie value is read out of a Cookie header. The run's token comes from getrandom, and
 * secrets are compared without stopping at the first difference.
 */
#include "webshell/web_rules.h"

#include "webshell/http_message.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>


bool hostAllowed(std::string_view host_header, const std::vector<std::string>& names, uint16_t port) {
  if (host_header.empty() || host_header.size() > 255) return false;
  std::string_view host = host_header;
  std::string_view port_text;
  // Split at the last colon, except when a ']' appears, so a bracketed address keeps its colons;
  // "localhost:4680" gives host "localhost" and port text "4680".
  const size_t colon = host_header.rfind(':');
  if (colon != std::string_view::npos && host_header.find(']') == std::string_view::npos) {
    host = host_header.substr(0, colon);
    port_text = host_header.substr(colon + 1);
  }
  // A bare host passes only when the port is 80; "host:" with nothing after the colon is refused.
  if (port_text.empty()) {
    if (colon != std::string_view::npos || port != 80) return false;
  } else if (port_text != std::to_string(port)) {
    return false;
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return equalsIgnoringCase(host, name); });
}

bool originAllowed(std::string_view origin_header, std::string_view host_header) {
  constexpr std::string_view kScheme = "http://";
  if (origin_header.size() != kScheme.size() + host_header.size()) return false;
  return origin_header.substr(0, kScheme.size()) == kScheme &&
         equalsIgnoringCase(origin_header.substr(kScheme.size()), host_header);
}

std::string randomToken() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  // Keeps asking until all 16 bytes are filled, because getrandom may return fewer bytes or fail.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += size_t(n);
  }
  std::string text;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

bool sameSecret(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Unequal lengths start diff at 1, so "ab" and "ab\0" differ even though the shorter one is
  // padded with zeros below.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string> skinFilePath(std::string_view requested) {
  constexpr size_t kMaxBytes = 255;
  constexpr int kMaxComponents = 8;
  if (requested.empty() || requested.size() > kMaxBytes) return std::nullopt;
  int components = 0;
  size_t start = 0;
  // "<=" makes a trailing, leading or doubled slash produce an empty part, which is refused.
  while (start <= requested.size()) {
    size_t end = requested.find('/', start);
    if (end == std::string_view::npos) end = requested.size();
    const std::string_view part = requested.substr(start, end - start);
    // A leading '.' refuses "." and ".." along with hidden names.
    if (part.empty() || part.front() == '.' || ++components > kMaxComponents) return std::nullopt;
    for (char c : part) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ' ')) return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(requested);
}

std::string contentTypeOf(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".png", "image/png"},                 {".gif", "image/gif"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The first suffix in table order wins, compared without case, so "A.PNG" is image/png.
    if (path.size() >= ext.size() && equalsIgnoringCase(path.substr(path.size() - ext.size()), ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string cookieValue(std::string_view header, std::string_view name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    at = end + 1;
  }
  return {};
}
