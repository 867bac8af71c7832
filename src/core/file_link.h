// File links: "tnd4://|file|NAME|SIZE|HASH|", the one-line form in which a file of the
// network is passed around. parseFileLink is the parser of the dllink command: everything
// before the first "|file|" is ignored, and nothing after the hash digits is read (the
// closing "|" may be missing).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/md4_hash.h"

struct FileLink {
  std::string name;
  uint32_t size = 0;
  MD4Hash hash;
};

enum class FileLinkResult {
  ok,
  noMarker,     // no "|file|" in the text: not a link at all, nothing to say
  malformed,    // the name, size or hash field does not parse
  invalidHash,  // the hash field is not exactly 32 hexadecimal digits
};

// Longest name or hash text accepted; longer fields make the link malformed rather than
// being cut (a cut name would download under another name).
constexpr size_t kMaxLinkField = 513;

// Parses the first link in `text`. `out` is filled only on ok.
FileLinkResult parseFileLink(std::string_view text, FileLink& out);
