// The chat's two options, kept in "irc.dat" in the base directory: 2 bytes, byte 0 = send
// "LIST" after the server's welcome, byte 1 = use the channel prefix "#tnd4-" instead of
// plain "#" (non-zero = yes). A missing or short file gives the defaults (both on).
#pragma once

#include <string>

struct IrcOptions {
  bool auto_list = true;
  bool use_prefix = true;

  bool operator==(const IrcOptions&) const = default;
};

IrcOptions loadIrcOptions(const std::string& path);
// Writes the 2 bytes atomically (a temporary file renamed over the target); false when the
// file could not be written, and then the previous file is left as it was.
bool saveIrcOptions(const std::string& path, const IrcOptions& options);
