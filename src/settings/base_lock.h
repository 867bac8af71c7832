// The lock that keeps one client per base directory: an exclusive flock on the directory's
// ".lock" file, held by the client from its start to its stop (the descriptor is closed on
// exec, and the kernel drops the lock when the holder dies). Tools that rewrite the client's
// data files take the same lock for the time of their write, so that they never change a
// file behind a running client, which would overwrite it with its own copy.
#pragma once

#include <string>

enum class BaseLockResult {
  kHeld,        // the lock is ours: `fd` holds it until closed
  kBusy,        // another process holds it: a client runs in the directory
  kUnwritable,  // the lock file cannot be opened (the directory cannot be written)
};

struct BaseLock {
  BaseLockResult result = BaseLockResult::kUnwritable;
  int fd = -1;  // the lock file's descriptor when kHeld, else -1; the caller closes it
};

// Tries once, without waiting. REQUIRES: `base_dir` is not empty.
BaseLock tryLockBaseDirectory(const std::string& base_dir);
