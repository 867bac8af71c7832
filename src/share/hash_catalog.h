// HashCatalog: what the background hasher needs from the rest of the client, without
// depending on it: the texts and message sink, the known-file list,
// the shared-file list, the shared-directory list, the media-tag import and the end of a
// walk. The client core implements it over its own lists; tests give a fake.
//
// Threads: called on the hasher's worker thread, some calls (show, log, beginWalk) also on
// the thread that starts a walk. Most calls are made while the hasher holds its own lock
// (see SharedFileHasher), so an implementation takes only its own locks and never calls
// back into the hasher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "records/file_record.h"

class HashCatalog {
 public:
  virtual ~HashCatalog() = default;
  // The text of string-table id `id` ("" when unknown; never null).
  virtual const char* text(int id) const = 0;
  // Shows one user-visible message.
  virtual void show(const std::string& message) = 0;
  // A library warning ("Couldn't get status of %s\n", "ERROR: Couldn't hash %s\n").
  virtual void warn(const std::string& message) = 0;
  // A line for the log, not for the user ("Hash List: %s\n", "Exception during hash.\n").
  virtual void log(const std::string& line) = 0;
  // The user interface's "file being hashed": a file name, or string 26 "None." at the end.
  virtual void hashingFile(const std::string& name) = 0;

  // A new walk begins: the shared-file list is emptied (it is rebuilt by the walk) and
  // publishing waits until walkEnded().
  virtual void beginWalk() = 0;
  // A copy of the known file with this size, modification time (seconds since 1970) and
  // name, or null.
  virtual std::unique_ptr<FileRecord> knownBy(uint32_t size, uint32_t modified, const std::string& name) = 0;
  // The known file with this hash takes the new path, modification time and "Name" tag; a
  // copy of it, or null when no known file has the hash.
  virtual std::unique_ptr<FileRecord> refresh(const MD4Hash& hash, const std::string& path, uint32_t modified,
                                              const std::string& name) = 0;
  // Adds the tags of the file at `path` to a new record: at least "Name" and "Size"; media
  // tags where the file has them. False when the file cannot be imported.
  virtual bool importTags(FileRecord& record, const std::string& path) = 0;
  // Appends a copy to the known-file list (unless a record with its hash is known).
  virtual void addKnown(const FileRecord& record) = 0;
  // True when a known file's tags may lack what importing it now would give (it was
  // described by an older import): the walk imports its tags again, without hashing it.
  virtual bool tagsOutdated(const FileRecord& record) { return false; }
  // The known file with the hash of `record` takes its tags (imported again).
  virtual void retag(const FileRecord& record) {}
  // Appends to the shared-file list (unless a file with its hash is shared already: one
  // entry per hash, however many paths hold the content).
  virtual void addShared(std::unique_ptr<FileRecord> record) = 0;
  // A shared directory that cannot be listed leaves the shared-directory list.
  virtual void removeDirectory(const std::string& directory) = 0;
  // The walk has gone through every directory: the known-file list goes to "known.met",
  // then the shared-directory list to "share.dat".
  virtual void saveLists() = 0;
  // After saveLists() and the hasher's done flag: publishing opens and the shared files
  // are published.
  virtual void walkEnded() = 0;
};
