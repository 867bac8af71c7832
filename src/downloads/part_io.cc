/*
 * Plain POSIX bodies of PartIo: positional reads and writes loop until all n bytes move, repeating
 * calls interrupted by EINTR; standard() hands out one function-local static.
 */
#include "downloads/part_io.h"

#include <cerrno>

#include <unistd.h>

#include "u9min/file/atomic_file.h"

bool PartIo::writeAt(int fd, const void* bytes, size_t n, uint64_t offset) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; done < n;) {
    const ssize_t put = ::pwrite(fd, from + done, n - done, off_t(offset + done));
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure, so a stalled write ends instead of spinning.
    if (put <= 0) return false;
    done += size_t(put);
  }
  return true;
}

bool PartIo::readAt(int fd, void* out, size_t n, uint64_t offset, bool /*for_hash*/) {
  auto* to = static_cast<uint8_t*>(out);
  for (size_t done = 0; done < n;) {
    const ssize_t got = ::pread(fd, to + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file: a range past it fails instead of returning short.
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

bool PartIo::sync(int fd) { return ::fdatasync(fd) == 0; }

bool PartIo::save(const std::string& path, const std::function<bool(u9_stream&)>& write) {
  return saveFileAtomically(path, write);
}

PartIo& PartIo::standard() {
  static PartIo io;
  return io;
}
