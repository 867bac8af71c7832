#include "webshell/banner_service.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/message_sink.h"
#include "settings/paths.h"
#include "u9min/file/file.h"

#ifndef TN_BANNER_INSTALL_DIR
#error "TN_BANNER_INSTALL_DIR names the install's library folder of the banner library"
#endif

namespace {

void* const kParentWindow = nullptr;

std::string procName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Why the open regular file described by `info` may not be loaded; "" when it may.
std::string ownershipProblem(const struct stat& info) {
  const uid_t self = ::geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    return "it is owned by user " + std::to_string(info.st_uid) + ", neither this user (" + std::to_string(self) +
           ") nor root";
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return "users other than its owner may write to it";
  return "";
}

// The path the open file had when it was opened (the kernel's name of the descriptor);
// `fallback` when the kernel does not say.
std::string openedPath(int fd, const std::string& fallback) {
  char buffer[4096];
  const ssize_t n = ::readlink(procName(fd).c_str(), buffer, sizeof buffer);
  if (n <= 0 || size_t(n) >= sizeof buffer || buffer[0] != '/') return fallback;
  return std::string(buffer, size_t(n));
}

// Loads the open file `fd` (of `size_bytes`) through its /proc name. glibc takes a library already loaded under
// the very same name for the one asked (a descriptor's number, and so its name, is reused
// once closed): while the name is taken, the file is loaded through a duplicate descriptor
// with a higher number instead. Null when it cannot be loaded.
void* loadThrough(int fd, uint32_t size_bytes) {
  constexpr int kTries = 16;
  std::vector<std::unique_ptr<u9_file>> duplicates;  // each closes its descriptor
  int current = fd;
  for (int i = 0; i < kTries; ++i) {
    const std::string name = procName(current);
    bool taken = false;
    if (void* loaded = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      // Found by name (taken) or by its device and inode (this very file, loaded before
      // under another name: the same code, fine to share).
      link_map* map = nullptr;
      taken = ::dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || name == map->l_name;
      ::dlclose(loaded);
    }
    if (!taken) return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    current = ::fcntl(current, F_DUPFD_CLOEXEC, current + 1);
    if (current < 0) return nullptr;
    duplicates.push_back(std::make_unique<u9_file>(current, size_bytes));
  }
  return nullptr;
}

}  // namespace

std::string BannerService::installPath() { return std::string(TN_BANNER_INSTALL_DIR) + "/" + kLibraryName; }

std::string BannerService::libraryPath(const std::string& named) { return named.empty() ? installPath() : named; }

BannerService::BannerService(const std::string& path, const std::string& base_dir,
                             const std::vector<std::string>& download_dirs) {
  u9_lock_guard hold(lock_);
  load(path, base_dir, download_dirs);
}

void BannerService::refuse(const std::string& path, const std::string& reason) {
  error_ = "Banner library " + path + " refused: " + reason + ".";
  messageSink().print("%s", error_.c_str());
}

void BannerService::load(const std::string& path, const std::string& base_dir,
                         const std::vector<std::string>& download_dirs) {
  if (path.empty()) return;
  // Only an absolute path names one file wherever the client was started.
  if (path[0] != '/') return refuse(path, "it is not an absolute path");
  // Never through a link at the last component, never blocking on a FIFO, the type taken
  // from the opened descriptor.
  FileIdentity identity;
  FileOpen outcome = FileOpen::opened;
  const int fd = open_regular_nofollow(path.c_str(), identity, &outcome);
  if (fd < 0) {
    struct stat entry {};
    switch (outcome) {
      case FileOpen::absent:
        return;  // no banner, nothing said
      case FileOpen::not_regular:
        return refuse(path, ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) ? "it is a symbolic link"
                                                                                        : "it is not a regular file");
      case FileOpen::too_large:
        return refuse(path, "it is 4 GiB or more");
      default:
        return refuse(path, "it cannot be read");
    }
  }
  const u9_file file(fd, uint32_t(identity.size_bytes));  // closes the descriptor on every way out
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return refuse(path, std::strerror(errno));
  if (const std::string problem = ownershipProblem(info); !problem.empty()) return refuse(path, problem);
  const std::string real = openedPath(file.fd(), path);
  // The download directories first: the default ones lie in the base directory.
  for (const std::string& dir : download_dirs) {
    if (!dir.empty() && pathIsWithin(real, dir)) {
      return refuse(path, "it lies in " + dir + ", where files from the network land");
    }
  }
  if (!base_dir.empty() && pathIsWithin(real, base_dir)) {
    return refuse(path, "it lies in the client's own directory " + base_dir);
  }

  library_ = loadThrough(file.fd(), uint32_t(identity.size_bytes));
  if (library_) {
    show_ = reinterpret_cast<ShowFn>(::dlsym(library_, "ServiceShow"));
    close_ = reinterpret_cast<CloseFn>(::dlsym(library_, "ServiceClose"));
  }
  if (!library_ || !show_ || !close_) {
    if (library_) ::dlclose(library_);
    library_ = nullptr;
    show_ = nullptr;
    close_ = nullptr;
    error_ = kLoadFailedText;
    messageSink().print("%s", kLoadFailedText);
  }
}

BannerService::~BannerService() {
  hide();
  u9_lock_guard hold(lock_);
  if (library_ && ::dlclose(library_) != 0) messageSink().print("%s", kUnloadFailedText);
  library_ = nullptr;
}

bool BannerService::available() const {
  u9_lock_guard hold(lock_);
  return library_ != nullptr;
}

bool BannerService::shown() const {
  u9_lock_guard hold(lock_);
  return shown_;
}

std::string BannerService::error() const {
  u9_lock_guard hold(lock_);
  return error_;
}

bool BannerService::show(int left, int top) {
  u9_lock_guard hold(lock_);
  if (!library_ || shown_) return false;
  show_(260, 1, 0, kParentWindow, left, top, kWidth, kHeight, 4, 0, 0);
  shown_ = true;
  return true;
}

bool BannerService::hide() {
  u9_lock_guard hold(lock_);
  if (!library_ || !shown_) return false;
  close_(0, kParentWindow);
  shown_ = false;
  return true;
}
