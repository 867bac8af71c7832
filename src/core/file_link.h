// Links: "tnd4://|file|NAME|SIZE|HASH|", the one-line form in which a file of the network
// is passed around, and "tnd4://|server|ADDRESS|PORT|" for a server. These are the one
// parser of links for every caller (the dllink command, the command line, a controller).
// Everything before the marker is ignored, and nothing after the last field is read (the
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

// A file or a server link.
struct Link {
  enum Kind { kFile, kServer };
  Kind kind = kFile;
  FileLink file;               // kFile
  uint32_t server_ip = 0;      // kServer: network order
  uint16_t server_port = 0;    // kServer: 1..65535
};
using LinkResult = FileLinkResult;

// Parses the first link in `text`, a file or a server link, whichever marker ("|file|",
// "|server|") comes first. A server link needs a dotted IPv4 address (no names are looked
// up) and a port from 1 to 65535, else it is malformed. `out` is filled only on ok.
LinkResult parseLink(std::string_view text, Link& out);

// Why a link is not taken, as the client says it: "" for ok; the dllink command's texts for
// a malformed link and a bad hash.
const char* linkRefusalText(LinkResult result);
