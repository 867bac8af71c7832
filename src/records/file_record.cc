/*
 * Serializes one file's hash, part hashes and tag list in two layouts, one for the network and one
 * for disk; each writer and reader handles its own head fields and then hands the tag list to
 * Meta. Copying goes through copyFrom, which copies the tags first and then the fields.
 * FileRecordList looks records up by hash through a lazily kept index of first positions, which is
 * updated under the list's lock whenever a find runs.
 */
#include "records/file_record.h"

#include "formats/server_opcodes.h"
#include "u9min/threads/error.h"

// The base starts empty and copyFrom fills both the tags and the five fields from other.
FileRecord::FileRecord(const FileRecord& other) : Meta() { copyFrom(other); }

FileRecord& FileRecord::operator=(const FileRecord& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

void FileRecord::copyFrom(const Meta& other) {
  Meta::copyFrom(other);
  // When other is a plain Meta or another subclass, only the tags are copied and this record's
  // fields keep their values.
  if (auto* record = dynamic_cast<const FileRecord*>(&other)) {
    hash_ = record->hash_;
    part_hashes_ = record->part_hashes_;
    path_ = record->path_;
    modified_ = record->modified_;
    identity_ = record->identity_;
  }
}

bool FileRecord::toNetwork(u9_stream& s) const {
  try {
    // A short write or a library error from write_32/write_16 returns false before any tag is
    // written.
    if (s.write(hash_.bytes, 16) != 16) return false;
    write_32(s, 0);  // client ID and port are not ours to tell
    write_16(s, 0);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toNetwork(s);
}

bool FileRecord::fromNetwork(u9_stream& s) {
  try {
    readAll(s, hash_.bytes, 16);
    read_32(s);
    read_16(s);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromNetwork(s);
}

bool FileRecord::toDisk(u9_stream& s) const {
  try {
    // The order modified, hash, count, parts must match fromDisk exactly.
    write_32(s, modified_);
    if (s.write(hash_.bytes, 16) != 16) return false;
    write_16(s, uint16_t(part_hashes_.size()));
    for (const MD4Hash& part : part_hashes_) {
      if (s.write(part.bytes, 16) != 16) return false;
    }
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toDisk(s);
}

bool FileRecord::fromDisk(u9_stream& s) {
  try {
    modified_ = read_32(s);
    readAll(s, hash_.bytes, 16);
    uint16_t count = read_16(s);
    // Refusing here leaves part_hashes_ untouched. For example, a count of 3 needs 48 bytes still
    // to follow.
    if (count > kMaxPartHashes || !stream_can_follow(s, count, 16)) return false;
    // Replaces any earlier part hashes; a count of 0 leaves the list empty.
    part_hashes_.assign(count, MD4Hash());
    for (MD4Hash& part : part_hashes_) readAll(s, part.bytes, 16);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromDisk(s);
}

uint32_t FileRecord::byteSize() const { return Meta::byteSize() + kRecordHeadBytes; }

std::string FileRecord::name() const {
  const MetaTag* tag = findSpecial(SPECIAL_NAME);
  // A "Name" tag of any other type is treated as absent.
  if (!tag || tag->type() != TAG_STRING) return "";
  return static_cast<const MetaTagString*>(tag)->value().str();
}

uint32_t FileRecord::size() const { return getInt(MetaTag::wireName(SPECIAL_SIZE)); }

std::unique_ptr<Meta> FileRecordList::newItem() const { return std::make_unique<FileRecord>(); }

std::unique_ptr<FileRecord> FileRecordList::findByHash(const MD4Hash& hash) const {
  // The lock covers both the index update and the copy, so the returned record does not change
  // with later edits to the list.
  u9_lock_guard guard(lock());
  const FileRecord* record = findByHashLocked(hash);
  return record ? std::make_unique<FileRecord>(*record) : nullptr;
}

void FileRecordList::indexLocked() const {
  // reshapes() starts out unequal to UINT64_MAX, so the first call rebuilds from zero, as does a
  // list that has shrunk below indexed_. Otherwise only new items are added: with indexed_ 5 and
  // count() 8, positions 5, 6 and 7 are added.
  if (indexed_reshapes_ != reshapes() || indexed_ > count()) {
    first_by_hash_.clear();
    indexed_ = 0;
    indexed_reshapes_ = reshapes();
  }
  for (; indexed_ < count(); ++indexed_) {
    first_by_hash_.emplace(static_cast<const FileRecord*>(at(indexed_))->hash(), indexed_);  // keeps the first
  }
}

const FileRecord* FileRecordList::findByHashLocked(const MD4Hash& hash) const {
  indexLocked();
  const auto found = first_by_hash_.find(hash);
  if (found == first_by_hash_.end()) return nullptr;
  // The position is current because indexLocked has just reconciled the index with reshapes() and
  // count().
  return static_cast<const FileRecord*>(at(found->second));
}
