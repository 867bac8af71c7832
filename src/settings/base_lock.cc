/*
 * Takes the base directory's ".lock" file with a non-blocking exclusive flock, reporting whether
 * the lock is now held, held elsewhere, or unobtainable.
 */
#include "settings/base_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "settings/paths.h"

BaseLock tryLockBaseDirectory(const std::string& base_dir) {
  const std::string path = joinPath(base_dir, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return {BaseLockResult::kBusy, -1};
  }
  return {BaseLockResult::kHeld, fd};
}
