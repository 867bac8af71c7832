#include "share/shared_file_hasher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "formats/md4_hash.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// String-table ids of the hasher's texts.
enum : int {
  STR_NONE = 26,            // "None."
  STR_LOADING_SHARED = 34,  // "Loading shared files..."
  STR_COULDNT_HASH = 35,    // "Couldn't hash"
  STR_DONE_LOADING = 36,    // "Done loading shared files."
};

constexpr char kSeparator = '/';

}  // namespace

SharedFileHasher::SharedFileHasher(HashCatalog& catalog, uint32_t step_ms, uint64_t pause_after_bytes)
    : catalog_(catalog), step_ms_(step_ms), pause_after_bytes_(pause_after_bytes) {}

SharedFileHasher::~SharedFileHasher() { stop(); }

bool SharedFileHasher::start(std::vector<std::string> directories) {
  {
    u9_lock_guard hold(lock_);
    catalog_.show(text(STR_LOADING_SHARED));
    done_ = false;
    walk_.fetch_add(1);  // cancels the file being hashed for the walk before
    directories_ = std::move(directories);
    walking_ = true;
    directory_index_ = 0;
    listed_ = false;
    listing_.clear();
    entry_index_ = 0;
    catalog_.beginWalk();
    for (const std::string& directory : directories_) catalog_.log("Hash List: " + directory + "\n");
  }
  changed_.notify_all();
  if (!Task::start()) return false;
  setPriority(kPriority);
  return true;
}

void SharedFileHasher::queueCheck(Check check, CheckDone done) {
  if (!check) return;
  {
    u9_lock_guard hold(lock_);
    checks_.push_back(QueuedCheck{std::move(check), std::move(done)});
  }
  changed_.notify_all();
}

bool SharedFileHasher::done() const {
  u9_lock_guard hold(lock_);
  return done_;
}

size_t SharedFileHasher::pendingChecks() const {
  u9_lock_guard hold(lock_);
  return checks_.size();
}

// ---- the worker ----

void SharedFileHasher::run() {
  if (!pause()) return;
  try {
    step();
  } catch (const std::exception&) {  // u9_err, and whatever the file system raised
    catalog_.log("Exception during hash.\n");
  }
}

bool SharedFileHasher::pause() {
  u9_unique_lock hold(lock_);
  // No work: no pass at all until some arrives, rather than waking every step.
  changed_.wait(hold, [&]() REQUIRES(lock_) { return state() != Running || hasWorkLocked(); });
  // Loaded downloads wait in "Hashing..." for their checks: those run back to back. The
  // pause between steps leaves the machine to others while the shared files are walked.
  // The pause comes after each part's worth of bytes read, not after each file: a file
  // recognised from the known files was not read at all, and a small one hardly; so a
  // restart with many shared files, or a first walk of many small ones, is quick.
  if (!checks_.empty() || read_since_pause_ < pause_after_bytes_) return state() == Running;
  read_since_pause_ = 0;
  changed_.wait_for(hold, std::chrono::milliseconds(step_ms_), [&] { return state() != Running; });
  return state() == Running;
}

void SharedFileHasher::wake() {
  {
    // Taking the lock orders the state change before the waiter's next check.
    u9_lock_guard hold(lock_);
  }
  changed_.notify_all();
}

bool SharedFileHasher::hasWorkLocked() const { return !checks_.empty() || walking_; }

void SharedFileHasher::step() {
  if (runOneCheck()) return;
  walkStep();
}

bool SharedFileHasher::runOneCheck() {
  QueuedCheck check;
  {
    u9_lock_guard hold(lock_);
    if (checks_.empty()) return false;
    check = std::move(checks_.front());
    checks_.pop_front();
  }
  // Without the lock: a check reads whole parts, and a new walk must not wait for it.
  const bool ok = check.check();
  if (check.done) check.done(ok);
  return true;
}

void SharedFileHasher::walkStep() {
  std::string directory;
  std::string name;
  uint64_t walk;
  {
    u9_lock_guard hold(lock_);
    if (!nextEntryLocked(directory, name)) return;
    walk = walk_.load();
  }
  importFile(directory, name, walk);
}

bool SharedFileHasher::nextEntryLocked(std::string& directory, std::string& name) {
  while (walking_) {
    if (directory_index_ >= directories_.size()) {
      endWalkLocked();
      return false;
    }
    const std::string& current = directories_[directory_index_];
    if (!listed_) {
      listing_.clear();
      entry_index_ = 0;
      if (!listDirectory(current, listing_)) {
        catalog_.show(std::string(text(STR_COULDNT_HASH)) + ": " + current);
        catalog_.removeDirectory(current);
        ++directory_index_;
        return false;
      }
      listed_ = true;
    }
    if (entry_index_ < listing_.size()) {
      directory = current;
      name = listing_[entry_index_++];
      return true;
    }
    // The listing is used up: on to the next directory.
    ++directory_index_;
    listed_ = false;
    listing_.clear();
  }
  return false;
}

void SharedFileHasher::endWalkLocked() {
  catalog_.hashingFile(text(STR_NONE));
  catalog_.show(text(STR_DONE_LOADING));
  catalog_.saveLists();
  done_ = true;
  catalog_.walkEnded();
  walking_ = false;
  directories_.clear();
  listing_.clear();
}

void SharedFileHasher::importFile(const std::string& directory, const std::string& name, uint64_t walk) {
  // 1. The file's status.
  const std::string path = directory + kSeparator + name;
  // Never through a symbolic link: a name in a shared directory shares only that file.
  FileIdentity status;
  bool regular = false;
  if (!read_identity(path.c_str(), status, &regular)) {
    catalog_.warn("Couldn't get status of " + name + "\n");
    return;
  }
  // Replaced by a link, a directory or a device since the listing: not shared.
  if (!regular) return;
  // Sizes are 32-bit in records and on the wire: such a file cannot be identified.
  if (status.size_bytes > UINT32_MAX) {
    catalog_.show(name + " is not shared: files of 4 GiB or more cannot be hashed.");
    return;
  }
  const uint32_t size = uint32_t(status.size_bytes);
  const uint32_t modified = uint32_t(status.modified_s);

  // 2. Known by name, time and size: shared without being hashed. A record that an older
  // import described may lack tags read now: they are imported again (the import reads the
  // file, so without the lock) and the known record takes them.
  std::unique_ptr<FileRecord> known;
  {
    u9_lock_guard hold(lock_);
    if (!sameWalk(walk)) return;
    known = catalog_.knownBy(size, modified, name);
    if (known && !catalog_.tagsOutdated(*known)) {
      known->setPath(path);
      known->setIdentity(status);
      catalog_.addShared(std::move(known));
      return;
    }
  }
  if (known) {
    const bool imported = catalog_.importTags(*known, path);
    u9_lock_guard hold(lock_);
    if (!sameWalk(walk)) return;
    if (imported) catalog_.retag(*known);
    known->setPath(path);
    known->setIdentity(status);
    catalog_.addShared(std::move(known));
    return;
  }

  // 3. Hashed by parts, stopping between two parts when the task ends or a new walk begins.
  catalog_.hashingFile(name);
  read_since_pause_ += std::max<uint64_t>(size, 1);
  MD4Hash hash;
  PartHashList parts;
  auto carryOn = [&] { return state() == Running && sameWalk(walk); };
  bool hashed = true;
  try {
    hash.hashFileOrRaise(path.c_str(), kPartBlocks, parts, carryOn);
  } catch (const u9_err&) {
    hashed = false;
  }
  if (!carryOn()) return;
  // A file changed while it was read would be remembered with a hash it does not have.
  FileIdentity after;
  bool still_regular = false;
  if (!hashed || !read_identity(path.c_str(), after, &still_regular) || !still_regular || after != status) {
    catalog_.warn("ERROR: Couldn't hash " + name + "\n");
    return;
  }

  // 4. The same content under another path, name or time: that known record is updated.
  {
    u9_lock_guard hold(lock_);
    if (!sameWalk(walk)) return;
    if (std::unique_ptr<FileRecord> known = catalog_.refresh(hash, path, modified, name)) {
      known->setIdentity(status);
      catalog_.addShared(std::move(known));
      return;
    }
  }

  // 5. A new known file. The tag import reads the file, so it runs without the lock; only
  // this worker adds known files, so none with this hash can have appeared meanwhile.
  auto record = std::make_unique<FileRecord>();
  record->setModified(modified);
  record->setHash(hash);
  for (const std::unique_ptr<MD4Hash>& part : parts) record->partHashes().push_back(*part);
  record->setPath(path);
  record->setIdentity(status);
  const bool imported = catalog_.importTags(*record, path) && !record->hash().isZero();
  u9_lock_guard hold(lock_);
  if (!sameWalk(walk)) return;
  if (!imported) {
    catalog_.show("Import failed: " + name);
    return;
  }
  catalog_.addKnown(*record);
  catalog_.addShared(std::move(record));
}

bool SharedFileHasher::listDirectory(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      regular = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}
