#include "core/file_link.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace {

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

FileLinkResult parseFileLink(std::string_view text, FileLink& out) {
  constexpr std::string_view marker = "|file|";
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return FileLinkResult::noMarker;
  std::string_view rest = text.substr(at + marker.size());

  // Name: one or more bytes other than '|', then '|'.
  size_t bar = rest.find('|');
  if (bar == 0 || bar == std::string_view::npos || bar > kMaxLinkField) return FileLinkResult::malformed;
  std::string_view name = rest.substr(0, bar);
  rest.remove_prefix(bar + 1);

  // Size: an unsigned 32-bit decimal number (leading white space allowed, as the C
  // library's %u reads it; a sign or a value beyond 32 bits is refused), then '|'.
  size_t i = 0;
  while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  size_t digits = i;
  uint64_t size = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    size = size * 10 + uint64_t(rest[i] - '0');
    if (size > UINT32_MAX) return FileLinkResult::malformed;
    ++i;
  }
  if (i == digits || i >= rest.size() || rest[i] != '|') return FileLinkResult::malformed;
  // No file on the network is empty: a size of 0 names nothing that can be downloaded.
  if (size == 0) return FileLinkResult::malformed;
  rest.remove_prefix(i + 1);

  // Hash: a run of hexadecimal digits, at least one.
  size_t n = 0;
  while (n < rest.size() && isHexDigit(rest[n])) ++n;
  if (n == 0 || n > kMaxLinkField) return FileLinkResult::malformed;
  if (n != 32) return FileLinkResult::invalidHash;
  MD4Hash hash;
  if (!hash.fromHex(std::string(rest.substr(0, n)).c_str())) return FileLinkResult::invalidHash;

  out.name = std::string(name);
  out.size = uint32_t(size);
  out.hash = hash;
  return FileLinkResult::ok;
}

namespace {

LinkResult parseServerLink(std::string_view rest, Link& out) {
  size_t bar = rest.find('|');
  if (bar == 0 || bar == std::string_view::npos || bar > kMaxLinkField) return LinkResult::malformed;
  std::string address(rest.substr(0, bar));
  rest.remove_prefix(bar + 1);
  in_addr ip;
  if (inet_pton(AF_INET, address.c_str(), &ip) != 1) return LinkResult::malformed;
  uint32_t port = 0;
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && port <= 0xFFFF) {
    port = port * 10 + uint32_t(rest[i] - '0');
    ++i;
  }
  if (i == 0 || port == 0 || port > 0xFFFF || (i < rest.size() && rest[i] != '|')) return LinkResult::malformed;
  out.kind = Link::kServer;
  out.server_ip = ip.s_addr;  // first octet in the low byte, as the client keeps addresses
  out.server_port = uint16_t(port);
  return LinkResult::ok;
}

}  // namespace

LinkResult parseLink(std::string_view text, Link& out) {
  constexpr std::string_view server_marker = "|server|";
  size_t file_at = text.find("|file|");
  size_t server_at = text.find(server_marker);
  if (server_at != std::string_view::npos && (file_at == std::string_view::npos || server_at < file_at)) {
    return parseServerLink(text.substr(server_at + server_marker.size()), out);
  }
  FileLink file;
  LinkResult result = parseFileLink(text, file);
  if (result == LinkResult::ok) {
    out.kind = Link::kFile;
    out.file = std::move(file);
  }
  return result;
}

const char* linkRefusalText(LinkResult result) {
  switch (result) {
    case LinkResult::ok:
      return "";
    case LinkResult::noMarker:
      return "This is not a tnd4:// file or server link.";
    case LinkResult::malformed:
      return "This is not a valid tnd4-link. see help screen for format required.";
    case LinkResult::invalidHash:
      return "Invalid hash in tnd4-link.";
  }
  return "";
}
