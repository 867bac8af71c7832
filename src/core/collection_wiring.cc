/*
 * Keeps the one collection the user has selected and acts on it: opens a file or makes a new one,
 * publishes it into the incoming directory and starts downloads of its entries. The selection is a
 * shared pointer under lock_, and readers take a copy of it through current() and then work
 * without the lock. publish() writes the file while holding the lock, then describes the written
 * file and puts it into the known and shared lists and the server offer. downloadAll() hands
 * entries to the client in batches.
 */
#include "core/collection_wiring.h"

#include <sys/stat.h>

#include <vector>

#include "core/client.h"
#include "formats/meta_tag.h"
#include "media/importer.h"
#include "records/file_record.h"
#include "settings/preferences.h"
#include "share/collection.h"
#include "share/known_files.h"
#include "u9min/file/file.h"

namespace {

// Only a regular file counts: a missing path or a directory gives false.
bool isFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

CollectionWiring::CollectionWiring(Client& client) : client_(client) {}

CollectionWiring::~CollectionWiring() = default;

bool CollectionWiring::selected() {
  u9_lock_guard hold(lock_);
  return selected_ != nullptr;
}

std::unique_ptr<FileRecord> CollectionWiring::entry(size_t index) {
  std::shared_ptr<Collection> collection = current();
  return collection ? collection->entry(index) : nullptr;
}

// The returned copy keeps the collection alive even if open() or create() replaces the selection
// meanwhile.
std::shared_ptr<Collection> CollectionWiring::current() {
  u9_lock_guard hold(lock_);
  return selected_;
}

bool CollectionWiring::open(const std::string& path, std::string* opened) {
  std::string chosen = path;
  // Only a relative path that is not a file here is retried under the incoming directory, e.g.
  // "music.col" becomes "<incoming>/music.col" when that exists; otherwise the path is loaded as
  // given.
  if (!path.empty() && path[0] != '/' && !isFile(path)) {
    const std::string incoming = client_.prefs().incomingDir() + '/' + path;
    if (isFile(incoming)) chosen = incoming;
  }
  auto collection = std::make_shared<Collection>();
  if (!collection->load(chosen)) return false;
  if (opened) *opened = chosen;
  // The lock is taken only after a successful load, so a failing load leaves the selection as it
  // was and loading never blocks readers.
  u9_lock_guard hold(lock_);
  selected_ = std::move(collection);
  return true;
}

void CollectionWiring::create(const std::string& name) {
  auto collection = std::make_shared<Collection>();
  collection->setName(name);
  collection->setOrAddSpecialString(SPECIAL_TYPE, Collection::kType);
  u9_lock_guard hold(lock_);
  selected_ = std::move(collection);
}

std::string CollectionWiring::publish() {
  std::string path;
  {
    u9_lock_guard hold(lock_);
    if (!selected_) return "";
    // Saving under the lock keeps create() or open() from swapping the collection while it is
    // written.
    path = selected_->publish(client_.prefs().incomingDir());
  }
  if (path.empty()) return "";
  // The saved file as a shared file: described without running the importers, then named
  // and typed so that searches by name and by the type "Col" find it.
  FileRecord record;
  // A record whose hash is still zero is not shared.
  if (!importCollectionFile(record, path) || record.hash().isZero()) return "";
  // With no slash, npos + 1 wraps to 0 and the whole path becomes the name.
  const size_t slash = path.find_last_of('/');
  record.setOrAddSpecialString(SPECIAL_NAME, path.substr(slash + 1).c_str());
  record.setOrAddSpecialString(SPECIAL_TYPE, Collection::kType);
  FileIdentity identity;
  if (read_identity(path.c_str(), identity)) {
    record.setModified(uint32_t(identity.modified_s));
    record.setIdentity(identity);
  }
  client_.knownFiles().addNew(record);
  {
    FileRecordList& shared = client_.sharedFiles();
    u9_lock_guard hold(shared.lock());
    // A collection published again under its name replaces its older self.
    std::vector<const Meta*> stale;
    for (const auto& item : shared.items()) {
      const auto& file = static_cast<const FileRecord&>(*item);
      if (file.path() == path || file.hash() == record.hash()) stale.push_back(item.get());
    }
    for (const Meta* old : stale) shared.remove(old);
    auto copy = std::make_unique<FileRecord>(record);
    shared.append(std::move(copy));
  }
  client_.publishOne(std::make_unique<FileRecord>(record));
  return path;
}

size_t CollectionWiring::downloadAll(const std::function<void(const std::string& name)>& started) {
  std::shared_ptr<Collection> collection = current();
  if (!collection) return 0;
  size_t count = 0;
  std::vector<FileRecord> batch;
  batch.reserve(kDownloadBatch);
  collection->downloadAll([&](std::unique_ptr<FileRecord> entry) {
    ++count;
    if (started) started(entry->name());
    batch.push_back(*entry);
    if (batch.size() == kDownloadBatch) {
      client_.download(std::move(batch));
      // A moved-from vector is in an unspecified state, so it is cleared and given capacity again
      // before the next entries. With 250 entries, two events of 100 go here and the last 50 go
      // below.
      batch.clear();
      batch.reserve(kDownloadBatch);
    }
  });
  client_.download(std::move(batch));
  return count;
}
