// SharedFileHasher: the background hasher. One worker of its own (a Task) does the slow
// reading: it runs the checks queued to it (the part checks of partial downloads loaded at
// start-up, which the core queues as plain functions), and it walks the
// shared directories to rebuild the shared-file list, hashing only the files that the
// known-file list does not already describe (by name, modification time and size). At the
// end of a walk it saves the lists, raises its done flag and has the files published.
//
// Walk, one file per step; after each part's worth of bytes read (9,728,000) the worker
// pauses kStepMs; a file found among the known ones is not read and costs no pause:
//   each shared directory in order: its regular files whose names do not begin with '.',
//   in name order (symbolic links and subdirectories are not followed); a directory that
//   cannot be listed is reported ("Couldn't hash: <dir>") and leaves the shared list.
//   Per file: known by name, time and size -> shared without being read; else hashed by
//   parts and then either found by hash in the known files (moved or renamed: that record
//   is updated) or imported as a new known file. Files of 4 GiB or more are not shared.
//   Each shared file carries the identity (device, inode, size, modification time) that its
//   path showed for this walk, so that an upload serves that file and no other.
//
// Ownership: the client core (or a test) owns the hasher and its HashCatalog; the catalog
// outlives the hasher. A queued check owns what it captures until it has run.
// Threads: start(), queueCheck() and the observers from any thread; stop() from any
// thread but the worker's. The worker calls the catalog, mostly under lock_; hashing
// itself, checks and their callbacks run without it, so that a new walk never waits
// for a long file: a restart cancels the file in progress between two of its parts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "share/hash_catalog.h"
#include "net/task.h"
#include "u9min/threads/threads.h"

class SharedFileHasher : public Task {
 public:
  // Pause before every step of the worker.
  static constexpr uint32_t kStepMs = 40;
  // Priority level of the worker (0 highest .. 4 idle): low, but never starved by a busy
  // machine as the idle level would be.
  static constexpr int kPriority = 3;

  // A slow check run on the worker before the walk goes on (a partial download's parts),
  // and what is told its result.
  using Check = std::function<bool()>;
  using CheckDone = std::function<void(bool ok)>;

  // REQUIRES: `catalog` outlives the hasher. `step_ms` and `pause_after_bytes` (the bytes
  // read between two pauses) are kStepMs and one part but for tests.
  explicit SharedFileHasher(HashCatalog& catalog, uint32_t step_ms = kStepMs, uint64_t pause_after_bytes = kPartSize);
  ~SharedFileHasher() override;  // stops the worker

  // Starts the worker alone: queued checks run, no walk begins.
  using Task::start;
  // Begins a walk of `directories` (a copy of the shared-directory list), dropping any walk
  // in progress: prints string 34 "Loading shared files...", clears the done flag, logs
  // "Hash List: %s\n" for each directory, and starts the worker when it is not running.
  // False when the worker thread could not be started.
  bool start(std::vector<std::string> directories);
  // Queues a check (null: nothing queued). It and then `done` are called on the worker
  // thread, without the hasher's lock, `done` with the check's result; a check still queued
  // when the hasher is destroyed is dropped without a call.
  void queueCheck(Check check, CheckDone done);

  // The done flag: true once a walk has gone through every directory, false from the
  // start of the next walk.
  bool done() const;
  // Checks still queued.
  size_t pendingChecks() const;

 protected:
  void run() override;
  void wake() override;

 private:
  struct QueuedCheck {
    Check check;
    CheckDone done;
  };
  // Waits for the next step: while there is no work, until there is; then kStepMs. False
  // when the task is to end.
  bool pause();
  bool hasWorkLocked() const REQUIRES(lock_);
  void step();
  // Runs the first queued check, if any; true when one ran.
  bool runOneCheck();
  void walkStep();
  // Moves the walk to the next entry to import, listing directories as needed. False when
  // this step has nothing to import (a directory was dropped, or the walk ended).
  bool nextEntryLocked(std::string& directory, std::string& name) REQUIRES(lock_);
  void endWalkLocked() REQUIRES(lock_);
  void importFile(const std::string& directory, const std::string& name, uint64_t walk);
  bool sameWalk(uint64_t walk) const { return walk_.load() == walk; }
  std::string text(int id) const { return catalog_.text(id); }

  // The names of the regular files of `directory` that do not begin with '.', sorted.
  static bool listDirectory(const std::string& directory, std::vector<std::string>& names);

  HashCatalog& catalog_;
  const uint32_t step_ms_;
  const uint64_t pause_after_bytes_;

  mutable u9_mutex lock_;  // taken around each step's use of the walk and the queue
  std::condition_variable_any changed_;  // with lock_: work arrived, or the task is to end
  std::deque<QueuedCheck> checks_ GUARDED_BY(lock_);
  std::vector<std::string> directories_ GUARDED_BY(lock_);  // the walk's; empty when none
  bool walking_ GUARDED_BY(lock_) = false;
  size_t directory_index_ GUARDED_BY(lock_) = 0;
  bool listed_ GUARDED_BY(lock_) = false;  // listing_ holds the current directory's names
  std::vector<std::string> listing_ GUARDED_BY(lock_);
  size_t entry_index_ GUARDED_BY(lock_) = 0;
  bool done_ GUARDED_BY(lock_) = false;
  // Counts walks; written under lock_, read without it by the hashing in progress, which
  // is cancelled when a new walk begins.
  std::atomic<uint64_t> walk_{0};
  // Worker thread only: bytes read since the last pause.
  uint64_t read_since_pause_ = 0;
};
