// Names from the network or from links become one plain directory entry before they touch
// the disk, so that no such name can reach outside the directory it is put in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The name under which a file named by the network is stored: '/', NUL, control characters
// and DEL become '_'; "", "." and ".." become "_", "_." and "_.."; a name longer than
// kMaxStoredNameBytes is cut (never inside a UTF-8 sequence) so that a "99_" prefix still
// fits a directory entry. The result is one plain entry of the directory it is put in.
constexpr size_t kMaxStoredNameBytes = 240;
std::string safeFileName(std::string_view name);
