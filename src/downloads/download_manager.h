// DownloadManager: every download of the client. Its worker ticks the downloads by
// priority every 100 ms, gives out the start token (at most one source started per pass,
// no sooner than 500 ms after the last), checks the free disk space every minute and saves
// every partial-file record every five minutes. It takes the EventLoop's download events
// (10 to 14, 22, 23) and the peer messages of the download side, and hands each to the
// download it is for.
//
// Threads: the worker runs pass(); the completion thread runs the completions that the
// worker hands over (Download::runCompletion: the flush, the whole-file check and the move,
// which may copy up to 4 GiB), one at a time in the order given, so that the worker goes on
// ticking the other downloads meanwhile; the EventLoop calls the event operations; the
// socket-pool thread calls the peer operations. start() starts both threads; stop() ends
// the worker only; shutdown() and the destructor end the worker, then wait for the
// completion in progress (completions not begun stay queued: their downloads stay
// completing, and their records bring them back at the next start) before the downloads
// are detached. While the manager's threads do not run (a test drives pass()), a
// completion runs within pass(). lock_ guards the list; it is taken around every walk and
// released before a download is called from a peer message (the download keeps a reference).
// Lock order: lock_, then a download's lock; the completion queue's lock is taken alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "downloads/download.h"
#include "downloads/download_network.h"
#include "net/task.h"
#include "u9min/threads/threads.h"

class FileRecord;
class Preferences;
class u9_memory_stream;

// The start token's rule: with no download limit the ceiling is the larger of the smoothed
// peak and the line speed (KB/s); the token is given while fewer than 2 sources transfer or
// the headroom under the ceiling exceeds a tenth of it (at least 0.5), never within 500 ms
// of its last use.
bool startTokenFor(float limit_kbps, float peak_kbps, float line_kbps, float current_kbps, int32_t transferring,
                   int32_t age_ms);

class DownloadManager : public Task {
 public:
  static constexpr uint32_t kPassMs = 100;
  static constexpr int32_t kDiskCheckMs = 60000;
  static constexpr int32_t kSaveMs = 300000;
  static constexpr int32_t kTokenAgeMs = 500;

  // What a peer message was to the downloads.
  enum class Taken { notMine, handled, malformed };

  DownloadManager(DownloadNetwork& net, Preferences& prefs);
  ~DownloadManager() override;

  // Free space in bytes where the downloads go; by default the smaller of the temporary and
  // the incoming directory's file systems. Tests set their own.
  void setFreeSpaceProbe(std::function<uint64_t()> probe);

  // ---- events ----
  // Event 10: a new download of `record` (name, size, hash).
  void startDownload(const FileRecord& record);
  // Event 10 for many files at once (a collection): each record is taken as by
  // startDownload, in order and with its messages, but the list's change is announced, the
  // disk space checked and the worker woken once for the whole batch.
  void startDownloads(std::span<const FileRecord> records);
  // Start-up: every partial download of the temporary directory. False when the directory
  // could not be read.
  bool loadPartials();
  // Event 11.
  void removeDownload(const std::shared_ptr<Download>& download);
  void pause(const std::shared_ptr<Download>& download);   // event 12
  void resume(const std::shared_ptr<Download>& download);  // event 13
  void cancel(const std::shared_ptr<Download>& download);  // event 14
  void diskCheck();                                         // event 22
  // Event 23: true when a download took the connection of `peer`.
  bool offerConnection(const std::shared_ptr<Connection>& connection, const ClientRecord& peer);

  // ---- peer traffic (socket-pool thread) ----
  void peerIdentified(const std::shared_ptr<Connection>& connection, const ClientRecord& peer);
  // `peer` gives the peer's record; only a grant (0x55) asks for it, so that a data message
  // costs no copy of it.
  Taken peerMessage(const std::shared_ptr<Connection>& connection, const std::function<ClientRecord()>& peer,
                    uint8_t opcode, u9_memory_stream& body);
  void connectionClosed(const Connection& connection, bool error);
  // Every message that had arrived on `connection` was handled: sources on it whose
  // requests completed in the pass ask for their next blocks, once.
  void receivePassDone(const Connection& connection);
  void callbackFailed(const ClientRecord& peer);
  // Logged in to `server` (any thread): the downloads without sources ask it at once.
  void serverLoggedIn(const SourceServer& server);
  // Sources a server named for a file.
  void foundSources(const MD4Hash& file, const std::vector<ClientRecord>& sources);

  // ---- the list ----
  std::shared_ptr<Download> find(const MD4Hash& hash);
  std::vector<std::shared_ptr<Download>> downloads();
  size_t count();
  // Downloads that still use the temporary directory (not finished, not failed for good).
  size_t pendingCount();
  // Every record into the temporary directory.
  void saveAll();
  // Ends every download's part in the run: records saved, sources ended, and every
  // download detached from the manager (events still queued may outlive it).
  void shutdown();

  // One pass of the worker with `elapsed_ms` since the last (tests drive it directly).
  void pass(uint32_t elapsed_ms);
  DownloadContext& context() { return context_; }

  // Starts the completion thread, then the worker.
  bool start() override;

 protected:
  void run() override;
  void wake() override;

 private:
  // The completion thread: runs the completions handed to it, one at a time, in order.
  // Owned by the manager, which stops it (waiting for the completion in progress) before
  // it detaches the downloads.
  class Completions : public Task {
   public:
    ~Completions() override { stop(); }
    // Queues `download`'s completion; false (nothing queued) while the thread is not
    // running.
    bool add(std::shared_ptr<Download> download);

   protected:
    void run() override;
    void wake() override;

   private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Download>> queue_;  // guarded by lock_
  };

  // The downloads in tick order: priority 2, then 1, then 0, list order within each.
  std::vector<std::shared_ptr<Download>> byPriority();
  uint64_t freeSpace();
  void detachAll();
  // The downloads that took data on a connection since its last receive pass ended.
  void noteData(const Connection& connection, const std::shared_ptr<Download>& download);
  std::vector<std::shared_ptr<Download>> takeDataSincePass(const Connection& connection);

  DownloadNetwork& net_;
  Preferences& prefs_;
  DownloadContext context_;

  u9_mutex lock_;
  std::vector<std::shared_ptr<Download>> downloads_ GUARDED_BY(lock_);
  std::function<uint64_t()> free_space_probe_ GUARDED_BY(lock_);
  // Socket-pool thread: (connection, download) pairs of data messages in the current
  // receive pass; the connection is compared by address only, never used.
  u9_mutex due_lock_;
  std::vector<std::pair<const Connection*, std::shared_ptr<Download>>> data_since_pass_ GUARDED_BY(due_lock_);

  // Worker only.
  uint64_t last_pass_ms_ = 0;
  int32_t disk_countdown_ms_ = kDiskCheckMs;
  int32_t save_countdown_ms_ = kSaveMs;

  std::mutex sleep_lock_;
  std::condition_variable sleep_;
  bool woken_ = false;  // guarded by sleep_lock_

  // depends-on: context_ (its completions use it); stopped in the destructor and shutdown.
  Completions completions_;
};
