// ShareList: the directories that the client offers to others, in insertion order, kept in
// "share.dat". Invariants after every set(): no two entries are equal (exact byte
// comparison) and the incoming directory is one of them, so it can never be unshared.
// Owned by the Client. Changed on the thread of a command or the controller, read by the
// EventLoop when hashing starts, and by the hasher's worker, which removes a directory that
// cannot be listed and saves the list at the end of a walk; every operation takes the
// list's lock, and outside changes go through set() with a complete copy, so a reader sees
// the old or the new list.
#pragma once

#include <string>
#include <vector>

#include "u9min/threads/threads.h"

class ShareList {
 public:
  ShareList() = default;
  ShareList(const ShareList&) = delete;
  ShareList& operator=(const ShareList&) = delete;

  // Replaces the entries with the strings of the file at `path` (no duplicate check), then
  // appends `incoming` unless an entry equals it. A missing file gives just `incoming`; a
  // damaged one keeps the entries read before the damage ("Error loading shared directory
  // list.\n" as a debug line) and is itself kept as `path` + ".damaged"; a directory, FIFO
  // or device in its place (never waited on) gives the alert "Error loading: %s" and just
  // `incoming`. Returns false when the file was present but damaged or not a file.
  bool load(const std::string& path, const std::string& incoming);
  // Writes every entry as a string, in order (atomically). False when it could not.
  bool save(const std::string& path) const;

  void copyTo(std::vector<std::string>& out) const;
  std::vector<std::string> entries() const;
  size_t size() const;
  // Removes all entries, appends each path of `paths` unless an equal entry exists, then
  // appends `incoming` unless an entry equals it. Paths that the string encoding cannot
  // hold (over 65534 bytes) are skipped.
  void set(const std::vector<std::string>& paths, const std::string& incoming);
  // Appends unless an equal entry exists; false when it was there already.
  bool add(const std::string& path);
  // Removes the first equal entry, if any.
  void remove(const std::string& path);

 private:
  mutable u9_mutex lock_;
  std::vector<std::string> dirs_ GUARDED_BY(lock_);
};

// The a+ walk: when `path` names an existing directory (or a link to one: the user named
// it), appends it to `out`, then does the same for each of its entries that is a directory
// itself, not a symbolic link, and whose name does not begin with '.' (in name order). A
// linked directory inside the tree is neither listed nor descended into: it shares nothing.
// Each directory is visited once. A directory that cannot be listed is not shared: it goes
// to `unreadable` (when given) and the walk goes on.
void addDirectoryTree(const std::string& path, std::vector<std::string>& out,
                      std::vector<std::string>* unreadable = nullptr);
