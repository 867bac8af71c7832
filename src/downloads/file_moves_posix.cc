#include "downloads/internal/file_moves.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "u9min/file/file.h"

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Closes a descriptor on every path out of a copy.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies `from` into the new file `to`, flushes it and removes `from`. 0 or an errno.
int copyAcross(const std::string& from, const std::string& to) {
  Descriptor in(openRetrying(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat info;
  if (::fstat(in.fd, &info) != 0) return errno;
  Descriptor out(openRetrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 0777));
  if (out.fd < 0) return errno;
  int failure = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.fd, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failure = put < 0 ? errno : EIO;
        break;
      }
      done += put;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(out.fd) != 0) failure = errno;
  if (!failure && ::close(out.fd) != 0) failure = errno;
  out.fd = -1;
  if (failure) {
    ::unlink(to.c_str());
    return failure;
  }
  // The copy is whole on disk before the only other copy goes.
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: link(2) never replaces either.
  if (::link(from, to) == 0) return ::unlink(from) == 0 ? 0 : -1;
  if (errno == EEXIST || errno == EXDEV) return -1;
  if (pathExists(to)) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

std::string safeTempDirName(std::string_view name) {
  std::string out = safeFileName(name);
  if (endsWith(out, ".part") || endsWith(out, ".met") || out.find(".met.tmp.") != std::string::npos) {
    out.push_back('_');
  }
  return out;
}

bool isTempPartName(std::string_view name) {
  if (!endsWith(name, ".part")) return false;
  std::string_view digits = name.substr(0, name.size() - 5);
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return value <= UINT32_MAX;
}

std::string tempPartName(uint32_t number) { return std::to_string(number) + ".part"; }

std::unique_ptr<u9_file> createExclusive(const std::string& path) {
  int fd = openRetrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<u9_file>(fd, 0);
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

int moveFile(const std::string& from, const std::string& to, RenameFunction rename) {
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  const int failure = errno;
  if (failure != EXDEV) return failure ? failure : EIO;
  return copyAcross(from, to);
}

std::string moveIntoDirectory(const std::string& from, const std::string& dir, const std::string& name,
                              RenameFunction rename, std::string& tried) {
  for (unsigned k = 1; k <= 99; ++k) {
    tried = k == 1 ? dir + "/" + name : dir + "/" + std::to_string(k) + "_" + name;
    if (pathExists(tried)) continue;
    // Another writer may take the name between the look and the move: the move never
    // replaces, and a taken name sends us on to the next one.
    const int failure = moveFile(from, tried, rename);
    if (failure == 0) return tried;
    if (failure != EEXIST) return "";
  }
  return "";
}
