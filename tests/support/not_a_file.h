// The things that can stand where a data file is expected without being a regular file. A
// loader must refuse each at once: a blocking open of a FIFO without a writer waits for ever,
// a device reads without end, and a directory has no content.
#pragma once

#include <string>
#include <vector>

namespace support {

struct NotAFile {
  const char* name;  // for SCOPED_TRACE
  // Puts the thing at `path`, which must be free; false when it cannot.
  bool (*make)(const std::string& path);
};

// A FIFO, a directory and a symbolic link to a device.
const std::vector<NotAFile>& notAFileKinds();

}  // namespace support
