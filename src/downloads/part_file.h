// PartFile: one unfinished download on disk. A data file "%u.part" in the temporary
// directory holds the bytes received so far at their final offsets; the record file beside
// it ("%u.part.met") holds the file's description, its gaps, the bytes transferred, the
// priority and whether it is paused. Every part is checked against its MD4 part hash once
// it is complete; with no gap left the whole file is checked against the file hash and
// moved into the incoming directory under its own name as storedFileName makes it.
//
// Record file (little-endian):
//   0xE0 | date (u32) | file hash (16) | part-hash count k (u16) | k part hashes (16 each) |
//   tag list: the file's tags, then "tempFileName" (18), "part trans" (8), "state" (20),
//   "Priority" (19), then for each gap i the integer tags "\x09<i>" (start) and "\x0A<i>"
//   (end), i in decimal. The gaps are written by start; a list too long for the reader's
//   ceilings on tags and their bytes (Meta's disk ceilings) is written coarsened (the
//   narrowest received stretches between gaps counted missing), so every record written
//   loads again.
//
// Durability: the record is saved whole (a temporary file renamed over it, the directory
// flushed) when the download is created, each time a part is checked, and whenever the
// owner asks; before each save the data file is flushed, and a failed flush fails the save,
// so a record never claims bytes the disk does not hold. A process killed at any moment
// restarts with every download and loses at most the bytes received since the last save.
// At completion the record goes only after the data file has been moved away (or, for a
// corrupted file, removed or kept aside).
//
// Hashing: each part is hashed as its bytes come in, from its start up to its first gap,
// on the thread that runs checkParts (the download worker or the background hasher), so a
// completed part costs the hashing of its last bytes only, and a whole file whose parts
// are all hashed is checked without reading it again. Bytes are written only where they
// are missing, so a hashed byte never changes.
//
// Ownership and threads: shared by reference count (std::shared_ptr) between its download,
// the sources writing into it and uploads reading from it. write() and received() run on
// the socket-pool thread and never hash or flush; checkParts and saveRecord run on the
// download worker (checkParts of a loaded file on the hasher), complete on the download
// manager's completion thread, which the worker leaves the file to until it ends. No flush
// and no hashing happens while lock_ is held, so the socket-pool thread never waits for
// either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloads/file_moves.h"
#include "downloads/gap_list.h"
#include "downloads/part_file_owner.h"
#include "downloads/part_io.h"
#include "downloads/part_record.h"
#include "formats/md4.h"
#include "u9min/threads/threads.h"

class u9_file;

// Sizes and offsets are 32-bit in records and on the wire.
constexpr uint64_t kMaxFileSize = UINT32_MAX;
inline bool fileSizeAllowed(uint64_t size_bytes) { return size_bytes <= kMaxFileSize; }

// Parts of a file of `size_bytes`: size / part size + 1 (an exact multiple counts one more,
// empty, part).
inline uint32_t partCount(uint32_t size_bytes) { return size_bytes / kPartSize + 1; }

enum class PartState : int { inProgress = 0, complete = 1, failed = 2 };
enum class PartLoad : int { failed = 0, running = 1, paused = 2 };
enum class PartWrite : int {
  written = 0,
  complete = 1,    // the file is complete: nothing more is taken
  failed = 2,      // the file failed its check: nothing more is taken
  notNeeded = 3,   // no byte of the range is missing (or it lies outside the file)
  writeError = 4,  // the bytes did not reach the disk; the range stays missing
};

// What completion needs from the settings.
struct CompletionSettings {
  std::string incoming_dir;
  bool save_corrupted = false;  // keep a corrupted file in the temporary directory
  RenameFunction rename = renameNoReplace;
  UnlinkFunction unlink = unlinkPath;  // removes the source of a move across file systems
};

// One record file found in the temporary directory.
struct FoundRecord {
  std::unique_ptr<PartRecord> record;
  std::string file_name;  // the record file's own name, "7.part.met"
};

class PartFile {
 public:
  PartFile(std::weak_ptr<PartFileOwner> owner, std::string temp_dir, PartIo& io = PartIo::standard());
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // A new download of `record` (which needs an integer "Size" tag): takes a new temporary
  // name, creates the data file, puts one gap over the whole file and saves the record.
  // False when the data file or the record cannot be made (nothing is left behind); the
  // caller then shows STR_CANT_CREATE_TEMP.
  bool create(const PartRecord& record);
  // A download from its record file (as loadAll found it): takes the gap pairs and the
  // download's own tags out of the record, then opens the data file. "%s not found." or
  // "%s Couldn't be opened." (the data file's path) goes to the owner when the data file
  // is missing or cannot be opened, and the result is then failed.
  PartLoad loadRecord(PartRecord record, const std::string& record_file_name = "");
  // Every record file of `temp_dir` whose first byte is 0xE0 and whose record reads whole.
  // Left-over temporaries of interrupted saves are removed. A "%u.part.met" record that
  // cannot be read is renamed to its name + ".damaged" (its data file stays) and "Error
  // loading: <path>" is alerted. When the directory cannot be listed, "%s: %s"
  // (STR_CANT_LOAD_PARTIALS, the directory) is shown.
  static std::vector<FoundRecord> loadAll(const std::string& temp_dir, DownloadMessages& messages);

  // Writes bytes [start, end) at their offset when some of them are still missing.
  // The caller then calls received() for the range.
  PartWrite write(uint32_t start, uint32_t end, const void* bytes);
  // The range was written: it is no longer missing and counts as transferred.
  void received(uint32_t start, uint32_t end);
  // Checks every complete, unverified part against its part hash (not for one-part files);
  // a part that fails becomes missing again. False when the data file could not be read.
  bool checkParts();
  // With no gap left: checks the whole file and moves it into the incoming directory.
  // True when complete; false when a gap is left, the move failed (the download stays, as
  // does its record, and a later call tries the move again), the file is wrong but its
  // part hashes can still tell which part (awaitingPartHashes), or the file is corrupted
  // or could not be hashed (state failed).
  bool complete(const CompletionSettings& settings);
  // Saves the record file whole. False (with "ERROR: partial info not saved: %s" in the
  // log) when it cannot be written; a finished file saves nothing and gives true.
  bool saveRecord();
  // Saves the record when something that it holds (the part hashes) changed since the last
  // save; for the worker, so that the thread that took the change does not flush.
  bool saveIfChanged();

  // A file of several parts whose part hashes are not known yet (they come with a peer's
  // hash set; until then no part can be checked).
  bool needsPartHashes() const;
  // Takes the part hashes of a checked hash set while they are still needed; the next
  // saveIfChanged saves them. False when they were known already or the count is not the
  // file's.
  bool takePartHashes(const std::vector<MD4Hash>& hashes);
  // The download is cancelled: the data file and the record are removed and never saved
  // again.
  void discard();
  // complete() found the whole file's hash wrong.
  bool corrupted() const;
  // complete() found the whole file's hash wrong in a file of several parts whose part
  // hashes are not known: the file stays (as does its record) and waits for a hash set,
  // whose part checks then tell which parts to fetch again. Ends with takePartHashes.
  bool awaitingPartHashes() const;

  // Read access for uploads: bytes [start, end) of a verified or received range. False on
  // a short read, and from the moment completion begins (the finished file serves then);
  // the data file is never created by a read.
  bool read(uint32_t start, uint32_t end, void* out);

  void setPriority(uint32_t priority);
  uint32_t priority() const;
  void setPaused(bool paused);
  bool paused() const;

  PartState state() const;
  GapList& gaps() { return gaps_; }
  uint32_t fileSize() const;
  uint32_t parts() const;
  bool singlePart() const;
  uint32_t transferred() const;
  uint32_t sizeOnDisk() const;
  bool partVerified(uint32_t part) const;
  std::string tempName() const;
  std::string path() const;        // the data file's path
  std::string recordPath() const;  // path() + ".met"
  std::string completedPath() const;  // where complete() put the file, "" before
  PartRecord record() const;          // a copy of the file's description

 private:
  struct PartCheck {
    uint32_t part;
    uint32_t start;
    uint32_t end;
    uint32_t hashed_end;  // received from start up to here
    bool hash_known;
    MD4Hash expected;
  };
  // The running digest of one part, from its start.
  struct PartDigest {
    MD4Context context;
    uint32_t hashed_to = 0;  // absolute offset: [part start, hashed_to) is in the context
    bool done = false;
    MD4Hash digest;  // when done
  };

  void setSizes(uint32_t file_size) REQUIRES(lock_);
  bool openDataLocked() REQUIRES(lock_);
  bool everyPartVerifiedLocked() const REQUIRES(lock_);
  void partFailed(uint32_t start, uint32_t end) EXCLUDES(lock_);
  std::vector<PartCheck> partsToCheck() const;
  // Brings part.part's digest up to part.hashed_end. False when the data could not be read.
  bool advanceDigest(const PartCheck& part, int fd) REQUIRES(check_lock_);
  // The whole file's hash from the parts' digests, when every part is hashed.
  bool digestsGiveFileHash(MD4Hash& out) REQUIRES(check_lock_);
  // The record as it is to be saved, and the data file to flush before it is.
  PartRecord snapshotRecord(std::shared_ptr<u9_file>& data) const REQUIRES(save_lock_);
  void show(const std::string& message) const;
  std::string fileName() const;

  const std::weak_ptr<PartFileOwner> owner_;
  const std::string temp_dir_;
  PartIo& io_;

  // Lock order: check_lock_, then save_lock_, then lock_, then the gap list's own lock.
  // No lock but check_lock_ is held while the owner is called, so the owner's callbacks
  // must not call checkParts.
  u9_mutex check_lock_;        // one part check at a time
  mutable u9_mutex save_lock_;  // one record save (or its deletion) at a time
  mutable u9_mutex lock_;

  GapList gaps_;  // has its own lock

  // Set by create/loadRecord before the file is shared; guarded by lock_ afterwards too.
  PartRecord record_ GUARDED_BY(lock_);
  std::string temp_name_ GUARDED_BY(lock_);
  std::string path_ GUARDED_BY(lock_);
  uint32_t file_size_ GUARDED_BY(lock_) = 0;
  uint32_t parts_ GUARDED_BY(lock_) = 0;
  bool single_part_ GUARDED_BY(lock_) = true;

  // The open data file, or null; a flush or a read holds a reference outside lock_.
  std::shared_ptr<u9_file> file_ GUARDED_BY(lock_);
  std::vector<PartDigest> digests_ GUARDED_BY(check_lock_);  // one per part
  bool completing_ GUARDED_BY(lock_) = false;  // complete() runs: no reads for uploads
  std::atomic<bool> changed_{false};  // the record holds something not saved yet
  std::vector<bool> verified_ GUARDED_BY(lock_);  // one per part
  uint32_t size_on_disk_ GUARDED_BY(lock_) = 0;
  uint32_t transferred_ GUARDED_BY(lock_) = 0;
  uint32_t priority_ GUARDED_BY(lock_) = 1;
  bool paused_ GUARDED_BY(lock_) = false;
  PartState state_ GUARDED_BY(lock_) = PartState::inProgress;
  bool whole_file_checked_ GUARDED_BY(lock_) = false;  // the file hash matched
  bool corrupted_ GUARDED_BY(lock_) = false;           // the file hash did not match
  bool awaiting_part_hashes_ GUARDED_BY(lock_) = false;  // see awaitingPartHashes
  bool record_gone_ GUARDED_BY(save_lock_) = false;  // never save again
  std::string completed_path_ GUARDED_BY(lock_);
};
