#include "downloads/file_moves.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "u9min/file/atomic_file.h"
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

// Copies `from` into `to` on another file system: into a new hidden file of `to`'s
// directory first (the share scan passes over hidden names), flushed, then renamed to `to`
// without replacing, the directory flushed, and only then is `from` removed. A crash at
// any moment leaves either no file at `to` or the whole one. 0 or an errno; a `from` that
// could not be removed after the copy is in place goes to `source_left` and is still 0.
int copyAcross(const std::string& from, const std::string& to, UnlinkFunction unlink, std::string* source_left) {
  Descriptor in(openRetrying(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat info;
  if (::fstat(in.fd, &info) != 0) return errno;
  const size_t slash = to.find_last_of('/');
  std::string temp = (slash == std::string::npos ? std::string(".") : to.substr(0, slash)) + "/.tnd4-move.XXXXXX";
  Descriptor out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.fd < 0) return errno;
  ::fchmod(out.fd, info.st_mode & 0777);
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
  if (!failure && renameNoReplace(temp.c_str(), to.c_str()) != 0) failure = errno ? errno : EIO;
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
  }
  if (!syncDirectoryOf(to)) {
    // The name may not survive a crash: the only sure copy stays where it was.
    ::unlink(to.c_str());
    return EIO;
  }
  // The copy is whole on disk, under its name, before the only other copy goes. From here
  // the move has happened: a source that stays is only space not given back.
  if (unlink(from.c_str()) != 0 && errno != ENOENT && source_left) *source_left = from;
  return 0;
}

}  // namespace

int unlinkPath(const char* path) { return ::unlink(path); }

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
  std::string out = storedFileName(name);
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

int moveFile(const std::string& from, const std::string& to, RenameFunction rename, UnlinkFunction unlink,
             std::string* source_left) {
  if (rename(from.c_str(), to.c_str()) == 0) {
    // The rename happened; flushing the directory makes it survive a crash. A failed flush
    // cannot undo it and leaves nothing wrong on disk: the file is whole under either name.
    syncDirectoryOf(to);
    return 0;
  }
  const int failure = errno;
  if (failure != EXDEV) return failure ? failure : EIO;
  return copyAcross(from, to, unlink, source_left);
}

std::string moveIntoDirectory(const std::string& from, const std::string& dir, const std::string& name,
                              RenameFunction rename, std::string& tried, UnlinkFunction unlink,
                              std::string* source_left) {
  for (unsigned k = 1; k <= 99; ++k) {
    tried = k == 1 ? dir + "/" + name : dir + "/" + std::to_string(k) + "_" + name;
    if (pathExists(tried)) continue;
    // Another writer may take the name between the look and the move: the move never
    // replaces, and a taken name sends us on to the next one.
    const int failure = moveFile(from, tried, rename, unlink, source_left);
    if (failure == 0) return tried;
    if (failure != EEXIST) return "";
  }
  return "";
}

std::unique_ptr<u9_file> openExistingData(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path does not hold the open up; it is refused below.
  Descriptor fd(openRetrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) > UINT32_MAX) return nullptr;
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  auto file = std::make_unique<u9_file>(fd.fd, uint32_t(info.st_size));
  fd.fd = -1;
  return file;
}

bool pathNamesFile(const std::string& path, int fd) {
  struct stat at_path;
  struct stat open;
  if (::lstat(path.c_str(), &at_path) != 0 || ::fstat(fd, &open) != 0) return false;
  return S_ISREG(at_path.st_mode) && at_path.st_dev == open.st_dev && at_path.st_ino == open.st_ino;
}
