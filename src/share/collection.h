// Collection: a small shared file that lists other files of the network, so that a set of
// files is published as one item (type "Col") and downloaded at once.
//
// File form, in order:
//   the string "collectio2" (u16 length 10, then the ten bytes; not compared on load)
//   the entries: a list of file records in disk form (0x0E, u32 count, records)
//   the collection's own tags (u32 count, then the tags)
// Entries are file descriptions: "Name", "Size" and the file hash.
//
// Threads: the entries list has its own lock (downloadAll and entry take it); the own tags
// have none, so the owner changes them from one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "formats/meta.h"
#include "records/file_record.h"

class Collection : public Meta {
 public:
  // The leading string of every collection file this program writes.
  static constexpr const char* kHeader = "collectio2";
  // The type tag value of a collection ("Col", a search type of its own).
  static constexpr const char* kType = "Col";
  // Entries read from one file at most: far more than anyone lists, and it bounds the
  // memory a hostile file can make us spend.
  static constexpr size_t kMaxEntries = 100000;

  Collection() = default;

  // Clears the own tags and entries, then reads the file: the leading string (any content),
  // the entries, the own tags. False when the file cannot be opened or any of it does not
  // read; what read before the failure stays.
  bool load(const std::string& path);
  // Writes the file anew, atomically (a temporary file beside it, flushed, renamed over
  // it). False when it cannot be written; "**U9 error in Collection::save\n" is logged when
  // a library error stopped the write.
  bool save(const std::string& path) const;
  // Sets the type tag to "Col" and saves the collection into `directory` under its name
  // as storedFileName makes it (one directory entry, none of the client's own file names),
  // or, when a file of that name exists, the first free "k_name" (k = 2..99); nothing there
  // is replaced. Returns the path written, or ""
  // on failure (also when the collection has no name).
  std::string publish(const std::string& directory);
  // Calls `download` with a copy of every entry, in order, under the entries' lock.
  // `download` must not touch this collection.
  void downloadAll(const std::function<void(std::unique_ptr<FileRecord>)>& download) const;
  // A copy of the 0-based entry, or null.
  std::unique_ptr<FileRecord> entry(size_t index) const;
  // Appends a description (name, size, hash) of `file`; its path and part hashes are not
  // taken.
  void addEntry(const FileRecord& file);
  size_t entryCount() const;

  std::string name() const;  // the "Name" tag, "" when absent
  void setName(const std::string& name);

  FileRecordList& entries() { return entries_; }
  const FileRecordList& entries() const { return entries_; }

 private:
  FileRecordList entries_;
};
