// HasherWiring: the client core's background hasher. It owns a SharedFileHasher and is its
// HashCatalog over the Client's lists: the known files ("known.met"), the shared files of
// this run, the shared directories ("share.dat"), the string table and the message sink.
// To the core it is the SharedFileHashing part, so that the user's shared directories are
// really hashed and published unless a test plugs in a hasher of its own.
//
// Owned by the Client, created in its start() and stopped in its stop(); once stopped it
// takes no new walk (a walk posted before the EventLoop ended is dropped).
// Threads: hash() on the EventLoop, stop() on the shell's thread; the catalog is called
// by the hasher's worker (and by hash() for the start of a walk).
#pragma once

#include <string>
#include <vector>

#include "core/client_parts.h"
#include "share/hash_catalog.h"
#include "share/shared_file_hasher.h"
#include "u9min/threads/threads.h"

class Client;

class HasherWiring : public HashCatalog, public SharedFileHashing {
 public:
  // REQUIRES: `client` outlives the wiring.
  explicit HasherWiring(Client& client);
  ~HasherWiring() override;  // stops the hasher before the catalog goes
  HasherWiring(const HasherWiring&) = delete;
  HasherWiring& operator=(const HasherWiring&) = delete;

  // The hasher itself, for the download manager's part checks.
  SharedFileHasher& hasher() { return hasher_; }
  // The file being hashed as the user interface shows it ("None." when the walk ended, ""
  // before the first walk).
  std::string hashingFile() const;

  // ---- SharedFileHashing ----
  void hash(std::vector<std::string> directories) override;
  void stop() override;

  // ---- HashCatalog ----
  const char* text(int id) const override;
  void show(const std::string& message) override;
  void warn(const std::string& message) override;
  void log(const std::string& line) override;
  void hashingFile(const std::string& name) override;
  void beginWalk() override;
  std::unique_ptr<FileRecord> knownBy(uint32_t size, uint32_t modified, const std::string& name) override;
  std::unique_ptr<FileRecord> refresh(const MD4Hash& hash, const std::string& path, uint32_t modified,
                                      const std::string& name) override;
  // For now the "Name" (the file's name) and "Size" tags; the media readers add theirs here.
  bool importTags(FileRecord& record, const std::string& path) override;
  bool tagsOutdated(const FileRecord& record) override;
  void retag(const FileRecord& record) override;
  void addKnown(const FileRecord& record) override;
  void addShared(std::unique_ptr<FileRecord> record) override;
  // The incoming directory stays shared whatever happens to it.
  void removeDirectory(const std::string& directory) override;
  void saveLists() override;
  void walkEnded() override;

 private:
  Client& client_;
  u9_mutex control_;  // orders hash() against stop()
  bool stopped_ GUARDED_BY(control_) = false;
  mutable u9_mutex name_lock_;
  std::string hashing_ GUARDED_BY(name_lock_);
  // depends-on: declared last, so that its worker has ended before anything it uses goes.
  SharedFileHasher hasher_;
};
