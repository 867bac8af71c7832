/*
 * Connects the SharedFileHasher to the Client: as the hasher's catalog it passes each call of the
 * worker on to the known files, the shared files of this run, the share list, the preferences, the
 * string table and the message sink. A walk starts through hash(), which takes control_ so that it
 * cannot start one once stop() has set stopped_. The name of the file being hashed has its own
 * lock; the worker writes it and the user interface reads it.
 */
#include "core/hasher_wiring.h"

#include <sys/stat.h>

#include "core/client.h"
#include "media/importer.h"
#include "formats/meta_tag.h"
#include "server/server_link.h"
#include "settings/message_sink.h"
#include "settings/paths.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "u9min/threads/error.h"

HasherWiring::HasherWiring(Client& client) : client_(client), hasher_(*this) {}

HasherWiring::~HasherWiring() { hasher_.stop(); }

std::string HasherWiring::hashingFile() const {
  u9_lock_guard hold(name_lock_);
  return hashing_;
}

void HasherWiring::hash(std::vector<std::string> directories) {
  u9_lock_guard hold(control_);
  if (stopped_) return;
  // A false from start() is only reported through the alert; nothing retries the walk.
  if (!hasher_.start(std::move(directories))) messageSink().alert("Couldn't start the hasher's worker thread.");
}

void HasherWiring::stop() {
  {
    u9_lock_guard hold(control_);
    // Any hash() that takes the lock after this returns at once, so no walk starts after stop();
    // the hasher itself is stopped outside the lock.
    stopped_ = true;
  }
  hasher_.stop();
}

const char* HasherWiring::text(int id) const { return theStringTable().get(id); }

void HasherWiring::show(const std::string& message) { messageSink().print("%s", message.c_str()); }

void HasherWiring::warn(const std::string& message) { U9_WARNING("%s", message.c_str()); }

void HasherWiring::log(const std::string& line) { log_printf("%s", line.c_str()); }

void HasherWiring::hashingFile(const std::string& name) {
  u9_lock_guard hold(name_lock_);
  hashing_ = name;
}

void HasherWiring::beginWalk() {
  // Under the hasher's lock, so that the end of a walk being replaced cannot open
  // publishing after this.
  client_.serverLink().setHasherDone(false);
  FileRecordList& shared = client_.sharedFiles();
  u9_lock_guard hold(shared.lock());
  shared.clear();
}

std::unique_ptr<FileRecord> HasherWiring::knownBy(uint32_t size, uint32_t modified, const std::string& name) {
  return client_.knownFiles().findBy(size, modified, name);
}

std::unique_ptr<FileRecord> HasherWiring::refresh(const MD4Hash& hash, const std::string& path, uint32_t modified,
                                                  const std::string& name) {
  return client_.knownFiles().refresh(hash, path, modified, name);
}

bool HasherWiring::importTags(FileRecord& record, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // For "/music/a.mp3" the name is "a.mp3"; a path that ends in '/' gives an empty name, and the
  // record gets no tags.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  return importFile(record, path, name);
}

bool HasherWiring::tagsOutdated(const FileRecord& record) { return tagsMayBeOutdated(record); }

void HasherWiring::retag(const FileRecord& record) { client_.knownFiles().retag(record); }

void HasherWiring::addKnown(const FileRecord& record) { client_.knownFiles().addNew(record); }

void HasherWiring::addShared(std::unique_ptr<FileRecord> record) {
  FileRecordList& shared = client_.sharedFiles();
  u9_lock_guard hold(shared.lock());
  // The lookup and the append happen under one hold of the lock, so a file whose hash is found in
  // two directories is shared once, under the record added first.
  if (shared.findByHashLocked(record->hash())) return;
  shared.append(std::move(record));
}

void HasherWiring::removeDirectory(const std::string& directory) {
  if (directory == client_.prefs().incomingDir()) return;
  client_.shareList().remove(directory);
}

void HasherWiring::saveLists() {
  const Paths paths = client_.prefs().paths();
  // The share list is saved even when saving the known files fails; each failure gets its own
  // alert naming its file.
  if (!client_.knownFiles().save(paths.known().c_str())) messageSink().alert("Error saving: %s", paths.known().c_str());
  if (!client_.shareList().save(paths.share())) messageSink().alert("Error saving: %s", paths.share().c_str());
}

void HasherWiring::walkEnded() { client_.sharedFilesHashed(); }
