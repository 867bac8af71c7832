// KnownFileList: every file this client has ever hashed, kept in "known.met" (a MetaList
// of FileRecords in disk form), so that a shared file whose name, size and modification
// time match a remembered record is shared again without being read. Records are never
// removed: a file deleted from disk keeps its record for ever.
// The client core owns one (and, as a plain FileRecordList, the shared-file list of this
// run). Threads: loaded on the EventLoop before the hasher starts; read and extended by
// the background hasher, which also saves it at the end of every walk; extended by the
// download worker (a finished download) and a command (a published collection); saved at
// shut-down. Every lookup here takes the list's lock and hands out copies, so a caller
// never holds a pointer into the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "records/file_record.h"

class KnownFileList : public FileRecordList {
 public:
  // A list read anew is indexed anew.
  bool fromDisk(u9_stream& s) override;
  void copyFrom(const MetaList& other) override;

  // A copy of the first record whose modification time equals `modified`, whose "Size" tag
  // equals `size` and whose "Name" tag equals `name` byte for byte; null otherwise.
  std::unique_ptr<FileRecord> findBy(uint32_t size, uint32_t modified, const std::string& name) const
      EXCLUDES(lock());
  // The file with this hash was found again under another name or time: the record takes
  // the new path, modification time and "Name" tag. Returns a copy of the updated record,
  // or null when no record has the hash.
  std::unique_ptr<FileRecord> refresh(const MD4Hash& hash, const std::string& path,
                                      uint32_t modified, const std::string& name) EXCLUDES(lock());
  // The file of the record with this hash was found changed since it was hashed (an upload
  // found another file, or another version, at its path): the record's modification time
  // is cleared (0, and so saved), so that the next walk reads the file again rather than
  // take it as known by name, size and time. False when no record has the hash.
  bool forgetTime(const MD4Hash& hash) EXCLUDES(lock());
  // The record with the hash of `record` takes its tags (a file described again); its path,
  // time and part hashes are kept. False when no record has the hash.
  bool retag(const FileRecord& record) EXCLUDES(lock());
  // Appends a copy of `record` unless a record with its hash is known already; false then.
  bool addNew(const FileRecord& record) EXCLUDES(lock());

 private:
  // Lookups by (name, size, time) and by hash, so that sharing many files does not walk the
  // whole list for each one. The index covers items [0, indexed_) in list order (the first
  // match wins, as in a walk) and grows with appends; a list read or copied anew, or one
  // that shrank (cleared), is indexed again. index_lock_ is taken after the list's lock.
  static std::string keyOf(uint32_t size, uint32_t modified, const std::string& name);
  static std::string keyOf(const MD4Hash& hash);
  void syncIndexLocked() const REQUIRES(lock(), index_lock_);
  // Item `at_index`, whose key was `old_key`, is indexed under its key now.
  void rekeyLocked(size_t at_index, const std::string& old_key) REQUIRES(lock(), index_lock_);
  void invalidate() EXCLUDES(index_lock_);

  mutable u9_mutex index_lock_;
  mutable std::unordered_map<std::string, size_t> by_key_ GUARDED_BY(index_lock_);
  mutable std::unordered_map<std::string, size_t> by_hash_ GUARDED_BY(index_lock_);
  mutable size_t indexed_ GUARDED_BY(index_lock_) = 0;
  mutable bool stale_ GUARDED_BY(index_lock_) = true;
};

enum class ListLoad { loaded, absent, damaged };

// Loads a ".met" list file into `list` (cleared first). A file that does not exist leaves
// the list empty (absent). One that is not a regular file (a directory, FIFO or device:
// never waited on), cannot be opened or cannot be read whole shows the alert
// "Error loading: %s" with its path through the message sink and leaves the list empty
// (damaged), so that the next save writes it anew; a regular file that could not be read is
// kept as `path` + ".damaged" (keepDamagedFile).
ListLoad loadListFile(MetaList& list, const std::string& path);
