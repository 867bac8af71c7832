/*
 * Keeps two lookups over the known-file list: one by a key built from size, modification time and
 * name, and one by hash, each mapping to a list index. Every query or change takes the list's lock
 * and then index_lock_, brings the index up to date with syncIndexLocked, and hands out a copy. A
 * change to a record's time or tags is followed by rekeyLocked, so the earliest record still wins
 * each key. loadListFile reads any such list from disk and sorts the outcome into loaded, absent
 * or damaged.
 */
#include "share/known_files.h"

#include <cstring>

#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "settings/message_sink.h"
#include "formats/meta_tag.h"

namespace {

// Null for list items that are not FileRecords; every caller skips those.
FileRecord* asFile(Meta* item) { return dynamic_cast<FileRecord*>(item); }

}  // namespace

// The key is the 4 bytes of size, then the 4 of time, in host byte order, then the name bytes:
// size 5, time 7 and name "a" give a 9-byte key.
std::string KnownFileList::keyOf(uint32_t size, uint32_t modified, const std::string& name) {
  std::string key(8, '\0');
  std::memcpy(key.data(), &size, 4);
  std::memcpy(key.data() + 4, &modified, 4);
  return key + name;
}

std::string KnownFileList::keyOf(const MD4Hash& hash) {
  return std::string(reinterpret_cast<const char*>(hash.bytes), sizeof hash.bytes);
}

// Takes only index_lock_, so the next query rebuilds from item 0 whatever lock its caller holds.
void KnownFileList::invalidate() {
  u9_lock_guard hold(index_lock_);
  stale_ = true;
}

// Invalidated after the base read, whether or not it succeeded, since a failed read may still have
// changed the items.
bool KnownFileList::fromDisk(u9_stream& s) {
  const bool ok = FileRecordList::fromDisk(s);
  invalidate();
  return ok;
}

void KnownFileList::copyFrom(const MetaList& other) {
  FileRecordList::copyFrom(other);
  invalidate();
}

// A stale index, or a list shorter than what was indexed, is rebuilt from item 0; otherwise only
// items appended since the last call are added. emplace never overwrites, so a key or hash shared
// by several records stays with the lowest index. Skipped non-file items still advance indexed_.
void KnownFileList::syncIndexLocked() const {
  if (stale_ || count() < indexed_) {
    by_key_.clear();
    by_hash_.clear();
    indexed_ = 0;
    stale_ = false;
  }
  for (; indexed_ < count(); ++indexed_) {
    const FileRecord* record = asFile(at(indexed_));
    if (!record) continue;
    by_key_.emplace(keyOf(record->size(), record->modified(), record->name()), indexed_);
    by_hash_.emplace(keyOf(record->hash()), indexed_);
  }
}

std::unique_ptr<FileRecord> KnownFileList::findBy(uint32_t size, uint32_t modified,
                                                  const std::string& name) const {
  u9_lock_guard hold(lock());
  u9_lock_guard index(index_lock_);
  syncIndexLocked();
  auto it = by_key_.find(keyOf(size, modified, name));
  if (it == by_key_.end()) return nullptr;
  const FileRecord* record = asFile(at(it->second));
  return record ? std::make_unique<FileRecord>(*record) : nullptr;
}

std::unique_ptr<FileRecord> KnownFileList::refresh(const MD4Hash& hash, const std::string& path,
                                                   uint32_t modified, const std::string& name) {
  u9_lock_guard hold(lock());
  u9_lock_guard index(index_lock_);
  syncIndexLocked();
  auto it = by_hash_.find(keyOf(hash));
  if (it == by_hash_.end()) return nullptr;
  const size_t at_index = it->second;
  FileRecord* record = asFile(at(at_index));
  if (!record) return nullptr;
  // Taken before the changes so that rekeyLocked can move the record off its former key; size is
  // not changed here.
  const std::string old_key = keyOf(record->size(), record->modified(), record->name());
  record->setPath(path);
  record->setModified(modified);
  record->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  rekeyLocked(at_index, old_key);
  return std::make_unique<FileRecord>(*record);
}

bool KnownFileList::retag(const FileRecord& record) {
  u9_lock_guard hold(lock());
  u9_lock_guard index(index_lock_);
  syncIndexLocked();
  auto it = by_hash_.find(keyOf(record.hash()));
  if (it == by_hash_.end()) return false;
  FileRecord* known = asFile(at(it->second));
  if (!known) return false;
  const std::string old_key = keyOf(known->size(), known->modified(), known->name());
  // The incoming tags may carry another "Name" or "Size", so the key is rebuilt from the old one.
  known->Meta::copyFrom(record);
  rekeyLocked(it->second, old_key);
  return true;
}

bool KnownFileList::forgetTime(const MD4Hash& hash) {
  u9_lock_guard hold(lock());
  u9_lock_guard index(index_lock_);
  syncIndexLocked();
  auto it = by_hash_.find(keyOf(hash));
  if (it == by_hash_.end()) return false;
  FileRecord* record = asFile(at(it->second));
  if (!record) return false;
  const std::string old_key = keyOf(record->size(), record->modified(), record->name());
  // Time 0 changes the key, so a later findBy with the file's real time no longer matches.
  record->setModified(0);
  rekeyLocked(it->second, old_key);
  return true;
}

// If records 2 and 5 share key K and record 2 leaves it, K passes to 5. If record 3 now takes key
// L held by record 7, L moves to 3, the earlier index.
void KnownFileList::rekeyLocked(size_t at_index, const std::string& old_key) {
  const FileRecord* record = asFile(at(at_index));
  // A key the record left goes to the next record that has it.
  if (auto old = by_key_.find(old_key); old != by_key_.end() && old->second == at_index) {
    by_key_.erase(old);
    for (size_t i = at_index + 1; i < indexed_; ++i) {
      const FileRecord* other = asFile(at(i));
      if (other && keyOf(other->size(), other->modified(), other->name()) == old_key) {
        by_key_.emplace(old_key, i);
        break;
      }
    }
  }
  auto [slot, added] = by_key_.emplace(keyOf(record->size(), record->modified(), record->name()), at_index);
  if (!added && slot->second > at_index) slot->second = at_index;
}

bool KnownFileList::addNew(const FileRecord& record) {
  u9_lock_guard hold(lock());
  {
    u9_lock_guard index(index_lock_);
    syncIndexLocked();
    // The index lock is released before append, but the list lock is held throughout, so no other
    // call can add the same hash between the check and the append; the new item is indexed at the
    // next sync.
    if (by_hash_.count(keyOf(record.hash()))) return false;
  }
  append(std::make_unique<FileRecord>(record));
  return true;
}

ListLoad loadListFile(MetaList& list, const std::string& path) {
  {
    u9_lock_guard hold(list.lock());
    list.clear();
  }
  FileOpen outcome;
  std::unique_ptr<u9_memory_stream> content = read_regular_file(path.c_str(), &outcome);
  if (outcome == FileOpen::absent) return ListLoad::absent;
  if (content && list.fromDisk(*content)) return ListLoad::loaded;
  // Released before the alert; the cleared list makes the next save write the file anew.
  content.reset();
  messageSink().alert("Error loading: %s", path.c_str());
  // A file that held something unreadable is kept; a directory or device is not ours.
  if (outcome == FileOpen::opened) keepDamagedFile(path);
  u9_lock_guard hold(list.lock());
  // Cleared again, since a failed read may have left some items.
  list.clear();
  return ListLoad::damaged;
}
