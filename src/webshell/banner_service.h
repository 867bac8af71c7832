// BannerService: the 468 by 60 banner that an outside library draws. The library is loaded
// once at start from one place only: the path that the owner names in "bannerLibrary", or,
// when none is named, "CD_Clint.so" in the install's library folder (installPath()); never
// from the base directory, nor from the incoming or temporary directory, where files from
// the network land. Without it the banner is off and nothing is said. Its two entry points,
// with C linkage:
//
//   int ServiceShow(int, int, int, void* parent, int left, int top, int width, int height,
//                   int, int, int);   // called (260, 1, 0, parent, left, top, 468, 60, 4, 0, 0)
//   int ServiceClose(int, void* parent);  // called (0, parent)
//
// The checked file is the loaded file: the path is opened without following a link, the
// open file is checked (a regular file, owned by the effective user or root, writable by
// no one else, not in the base directory nor in a download directory) and then loaded
// through that very descriptor (/proc/self/fd/N), so nothing can be swapped in between.
// A refused library gives the status message "Banner library PATH refused: REASON." and
// stays off.
//
// The parent window is null (the shell has no native window). The banner is shown at most
// once until it is hidden. A library that passes the checks but lacks an entry point (or
// cannot be loaded) gives the status message "Failed to load cd_clint.dll" and stays off;
// a release that fails at the end gives "Failed to unload cd_clint.dll".
//
// Threads: any; lock_ serialises the calls into the library.
#pragma once

#include <string>
#include <vector>

#include "u9min/threads/threads.h"

class BannerService {
 public:
  static constexpr int kWidth = 468;
  static constexpr int kHeight = 60;
  static constexpr const char* kLibraryName = "CD_Clint.so";
  static constexpr const char* kLoadFailedText = "Failed to load cd_clint.dll";
  static constexpr const char* kLoadFailedCaption = "Error";
  static constexpr const char* kUnloadFailedText = "Failed to unload cd_clint.dll";

  // kLibraryName in the install's library folder, fixed when the program is built.
  static std::string installPath();
  // Where the library is loaded from: `named` ("bannerLibrary") when set, else installPath().
  static std::string libraryPath(const std::string& named);

  // Loads the library at `path` when it is there and passes the checks; a library in the
  // client's directory `base_dir` or in one of `download_dirs` (the incoming and temporary
  // directories), or in a folder below them, is refused.
  explicit BannerService(const std::string& path, const std::string& base_dir = "",
                         const std::vector<std::string>& download_dirs = {});
  // Hides a banner still shown, then releases the library.
  ~BannerService();
  BannerService(const BannerService&) = delete;
  BannerService& operator=(const BannerService&) = delete;

  // True when the library and both entry points are there.
  bool available() const EXCLUDES(lock_);
  bool shown() const EXCLUDES(lock_);
  // Shows the banner at (left, top) of the page in pixels; false when it is off or shown.
  bool show(int left, int top) EXCLUDES(lock_);
  // Hides it; false when it was not shown.
  bool hide() EXCLUDES(lock_);
  // The refusal or load failure's text ("" when none), for the page.
  std::string error() const EXCLUDES(lock_);

 private:
  using ShowFn = int (*)(int, int, int, void*, int, int, int, int, int, int, int);
  using CloseFn = int (*)(int, void*);

  // Opens and checks `path`, then loads it. Runs once, from the constructor.
  void load(const std::string& path, const std::string& base_dir, const std::vector<std::string>& download_dirs)
      REQUIRES(lock_);
  void refuse(const std::string& path, const std::string& reason) REQUIRES(lock_);

  mutable u9_mutex lock_;
  void* library_ GUARDED_BY(lock_) = nullptr;
  ShowFn show_ GUARDED_BY(lock_) = nullptr;
  CloseFn close_ GUARDED_BY(lock_) = nullptr;
  bool shown_ GUARDED_BY(lock_) = false;
  std::string error_ GUARDED_BY(lock_);
};
