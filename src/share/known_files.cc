#include "share/known_files.h"

#include <cstring>

#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "settings/message_sink.h"
#include "formats/meta_tag.h"

namespace {

FileRecord* asFile(Meta* item) { return dynamic_cast<FileRecord*>(item); }

}  // namespace

std::unique_ptr<FileRecord> KnownFileList::findBy(uint32_t size, uint32_t modified,
                                                  const std::string& name) const {
  u9_lock_guard hold(lock());
  for (const std::unique_ptr<Meta>& item : items()) {
    FileRecord* record = asFile(item.get());
    if (record && record->modified() == modified && record->size() == size && record->name() == name) {
      return std::make_unique<FileRecord>(*record);
    }
  }
  return nullptr;
}

std::unique_ptr<FileRecord> KnownFileList::refresh(const MD4Hash& hash, const std::string& path,
                                                   uint32_t modified, const std::string& name) {
  u9_lock_guard hold(lock());
  for (const std::unique_ptr<Meta>& item : items()) {
    FileRecord* record = asFile(item.get());
    if (record && record->hash() == hash) {
      record->setPath(path);
      record->setModified(modified);
      record->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
      return std::make_unique<FileRecord>(*record);
    }
  }
  return nullptr;
}

bool KnownFileList::addNew(const FileRecord& record) {
  u9_lock_guard hold(lock());
  for (const std::unique_ptr<Meta>& item : items()) {
    FileRecord* known = asFile(item.get());
    if (known && known->hash() == record.hash()) return false;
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
  content.reset();
  messageSink().alert("Error loading: %s", path.c_str());
  // A file that held something unreadable is kept; a directory or device is not ours.
  if (outcome == FileOpen::opened) keepDamagedFile(path);
  u9_lock_guard hold(list.lock());
  list.clear();
  return ListLoad::damaged;
}
