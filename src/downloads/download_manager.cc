/*
 * Keeps a list of shared downloads under lock_ and hands each event or peer message to the
 * download it names by hash. The list is filled from new file records and from partial files found
 * at start-up. Most walks copy the list under lock_ and then call the downloads without it; the
 * worker's pass instead ticks them while holding it. A pass hands out the start token, ticks and
 * runs the downloads by priority, sums their speeds into the current download rate, and on its
 * countdowns checks disk space and saves records. Finished downloads go to a separate completion
 * thread, or run on the calling thread while that thread is not running.
 */
#include "downloads/download_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "net/connection.h"
#include "records/file_record.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "settings/string_table.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// String-table ids for the messages this file prints.
enum : int {
  STR_ALREADY_DOWNLOADING = 15,
  STR_DOWNLOADING = 16,
  STR_ALREADY_HAVE = 17,
};

// Texts and messages for the partial files found at start-up, before their download exists.
class LoadMessages : public DownloadMessages {
 public:
  // Partial files are read before any download or context exists, so texts come from the global
  // string table and messages go to the global sink.
  const char* text(int id) const override { return theStringTable().get(id); }
  void show(const std::string& message) override { messageSink().print("%s", message.c_str()); }
  void alert(const std::string& message) override { messageSink().alert("%s", message.c_str()); }
};

}  // namespace

bool startTokenFor(float limit_kbps, float peak_kbps, float line_kbps, float current_kbps, int32_t transferring,
                   int32_t age_ms) {
  if (age_ms < DownloadManager::kTokenAgeMs) return false;
  // A limit of 0 means no limit.
  const float ceiling = limit_kbps != 0 ? limit_kbps : std::max(peak_kbps, line_kbps);
  const float headroom = ceiling - current_kbps;
  const float step = std::max(ceiling / 10.0f, 0.5f);
  return transferring < 2 || headroom > step;
}

DownloadManager::DownloadManager(DownloadNetwork& net, Preferences& prefs)
    : net_(net), prefs_(prefs), context_(net, prefs) {
  // Lets a download cut the worker's sleep short.
  context_.wake = [this] { wake(); };
  context_.complete = [this](std::shared_ptr<Download> download) {
    // add() refuses while the completion thread is not running, for example when a test drives
    // pass(), so the completion then runs on the calling thread.
    if (!completions_.add(download)) download->runCompletion();
  };
}

// The worker stops first, then the completion in progress finishes while the context still exists,
// and only then are the downloads detached.
DownloadManager::~DownloadManager() {
  stop();
  completions_.stop();
  detachAll();
}

// If the completion thread fails to start, the worker is not started.
bool DownloadManager::start() { return completions_.start() && Task::start(); }

void DownloadManager::detachAll() {
  for (const auto& download : downloads()) download->detach();
}

void DownloadManager::setFreeSpaceProbe(std::function<uint64_t()> probe) {
  u9_lock_guard hold(lock_);
  free_space_probe_ = std::move(probe);
}

uint64_t DownloadManager::freeSpace() {
  // The probe is copied under lock_ and called outside it, so a slow probe does not hold up the
  // list.
  std::function<uint64_t()> probe;
  {
    u9_lock_guard hold(lock_);
    probe = free_space_probe_;
  }
  if (probe) return probe();
  return std::min(free_disk_space(prefs_.tempDir().c_str()), free_disk_space(prefs_.incomingDir().c_str()));
}

// ---------------------------------------------------------------- events

void DownloadManager::startDownload(const FileRecord& record) { startDownloads(std::span<const FileRecord>(&record, 1)); }

void DownloadManager::startDownloads(std::span<const FileRecord> records) {
  auto& sink = messageSink();
  auto& strings = theStringTable();
  // Every hash on the list, read once for the batch and kept up to date by it, so that a
  // large batch does not walk the list once per file. Only the event handlers add to the
  // list, and they run one at a time.
  auto before = [](const MD4Hash& a, const MD4Hash& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0; };
  // Hashes are ordered by their raw bytes; only the order matters, not its meaning.
  std::set<MD4Hash, decltype(before)> listed(before);
  {
    u9_lock_guard hold(lock_);
    for (const auto& d : downloads_) listed.insert(d->hash());
  }
  // A listed file is still being downloaded unless its download has finished.
  auto downloading = [this](const MD4Hash& hash) {
    u9_lock_guard hold(lock_);
    return std::any_of(downloads_.begin(), downloads_.end(), [&hash](const std::shared_ptr<Download>& d) {
      // A finished download with the same hash does not block a new one. The live list is tested,
      // not the snapshot.
      return d->hash() == hash && d->status() != DownloadStatus::done;
    });
  };
  bool added = false;
  for (const FileRecord& record : records) {
    const std::string name = record.name();
    // The set also holds hashes added earlier in this batch, so a repeated record is checked
    // against the download just listed.
    const bool was_listed = listed.count(record.hash()) != 0;
    if (was_listed && downloading(record.hash())) {
      sink.print("%s %s.", strings.get(STR_ALREADY_DOWNLOADING), name.c_str());
      continue;
    }
    if (net_.isShared(record.hash())) {
      sink.print("%s %s.", strings.get(STR_ALREADY_HAVE), name.c_str());
      continue;
    }
    // A size that is not allowed, a zero size or a zero hash is refused with the temp-file message
    // before anything is created.
    if (!fileSizeAllowed(record.size()) || record.size() == 0 || record.hash().isZero()) {
      sink.print("%s: %s", strings.get(STR_CANT_CREATE_TEMP), name.c_str());
      continue;
    }
    sink.print("%s: %s", strings.get(STR_DOWNLOADING), name.c_str());
    auto download = std::make_shared<Download>(context_, prefs_.tempDir());
    // The temporary file is created before the download is listed; on failure nothing is listed.
    if (!download->create(record)) {
      sink.print("%s", strings.get(STR_CANT_CREATE_TEMP));
      continue;
    }
    {
      u9_lock_guard hold(lock_);
      // A finished download of the same file leaves the list for the new one.
      if (was_listed) {
        // Every entry with this hash is dropped. downloading() found none of them unfinished, so
        // they are finished ones.
        std::erase_if(downloads_, [&record](const std::shared_ptr<Download>& d) { return d->hash() == record.hash(); });
      }
      downloads_.push_back(download);
    }
    listed.insert(record.hash());
    added = true;
  }
  // Nothing is announced, checked or woken when every record was refused.
  if (!added) return;
  net_.downloadsChanged();
  // Runs before the wake, so a new download that does not fit is stopped before its first pass.
  diskCheck();
  wake();
}

// Always returns true.
bool DownloadManager::loadPartials() {
  LoadMessages messages;
  const std::string temp = prefs_.tempDir();
  std::vector<FoundRecord> found = PartFile::loadAll(temp, messages);
  for (FoundRecord& record : found) {
    const MD4Hash hash = record.record->hash();
    // A second partial file with a hash already listed is skipped with a message.
    if (find(hash)) {
      messageSink().print("%s %s.", theStringTable().get(STR_ALREADY_DOWNLOADING), record.record->name().c_str());
      continue;
    }
    auto download = std::make_shared<Download>(context_, temp);
    const PartLoad loaded = download->load(record);
    {
      u9_lock_guard hold(lock_);
      downloads_.push_back(download);
    }
    // A failed load stays listed but gets no part check.
    if (loaded == PartLoad::failed) continue;
    // The queued check holds only a weak reference, so a download removed meanwhile is not kept
    // alive and its result is dropped.
    std::weak_ptr<Download> weak = download;
    net_.queuePartCheck(download->file(), [weak](bool ok) {
      if (auto d = weak.lock()) d->hashingFinished(ok);
    });
  }
  net_.downloadsChanged();
  return true;
}

void DownloadManager::removeDownload(const std::shared_ptr<Download>& download) {
  if (!download) return;
  {
    u9_lock_guard hold(lock_);
    std::erase(downloads_, download);
  }
  net_.downloadsChanged();
  // The disk check is posted, not run on this thread.
  net_.postDiskCheck();
}

void DownloadManager::pause(const std::shared_ptr<Download>& download) {
  if (download) download->pause();
}

void DownloadManager::resume(const std::shared_ptr<Download>& download) {
  if (download) download->resume();
}

void DownloadManager::cancel(const std::shared_ptr<Download>& download) {
  if (download) download->cancel();
}

// Free space is granted greedily by priority. Example: with 100 MB free, A (priority 2) needs 60
// MB and B needs 50 MB. A takes 60, and 60 + 50 > 100, so B is stopped. The running total adds
// accountedBytes, not remainingBytes. Every download first gets a chance to retry its completion,
// even one that needs nothing.
void DownloadManager::diskCheck() {
  const uint64_t free = freeSpace();
  uint64_t total = 0;
  for (const auto& download : byPriority()) {
    download->retryCompletion();
    const uint64_t needed = download->remainingBytes();
    if (needed == 0) continue;
    if (total + needed > free) {
      download->stopForDiskSpace();
    } else {
      // Room again (space freed, or the failed write was a passing shortage): resume.
      download->diskSpaceAvailable();
      total += download->accountedBytes();
    }
  }
}

bool DownloadManager::offerConnection(const std::shared_ptr<Connection>& connection, const ClientRecord& peer) {
  // The highest-priority download that accepts the connection keeps it.
  for (const auto& download : byPriority()) {
    if (download->offerConnection(connection, peer)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- peer traffic

void DownloadManager::peerIdentified(const std::shared_ptr<Connection>& connection, const ClientRecord& peer) {
  for (const auto& download : downloads()) download->peerIdentified(connection, peer);
}

DownloadManager::Taken DownloadManager::peerMessage(const std::shared_ptr<Connection>& connection,
                                                    const std::function<ClientRecord()>& peer, uint8_t opcode,
                                                    u9_memory_stream& body) {
  // A body that does not parse is malformed. A message for a file that is not listed is still
  // handled. Other opcodes are notMine.
  switch (opcode) {
    case OP_FILE_STATUS: {
      FileStatus status;
      if (!readFileStatus(body, status)) return Taken::malformed;
      if (auto d = find(status.file)) d->fileStatus(connection, status);
      return Taken::handled;
    }
    case OP_NO_SUCH_FILE: {
      MD4Hash file;
      if (!readFileHash(body, file)) return Taken::malformed;
      if (auto d = find(file)) d->noSuchFile(connection);
      return Taken::handled;
    }
    case OP_FILE_NAME: {
      FileName name;
      if (!readFileName(body, name)) return Taken::malformed;
      if (auto d = find(name.file)) d->fileName(connection, name.name);
      return Taken::handled;
    }
    case OP_HASH_SET: {
      HashSet set;
      if (!readHashSet(body, set)) return Taken::malformed;
      if (auto d = find(set.file)) {
        d->hashSet(connection, set);
      } else {
        // A hash set for a file no download has is told to every download.
        for (const auto& download : downloads()) download->foreignHashSet(connection);
      }
      return Taken::handled;
    }
    case OP_SENDING_PART: {
      SendingPart part;
      if (!readSendingPart(body, part)) {
        log_printf("Crazy packet\n");
        return Taken::malformed;
      }
      if (auto d = find(part.file)) {
        d->sendingPart(connection, part);
        // Recorded so that receivePassDone reaches this download for this connection.
        noteData(*connection, d);
      }
      return Taken::handled;
    }
    case OP_UPLOAD_ACCEPTED: {
      // The only place the peer record is built.
      const ClientRecord record = peer();
      for (const auto& d : byPriority()) {
        // The first download by priority that takes the grant ends the walk.
        if (d->uploadAccepted(connection, record)) break;
      }
      return Taken::handled;
    }
    case OP_SLOT_RELEASED:
      for (const auto& d : byPriority()) {
        if (d->slotReleased(connection)) break;
      }
      return Taken::handled;
    default:
      return Taken::notMine;
  }
}

// Each (connection, download) pair is kept once, found by a linear scan.
void DownloadManager::noteData(const Connection& connection, const std::shared_ptr<Download>& download) {
  u9_lock_guard hold(due_lock_);
  for (const auto& [on, d] : data_since_pass_) {
    if (on == &connection && d == download) return;
  }
  data_since_pass_.emplace_back(&connection, download);
}

std::vector<std::shared_ptr<Download>> DownloadManager::takeDataSincePass(const Connection& connection) {
  std::vector<std::shared_ptr<Download>> mine;
  u9_lock_guard hold(due_lock_);
  // Removes every entry for the connection and returns its downloads, moved out before the entries
  // are erased.
  std::erase_if(data_since_pass_, [&](auto& entry) {
    if (entry.first != &connection) return false;
    mine.push_back(std::move(entry.second));
    return true;
  });
  return mine;
}

void DownloadManager::receivePassDone(const Connection& connection) {
  // Only a download that took data on this connection in the pass can have a request due:
  // the others are not looked at (a pass of an upload-only connection costs nothing here).
  for (const auto& download : takeDataSincePass(connection)) download->receivePassDone(connection);
}

void DownloadManager::connectionClosed(const Connection& connection, bool error) {
  // The pass entries of a closed connection are dropped, so none stays to match a later connection
  // by address.
  takeDataSincePass(connection);
  for (const auto& download : downloads()) download->connectionClosed(connection, error);
}

void DownloadManager::callbackFailed(const ClientRecord& peer) {
  for (const auto& download : downloads()) download->callbackFailed(peer);
}

void DownloadManager::serverLoggedIn(const SourceServer& server) {
  for (const auto& download : downloads()) download->serverLoggedIn(server);
  wake();
}

void DownloadManager::foundSources(const MD4Hash& file, const std::vector<ClientRecord>& sources) {
  if (auto download = find(file)) {
    download->addSources(sources);
    wake();
  }
}

// ---------------------------------------------------------------- the list

std::shared_ptr<Download> DownloadManager::find(const MD4Hash& hash) {
  u9_lock_guard hold(lock_);
  for (const auto& d : downloads_) {
    if (d->hash() == hash) return d;
  }
  return nullptr;
}

// A copy, so callers can walk it and call downloads without lock_.
std::vector<std::shared_ptr<Download>> DownloadManager::downloads() {
  u9_lock_guard hold(lock_);
  return downloads_;
}

size_t DownloadManager::count() {
  u9_lock_guard hold(lock_);
  return downloads_.size();
}

size_t DownloadManager::pendingCount() {
  size_t pending = 0;
  for (const auto& d : downloads()) {
    const DownloadStatus status = d->status();
    // Counts downloads that are neither done nor corrupted.
    pending += status != DownloadStatus::done && status != DownloadStatus::corrupted;
  }
  return pending;
}

std::vector<std::shared_ptr<Download>> DownloadManager::byPriority() {
  std::vector<std::shared_ptr<Download>> out = downloads();
  // A stable sort keeps list order within each priority.
  std::stable_sort(out.begin(), out.end(), [](const std::shared_ptr<Download>& a, const std::shared_ptr<Download>& b) {
    return a->priority() > b->priority();
  });
  return out;
}

void DownloadManager::saveAll() {
  for (const auto& download : downloads()) download->saveRecord();
}

void DownloadManager::shutdown() {
  // Same order as the destructor, with the records saved before the downloads are detached.
  stop();
  // A completion in progress ends (its outcome told) while the context is still there.
  completions_.stop();
  saveAll();
  detachAll();
}

// ---------------------------------------------------------------- worker

void DownloadManager::pass(uint32_t elapsed_ms) {
  // Capped at half of INT32_MAX so that adding a pass's time cannot overflow.
  context_.token_age_ms = std::min(context_.token_age_ms + int32_t(elapsed_ms), INT32_MAX / 2);
  context_.token = startTokenFor(prefs_.downloadLimitKbps.load(), prefs_.peakDown.kbps(), prefs_.lineDownKbps.load(),
                                 prefs_.currentDownKbps.load(), context_.transferring.load(), context_.token_age_ms);
  std::vector<std::shared_ptr<Download>> order = byPriority();
  {
    // Ticks under the list's lock, so that the list does not change under a pass.
    u9_lock_guard hold(lock_);
    // Holding lock_ while ticking follows the lock order: lock_, then each download's lock.
    for (const auto& download : order) download->tick(elapsed_ms);
  }
  float total = 0;
  for (const auto& download : order) {
    // Pending work runs outside lock_, in the same priority order.
    download->runPending();
    total += download->speed();
  }
  prefs_.currentDownKbps.store(total);

  // Each countdown restarts at its full period once it reaches zero or less.
  disk_countdown_ms_ -= int32_t(elapsed_ms);
  if (disk_countdown_ms_ <= 0) {
    disk_countdown_ms_ = kDiskCheckMs;
    diskCheck();
  }
  save_countdown_ms_ -= int32_t(elapsed_ms);
  if (save_countdown_ms_ <= 0) {
    log_printf("Saving downloads.\n");
    save_countdown_ms_ = kSaveMs;
    saveAll();
  }
}

void DownloadManager::run() {
  const uint64_t now = client_clock_ms();
  // The first run sees an elapsed time of 0.
  if (last_pass_ms_ == 0) last_pass_ms_ = now;
  const uint32_t elapsed = uint32_t(now - last_pass_ms_);
  last_pass_ms_ = now;
  try {
    pass(elapsed);
  } catch (const u9_err& e) {
    log_printf("*** Exception in Task\n");
  }
  std::unique_lock<std::mutex> hold(sleep_lock_);
  // Sleeps up to kPassMs, or returns at once if wake() came after the last wait. The flag is
  // cleared afterwards, so one wake ends one sleep.
  sleep_.wait_for(hold, std::chrono::milliseconds(kPassMs), [this] { return woken_; });
  woken_ = false;
}

void DownloadManager::wake() {
  {
    std::lock_guard<std::mutex> hold(sleep_lock_);
    woken_ = true;
  }
  sleep_.notify_all();
}

// ---------------------------------------------------------------- completion thread

bool DownloadManager::Completions::add(std::shared_ptr<Download> download) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The state is tested under the same lock as the queue, so nothing is queued once the thread
    // has stopped running.
    if (state() != Running) return false;
    queue_.push_back(std::move(download));
  }
  ready_.notify_all();
  return true;
}

void DownloadManager::Completions::run() {
  std::shared_ptr<Download> next;
  {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return !queue_.empty() || stopRequested(); });
    // A stop ends the thread even with items queued; they stay in the queue.
    if (stopRequested()) return;
    next = std::move(queue_.front());
    queue_.pop_front();
  }
  try {
    next->runCompletion();
  } catch (const u9_err& e) {
    log_printf("*** Exception in Task\n");
  }
}

void DownloadManager::Completions::wake() {
  {
    // Under the lock, so that the wait cannot miss the stop between its test and its sleep.
    std::lock_guard<std::mutex> hold(lock_);
  }
  // Wakes the wait in run() so that it sees a stop request.
  ready_.notify_all();
}
