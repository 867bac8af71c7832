#include "webshell/banner_service.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "settings/message_sink.h"

namespace {
void* const kParentWindow = nullptr;
}  // namespace

BannerService::BannerService(const std::string& base_dir) {
  const std::string path = base_dir + "/" + kLibraryName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // absent: no banner, nothing said
  u9_lock_guard hold(lock_);
  library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
