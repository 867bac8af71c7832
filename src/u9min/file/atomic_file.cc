#include "u9min/file/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

namespace {

// Growth step of the in-memory copy of a file being saved.
constexpr uint32_t kGatherStepBytes = 1024 * 1024;

}  // namespace

bool saveFileAtomically(const std::string& path, const std::function<bool(u9_stream&)>& write) {
  // mkstemp gives every concurrent save its own temporary name in the target's directory,
  // so that the final rename stays within one file system.
  std::vector<char> temp(path.begin(), path.end());
  const char suffix[] = ".tmp.XXXXXX";
  temp.insert(temp.end(), suffix, suffix + sizeof suffix);  // with the NUL
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = false;
  {
    u9_file file(fd, 0);  // owns fd from here on
    // The content is gathered in memory and written in one pass: writers put out a field
    // at a time, and a system call per field makes a large list take seconds.
    u9_memory_stream content(kGatherStepBytes);
    try {
      ok = write(content);
    } catch (const u9_err&) {
      ok = false;
    }
    if (ok) ok = file.write(content.data(), content.length()) == content.length();
    if (ok) ok = fsync(file.fd()) == 0;
  }
  if (ok) ok = rename(temp.data(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.data());
    return false;
  }
  // The rename is durable only once the directory is: a crash before that may bring back
  // the old file, and a caller that goes on as if the save held would be wrong.
  return syncDirectoryOf(path);
}

bool syncDirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd;
  do {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

std::string keepDamagedFile(const std::string& path) {
  std::string kept = path + ".damaged";
  return rename(path.c_str(), kept.c_str()) == 0 ? kept : std::string();
}
