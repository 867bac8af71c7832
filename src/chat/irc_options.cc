/*
 * Reads and writes the chat's two-byte options file: loading starts from the defaults and replaces
 * them only after both bytes are read, and saving goes through the atomic save helper.
 */
#include "chat/irc_options.h"

#include <cstdint>
#include <memory>

#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"

IrcOptions loadIrcOptions(const std::string& path) {
  IrcOptions options;
  std::unique_ptr<u9_file> file = open_regular_file(path.c_str());
  if (!file) return options;
  uint8_t bytes[2] = {1, 1};
  if (file->read(bytes, 2) != 2) return options;
  options.auto_list = bytes[0] != 0;
  options.use_prefix = bytes[1] != 0;
  return options;
}

bool saveIrcOptions(const std::string& path, const IrcOptions& options) {
  return saveFileAtomically(path, [&options](u9_stream& stream) {
    // Each flag is stored as exactly 0 or 1, while loading takes any non-zero byte as on.
    const uint8_t bytes[2] = {uint8_t(options.auto_list ? 1 : 0), uint8_t(options.use_prefix ? 1 : 0)};
    return stream.write(bytes, 2) == 2;
  });
}
