// BannerService: the 468 by 60 banner that an outside library draws. The library is
// "CD_Clint.so" in the base directory, loaded once at start; without it the banner is off
// and nothing is said. Its two entry points, with C linkage:
//
//   int ServiceShow(int, int, int, void* parent, int left, int top, int width, int height,
//                   int, int, int);   // called (260, 1, 0, parent, left, top, 468, 60, 4, 0, 0)
//   int ServiceClose(int, void* parent);  // called (0, parent)
//
// The parent window is null (the shell has no native window). The banner is shown at most
// once until it is hidden. A library that is present but lacks an entry point (or cannot
// be loaded) gives the status message "Failed to load cd_clint.dll" and stays off; a
// release that fails at the end gives "Failed to unload cd_clint.dll".
//
// Threads: any; lock_ serialises the calls into the library.
#pragma once

#include <string>

#include "u9min/threads/threads.h"

class BannerService {
 public:
  static constexpr int kWidth = 468;
  static constexpr int kHeight = 60;
  static constexpr const char* kLibraryName = "CD_Clint.so";
  static constexpr const char* kLoadFailedText = "Failed to load cd_clint.dll";
  static constexpr const char* kLoadFailedCaption = "Error";
  static constexpr const char* kUnloadFailedText = "Failed to unload cd_clint.dll";

  // Loads base_dir/CD_Clint.so when it is there.
  explicit BannerService(const std::string& base_dir);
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
  // The load failure's caption and text ("" when none), for the page.
  std::string error() const EXCLUDES(lock_);

 private:
  using ShowFn = int (*)(int, int, int, void*, int, int, int, int, int, int, int);
  using CloseFn = int (*)(int, void*);

  mutable u9_mutex lock_;
  void* library_ GUARDED_BY(lock_) = nullptr;
  ShowFn show_ GUARDED_BY(lock_) = nullptr;
  CloseFn close_ GUARDED_BY(lock_) = nullptr;
  bool shown_ GUARDED_BY(lock_) = false;
  std::string error_ GUARDED_BY(lock_);
};
