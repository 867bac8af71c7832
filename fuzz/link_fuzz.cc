// Links from arbitrary text, as a user, a web page or a controller may hand them over: the
// one parser of file and server links. A link it accepts has a name no longer than the
// field limit, a size and hash, or an address and a port from 1 to 65535.
#include <cstdint>
#include <string_view>

#include "core/file_link.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceAll();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Link link;
  if (parseLink(text, link) == LinkResult::ok) {
    if (link.kind == Link::kFile) {
      FUZZ_CHECK(!link.file.name.empty() && link.file.name.size() <= kMaxLinkField);
      FUZZ_CHECK(link.file.name.find('|') == std::string::npos);
    } else {
      FUZZ_CHECK(link.server_port != 0);
    }
  }
  FileLink file;
  if (parseFileLink(text, file) == FileLinkResult::ok) FUZZ_CHECK(file.name.size() <= kMaxLinkField);
  return 0;
}
