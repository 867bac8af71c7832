// ShareList: the directories that the client offers to others, in insertion order, kept in
// "share.dat". Invariants after every set(): no two entries are equal (exact byte
// comparison) and the incoming directory is one of them, so it can never be unshared.
// Owned by the Client. Changed on the thread of a command or the controller, read by the
// EventLoop when hashing starts, and by the hasher's worker, which removes a directory that
// cannot be listed and saves the list at the end of a walk; every operation takes the
// list's lock, and outside changes go through set() with a complete copy, so a reader sees
// the old or the new list.
//
// Cost: every operation is linear in what it is given or returns; adding, finding and
// removing one entry take constant time on average (a hash index, and holes that are
// closed up in one pass once they are half the list), so a start that drops 100,000
// missing directories one by one, or an a+ of a large tree, does no quadratic work.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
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

  // Entries looked at, moved or indexed by every operation since construction: a work
  // figure for tests and benchmarks, which shows the cost above without a clock.
  uint64_t steps() const;

 private:
  // The entries in insertion order with their index. No lock of its own: a ShareList
  // builds one aside and moves it in under lock_, or changes its own under lock_.
  class Entries {
   public:
    // Appends without a duplicate check; an equal entry is linked behind the earlier ones.
    void append(std::string path);
    bool contains(const std::string& path) const;
    // Removes the first live entry equal to `path`; false when there is none.
    bool removeFirst(const std::string& path);
    size_t size() const { return dirs_.size() - holes_; }
    void copyTo(std::vector<std::string>& out) const;
    uint64_t steps() const { return steps_; }
    void addSteps(uint64_t steps) { steps_ += steps; }

   private:
    static constexpr size_t kNone = SIZE_MAX;
    struct Chain {
      size_t first;  // the first live entry of the path
      size_t last;   // the last one, where the next equal entry is linked
    };
    // Drops the holes and rebuilds the links and the index, in one pass.
    void compact();

    // A removed entry stays as a hole (its flag set) until the holes are half the list,
    // so that removing shifts none of the entries behind it.
    std::vector<std::string> dirs_;
    std::vector<bool> removed_;
    std::vector<size_t> next_equal_;  // per entry: the next entry equal to it, or kNone
    std::unordered_map<std::string, Chain> index_;  // the paths of the live entries
    size_t holes_ = 0;
    mutable uint64_t steps_ = 0;  // counted by the const readers too
  };

  mutable u9_mutex lock_;
  Entries dirs_ GUARDED_BY(lock_);
};

// The a+ walk: when `path` names an existing directory (or a link to one: the user named
// it), appends it to `out`, then does the same for each of its entries that is a directory
// itself, not a symbolic link, and whose name does not begin with '.' (in name order). A
// linked directory inside the tree is neither listed nor descended into: it shares nothing.
// Each directory is visited once. A directory that cannot be listed is not shared: it goes
// to `unreadable` (when given) and the walk goes on.
void addDirectoryTree(const std::string& path, std::vector<std::string>& out,
                      std::vector<std::string>* unreadable = nullptr);
