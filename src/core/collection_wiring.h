// CollectionWiring: the client's own collection selection. The user opens a collection
// file or starts a new one; the `p` and `col` commands read its entries, add shared files
// to it, publish it into the incoming directory (where it is shared like any file) and
// download its entries through the client's download operation.
//
// Owned by the Client (used unless the shell plugs in a selection of its own).
// Threads: any front end's thread; lock_ guards which collection is selected and
// serialises the changes of its own tags (publish, new).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/client_parts.h"
#include "u9min/threads/threads.h"

class Client;
class Collection;
class FileRecord;

class CollectionWiring : public CollectionSelection {
 public:
  // REQUIRES: `client` outlives the wiring.
  explicit CollectionWiring(Client& client);
  ~CollectionWiring() override;

  // ---- CollectionSelection ----
  bool selected() override EXCLUDES(lock_);
  std::unique_ptr<FileRecord> entry(size_t index) override EXCLUDES(lock_);

  // The selected collection, or null. The pointer keeps it alive after another is selected.
  std::shared_ptr<Collection> current() EXCLUDES(lock_);
  // Loads a collection file and selects it; false (the selection unchanged) when it does
  // not load. A relative path that names no file is looked up in the incoming directory.
  // `opened` receives the path that was read.
  bool open(const std::string& path, std::string* opened = nullptr) EXCLUDES(lock_);
  // Selects a new, empty collection of that name.
  void create(const std::string& name) EXCLUDES(lock_);
  // Publishes the selected collection: saves it into the incoming directory, describes the
  // saved file (size, hash, part hashes, "Name", "Type" "Col"), adds it to the known and
  // shared files and offers it to the server. Returns the path written, or "" when nothing
  // is selected, it has no name, or it could not be written or read back.
  std::string publish() EXCLUDES(lock_);
  // Starts a download of every entry of the selected collection, in order; `started` is
  // called with each entry's name first. The entries go to the EventLoop in batches of
  // kDownloadBatch, one event each, so that a large collection neither floods the queue
  // nor holds the loop in one event for long. Returns the number of entries, 0 when none
  // is selected.
  size_t downloadAll(const std::function<void(const std::string& name)>& started) EXCLUDES(lock_);

  // Entries started by one event of downloadAll.
  static constexpr size_t kDownloadBatch = 100;

 private:
  Client& client_;
  u9_mutex lock_;
  std::shared_ptr<Collection> selected_ GUARDED_BY(lock_);
};
