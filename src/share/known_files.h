// KnownFileList: every file this client has ever hashed, kept in "known.met" (a MetaList
// of FileRecords in disk form), so that a shared file whose name, size and modification
// time match a remembered record is shared again without being read. Records are never
// removed: a file deleted from disk keeps its record for ever.
// The client core owns one (and, as a plain FileRecordList, the shared-file list of this
// run). Threads: loaded on the EventLoop before the hasher starts; read and extended by
// the background hasher; saved by the EventLoop and at shut-down. Every lookup takes the
// list's lock and hands out copies, so a caller never holds a pointer into the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records/file_record.h"

class KnownFileList : public FileRecordList {
 public:
  // A copy of the first record whose modification time equals `modified`, whose "Size" tag
  // equals `size` and whose "Name" tag equals `name` byte for byte; null otherwise.
  std::unique_ptr<FileRecord> findBy(uint32_t size, uint32_t modified, const std::string& name) const
      EXCLUDES(lock());
  // The file with this hash was found again under another name or time: the record takes
  // the new path, modification time and "Name" tag. Returns a copy of the updated record,
  // or null when no record has the hash.
  std::unique_ptr<FileRecord> refresh(const MD4Hash& hash, const std::string& path,
                                      uint32_t modified, const std::string& name) EXCLUDES(lock());
  // Appends a copy of `record` unless a record with its hash is known already; false then.
  bool addNew(const FileRecord& record) EXCLUDES(lock());
};

enum class ListLoad { loaded, absent, damaged };

// Loads a ".met" list file into `list` (cleared first). A file that does not exist leaves
// the list empty (absent). One that is not a regular file (a directory, FIFO or device:
// never waited on), cannot be opened or cannot be read whole shows the alert
// "Error loading: %s" with its path through the message sink and leaves the list empty
// (damaged), so that the next save writes it anew; a regular file that could not be read is
// kept as `path` + ".damaged" (keepDamagedFile).
ListLoad loadListFile(MetaList& list, const std::string& path);
