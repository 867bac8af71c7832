// FileRecord: one file as the network describes it: a search result, a published shared
// file, a known file, a download request. Tags ("Name", "Size", "Type", "Format", media
// tags) plus the file hash, the part hashes, the local path and modification time.
// Network form (search results 0x33/0x99, publishing 0x15):
//   hash (16) | client ID (u32, written 0) | port (u16, written 0) | tag list
// Disk form ("known.met"):
//   modification time (u32) | hash (16) | part-hash count (u16) | part hashes (16 each) |
//   tag list
// The local path and the file's identity (which file on this disk, which version of it)
// are neither stored nor sent: a shared file's identity is the one its path showed when it
// was hashed or found known in this run, and an upload serves only that file.
// A record has no lock; the list holding it guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "u9min/file/file.h"

class FileRecord : public Meta {
 public:
  // A record that lists more part hashes than the largest file has parts is refused.
  static constexpr uint32_t kMaxPartHashes = kMaxFileParts;

  FileRecord() = default;
  FileRecord(const FileRecord& other);
  FileRecord& operator=(const FileRecord& other);

  bool toNetwork(u9_stream& s) const override;
  bool fromNetwork(u9_stream& s) override;  // the client ID and port are read and dropped
  bool toDisk(u9_stream& s) const override;
  // A part-hash count is checked against kMaxPartHashes and the bytes left before anything
  // is allocated.
  bool fromDisk(u9_stream& s) override;
  uint32_t byteSize() const override;  // network form: the tag list's size + 22
  // Tags, and the fields too when `other` is a FileRecord.
  void copyFrom(const Meta& other) override;

  const MD4Hash& hash() const { return hash_; }
  void setHash(const MD4Hash& hash) { hash_ = hash; }
  std::vector<MD4Hash>& partHashes() { return part_hashes_; }
  const std::vector<MD4Hash>& partHashes() const { return part_hashes_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  uint32_t modified() const { return modified_; }
  void setModified(uint32_t seconds) { modified_ = seconds; }
  // Not known (all zero) for a record that is not a file of this disk.
  const FileIdentity& identity() const { return identity_; }
  void setIdentity(const FileIdentity& identity) { identity_ = identity; }

  std::string name() const;  // the "Name" tag, "" when absent
  uint32_t size() const;     // the "Size" tag, 0 when absent

 private:
  MD4Hash hash_;
  std::vector<MD4Hash> part_hashes_;  // one per part; empty for a one-part file
  std::string path_;                  // local files only; never stored or sent
  uint32_t modified_ = 0;             // seconds since 1970
  FileIdentity identity_;             // local files only; never stored or sent
};

// A MetaList of FileRecords (search results, shared files, "known.met").
class FileRecordList : public MetaList {
 public:
  std::unique_ptr<Meta> newItem() const override;
  // A copy of the first record with this hash, or null. Takes the list's lock.
  std::unique_ptr<FileRecord> findByHash(const MD4Hash& hash) const EXCLUDES(lock());
  // The first record with this hash, or null, for a caller that holds the lock. In constant
  // time on average: an index by hash is kept beside the items, brought up to date here.
  // A record's digest is set before it joins a list and never changed while it is in one.
  const FileRecord* findByHashLocked(const MD4Hash& hash) const REQUIRES(lock());

 private:
  // Rebuilds the index when the list was reshaped, else adds the items appended since.
  void indexLocked() const REQUIRES(lock());

  // Hash to the position of the first record with it, over the first indexed_ items; true
  // while reshapes() is indexed_reshapes_. A cache of the items: changed under lock() by
  // the const finds.
  mutable std::unordered_map<MD4Hash, size_t, MD4HashHasher> first_by_hash_ GUARDED_BY(lock());
  mutable size_t indexed_ GUARDED_BY(lock()) = 0;
  mutable uint64_t indexed_reshapes_ GUARDED_BY(lock()) = UINT64_MAX;
};
