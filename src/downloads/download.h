// Download: one file being downloaded. It owns its PartFile (shared with the sources that
// write into it and, later, uploads that read from it), the gap counter of availability and
// reservations, its sources and its state; the state decides what a tick does and which
// status text the download shows.
//
// Threading model of the downloads (the manager, every Download and its PartFile):
//   socket-pool thread  parses peer messages (0x46 data, 0x50 part maps, 0x52 hash sets,
//                       0x55/0x57 grants), writes received bytes with positional writes
//                       (only the missing ones), marks them received, and sends block
//                       requests once per receive pass (receivePassDone). The only MD4
//                       it computes is over a received hash set's part digests (at most
//                       7,088 bytes, checked against the file hash); it never hashes file
//                       data, never flushes a file and never saves a record.
//   download worker     (the manager's Task, a pass every 100 ms or when woken) ticks the
//                       downloads and sources, hashes each part as its bytes arrive (from
//                       the page cache) and checks completed parts, saves records, and
//                       decides completion: the sources go, the status becomes completing,
//                       and the completion is handed to the completion thread. It never
//                       waits for a completion: a download whose completion is queued or
//                       running (completion_job_) is skipped by its runPending.
//   completion thread   (the manager's, one completion at a time) runs runCompletion: the
//                       last part checks, the flush, the whole-file check and the move (a
//                       copy across file systems), then the outcome. When the manager's
//                       threads are not running (a test drives pass()), the completion runs
//                       on the caller of pass().
//   EventLoop thread    runs user operations (start, pause, resume, cancel, priority) and
//                       offers of connections; pause and resume save the record there,
//                       after releasing lock_. Cancel is refused while a completion is queued
//                       or running, so a cancelled download never ends done.
//   background hasher   checks the parts of downloads loaded at start-up (the core queues
//                       PartFile::checkParts to it).
// Locks: lock_ (the download's "semaphore") serialises its operations; lock order: the
// manager's list lock, then lock_, then the PartFile's and the gap counter's own locks. No
// flush and no hashing happens under lock_ or under the PartFile's lock_, the two the
// socket-pool thread takes. A part that fails its check becomes missing in the PartFile's
// gaps and in the gap counter in one step under lock_ (partFailed), so a holder of lock_
// sees both or neither. No call to the network interface comes back into the download.
// The PartFile calls the download (PartFileOwner) without any lock of its own held.
// A Download may outlive its manager (an event still queued holds it): the manager detaches
// every download when it goes, and a detached download never touches the manager's context.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "downloads/download_network.h"
#include "downloads/gap_counter.h"
#include "downloads/part_file.h"
#include "downloads/part_file_owner.h"
#include "downloads/source.h"
#include "u9min/threads/threads.h"

class BoolArray;
class Packet;
class Preferences;
class u9_memory_stream;
struct FileStatus;
struct HashSet;
struct SendingPart;

// Status codes: the string-table id of the status text.
enum class DownloadStatus : int {
  queued = 1,
  active = 2,  // "Looking..."
  paused = 4,
  diskFull = 5,
  done = 7,
  hashing = 8,
  errorLoading = 9,
  completing = 10,
  corrupted = 12,
  errorHashing = 13,
};
constexpr int kStatusTransferring = 14;  // shown instead while the speed is above 0

// What the downloads of one manager share: the network, the settings, the count of
// sources in the transferring state and the start token of the current pass.
struct DownloadContext {
  DownloadContext(DownloadNetwork& net, Preferences& prefs) : net(net), prefs(prefs) {}
  DownloadNetwork& net;
  Preferences& prefs;
  std::atomic<int32_t> transferring{0};
  // The start token: true permits one more source to be tried in this pass. Only the
  // worker's pass reads and uses it (ticks run one after the other).
  bool token = true;
  int32_t token_age_ms = 0;  // since the token was last used up
  // Runs the worker's next pass now rather than at its next 100 ms (a part to check, new
  // sources, a new download). Set by the manager; callable from any thread.
  std::function<void()> wake;
  // The file operations of the partial files (a test records their threads).
  PartIo* io = &PartIo::standard();
  // The moves of finished files (a test makes them cross file systems or fail).
  RenameFunction rename = renameNoReplace;
  UnlinkFunction unlink = unlinkPath;
  // Takes a download's completion (runCompletion) onto the manager's completion thread, or
  // runs it at once when that thread is not running. Set by the manager; called by the
  // worker's runPending. Unset: the completion runs on the caller.
  std::function<void(std::shared_ptr<Download>)> complete;
};

// One row of the download list.
struct DownloadSnapshot {
  std::string name;
  MD4Hash hash;
  int status_id = 0;  // the text shown (14 while transferring)
  DownloadStatus status = DownloadStatus::queued;
  uint32_t size_bytes = 0;
  uint32_t transferred_bytes = 0;
  uint32_t missing_bytes = 0;
  float speed_kbps = 0;
  float availability = 0;
  int priority = 1;
  size_t sources = 0;
  size_t transferring = 0;
  // File bytes of every data message that came for it, needed or not (above size_bytes:
  // bytes came twice).
  uint64_t arrived_bytes = 0;
};

// One row of a download's source list.
struct SourceSnapshot {
  std::string name;
  uint32_t client_id = 0;
  uint16_t port = 0;
  SourceState state = SourceState::unasked;
  uint64_t bytes_received = 0;
  uint64_t bytes_arrived = 0;  // of its data messages, needed or not
  std::string file_name;       // the peer's name for the file, "" until it answered
  bool connected = false;      // the source holds a connection to the peer
  // Transferring: milliseconds since its last data (the wait for the next piece).
  int32_t piece_wait_ms = 0;
  // Transferring: the end of the oldest range asked of the peer; 0 when none is asked.
  uint32_t first_request_end = 0;
};

// How much of each part of a download is here, for the progress bar.
enum class PartHeld : uint8_t { missing = 0, partly = 1, held = 2 };
struct PartView {
  std::vector<PartHeld> parts;  // one per part that has bytes, in file order
  // Per part, the known sources that have it; empty while no source's part map is known.
  std::vector<uint32_t> sources;
};

// The open peer connections at which a source is no longer tried (the connection it makes
// must stay below it): "maxCon" for a source never tried; for one tried before, "maxCon" less
// a quarter of it (at least one), so that sources tried before, silent ones among them, never
// fill every connection while untried sources wait.
uint32_t sourceConnectionLimit(uint32_t max_connections, bool tried);

class Download : public PartFileOwner, public std::enable_shared_from_this<Download> {
 public:
  static constexpr int32_t kServerAskMs = 1200000;  // each server is asked at most this often
  // A download without a single source asks each server again sooner: after 1, 2, 4, 8 and
  // 16 minutes, then every kServerAskMs, so that a holder back from a restart, or a copy
  // new to the network, is found within minutes rather than at the next twenty. The wait
  // after the k-th such ask is kSourcelessAskMs[k - 1].
  static constexpr std::array<int32_t, 6> kSourcelessAskMs = {60000, 120000, 240000, 480000, 960000, kServerAskMs};
  static constexpr int32_t kSampleMs = 2000;        // speed sample period
  static constexpr int kSpeedSamples = 8;
  // Bytes written between two wake-ups of the worker for hashing: it hashes them while they
  // are still in the processor's cache instead of tens of megabytes at its next timed pass.
  static constexpr uint32_t kHashWakeBytes = 2 * 1024 * 1024;
  // Sources kept per download: servers answer with up to 255 at a time, again and again.
  static constexpr size_t kMaxSources = 500;

  Download(DownloadContext& context, const std::string& temp_dir);
  ~Download() override;
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // A new download of `record` (name, size, hash): creates the partial file. False when it
  // could not be made (nothing is left behind).
  bool create(const FileRecord& record);
  // A download from a record file found at start-up. Failed → "Error loading."; otherwise
  // "Hashing..." until hashingFinished.
  PartLoad load(FoundRecord& found);

  // ---- what the download is ----
  const MD4Hash& hash() const { return hash_; }
  std::shared_ptr<PartFile> file() const { return file_; }
  DownloadStatus status() const;
  int priority() const;
  void setPriority(int priority);
  float speed() const;  // bytes per millisecond (= KB/s)
  DownloadSnapshot snapshot() const;
  std::vector<SourceSnapshot> sources() const;
  // Work: the gaps sorted once, then one walk over the parts.
  PartView partView() const;

  // ---- operations of the state ----
  uint32_t remainingBytes() const;
  // Bytes this download still needs on disk (the disk check's running total grows by it).
  uint64_t accountedBytes() const;
  // One tick with the milliseconds since the last; may use the context's start token.
  void tick(uint32_t elapsed_ms);
  // The worker's part of the tick, outside the manager's list lock and lock_: the part
  // checks of completed parts and, when no gap is left, the hand-over of the completion
  // (context.complete). Returns at once while a completion of this download is queued or
  // running.
  void runPending();
  // The completion handed over by runPending (status completing): the last part checks,
  // PartFile::complete, then the status of its outcome (done, corrupted, errorHashing;
  // queued with the sources back when a part is to be fetched again; completing with
  // move_failed_ when the move failed, which the disk check retries). On the manager's
  // completion thread; the manager joins it before it detaches the downloads.
  void runCompletion();
  void pause();
  void resume();
  // False (with string 19 shown) while hashing or while its completion is queued or runs
  // (the final hash runs then); otherwise the download ends: its sources are told, its
  // files removed, and event 11 is posted.
  bool cancel();
  void stopForDiskSpace();
  // The disk check found room for what this download still needs: one stopped for disk
  // space (by a check or by a failed write) is queued again and starts as any other.
  void diskSpaceAvailable();
  // A finished file that could not be moved into the incoming directory is tried again.
  void retryCompletion();
  // The part check of a loaded download ended (`ok`: the file could be read).
  void hashingFinished(bool ok);
  bool saveRecord();
  // The manager goes: every source ends (leaving the shared counts) and the download
  // never touches the manager's context again, though events still queued may keep it.
  void detach();

  // ---- peer events ----
  // Sources named by a server (or a peer): the new ones join as unasked.
  void addSources(const std::vector<ClientRecord>& clients);
  // A hello (or hello answer, or ID change) was read on `connection`: a source waiting for
  // its connection to this client takes it.
  void peerIdentified(const std::shared_ptr<Connection>& connection, const ClientRecord& peer);
  // 0x55 on `connection` from `peer`: true when a source of this download took it.
  bool uploadAccepted(const std::shared_ptr<Connection>& connection, const ClientRecord& peer);
  // 0x57: true when the transferring source on this connection took it.
  bool slotReleased(const std::shared_ptr<Connection>& connection);
  // An offered connection (event 23): true when a source already uses it, or an unasked
  // source for its client, or one on its queue without a connection of its own, took it.
  bool offerConnection(const std::shared_ptr<Connection>& connection, const ClientRecord& peer);
  void fileStatus(const std::shared_ptr<Connection>& connection, const FileStatus& status);
  void noSuchFile(const std::shared_ptr<Connection>& connection);
  void fileName(const std::shared_ptr<Connection>& connection, const std::string& name);
  void hashSet(const std::shared_ptr<Connection>& connection, const HashSet& set);
  // A hash set on `connection` for a file that no download has: the answer of a source
  // here that was asked for this file's set, and then not this file's.
  void foreignHashSet(const std::shared_ptr<Connection>& connection);
  void sendingPart(const std::shared_ptr<Connection>& connection, const SendingPart& part);
  // Every message that had arrived on `connection` was taken in: a source on it whose
  // request completed in that pass sends its next request now, after all the data, so
  // that it never lists a range whose bytes were already on their way.
  void receivePassDone(const Connection& connection);
  // The connection ended (`error`: lost rather than closed in order).
  void connectionClosed(const Connection& connection, bool error);
  // A server could not reach the low-ID client `peer` (its ID and that server) for a
  // call-back: the sources that are that client go bad.
  void callbackFailed(const ClientRecord& peer);
  // The client logged in to `server`: a download without sources asks it at its next pass,
  // whenever it last asked, and starts its schedule for it again.
  void serverLoggedIn(const SourceServer& server);
  // The verified parts, for a peer's file request (false before any part is held).
  bool partMap(BoolArray& out) const;

  // ---- PartFileOwner ----
  const char* text(int id) const override;
  void show(const std::string& message) override;
  GapCounter& gapCounter() override { return counter_; }
  void partFailed(uint32_t start, uint32_t end, const std::function<void()>& reopen) override;
  void partsVerified() override;

 private:
  struct ServerEntry {
    SourceServer server;
    int32_t timer_ms = kServerAskMs;  // since the server was last asked
    // Asks of this server in a row made while the download had no source (0 once it has one).
    size_t sourceless_asks = 0;
  };
  // The wait after which `entry` is asked again.
  int32_t askWaitLocked(const ServerEntry& entry) const REQUIRES(lock_);

  void setStatusLocked(DownloadStatus status) REQUIRES(lock_);
  void startActiveLocked() REQUIRES(lock_);
  void stopSourcesLocked(bool end_of_download) REQUIRES(lock_);
  void initCountersLocked() REQUIRES(lock_);
  void sampleSpeedLocked(uint32_t elapsed_ms) REQUIRES(lock_);
  bool needsSourcesLocked() const REQUIRES(lock_);
  bool trySourceLocked(Source& source) REQUIRES(lock_);
  bool askServerLocked() REQUIRES(lock_);
  enum class SourceTick { keep, toBack, remove };
  SourceTick tickSourceLocked(Source& source, uint32_t elapsed_ms) REQUIRES(lock_);
  // A source waiting for its connection that has not said hello in time: its call ends (a
  // connection made for it is closed) and it is unasked again, or removed once its waits
  // add up to Source::kConnectWaitMs.
  SourceTick helloMissedLocked(Source& source) REQUIRES(lock_);
  void setSourceStateLocked(Source& source, SourceState state) REQUIRES(lock_);
  // The peer said who it is on the source's connection: the source shows the peer's name
  // (a source named by a server has none until then).
  void takeNameLocked(Source& source, const ClientRecord& peer) REQUIRES(lock_);
  // Sends 0x4F and waits for the part map (after the peer accepted the upload, or not).
  void askPartMapLocked(Source& source, bool after_incoming) REQUIRES(lock_);
  // A one-part file: a peer that has it has all of it.
  void assumeWholeFileLocked(Source& source) REQUIRES(lock_);
  void connectedStepLocked(Source& source) REQUIRES(lock_);
  void incomingStepLocked(Source& source) REQUIRES(lock_);
  void requestBlocksLocked(Source& source) REQUIRES(lock_);
  bool chooseBlockLocked(const Source& source, BlockRequest& out) REQUIRES(lock_);
  bool checksOutstandingLocked() const REQUIRES(lock_);
  // After the worker's checks: completion when nothing is missing, else idle sources ask.
  void afterChecksLocked() REQUIRES(lock_);
  void unreserveLocked(Source& source) REQUIRES(lock_);
  void countPartsLocked(Source& source, int delta) REQUIRES(lock_);
  bool needsPartLocked(const Source& source) const REQUIRES(lock_);
  void endSourceLocked(Source& source, bool offer) REQUIRES(lock_);
  void askHashesLocked(Source& source) REQUIRES(lock_);
  void refuseHashSetLocked(Source& source) REQUIRES(lock_);
  Source* sourceOnLocked(const Connection& connection) REQUIRES(lock_);
  void addSourcesLocked(const std::vector<ClientRecord>& clients) REQUIRES(lock_);
  // Completion begins: the sources go, their clients kept in former_sources_.
  void dropSourcesLocked() REQUIRES(lock_);
  // Completion was given up (a part to fetch again): the dropped sources come back, to be
  // tried as new ones.
  void restoreSourcesLocked() REQUIRES(lock_);
  void send(Source& source, std::unique_ptr<Packet> packet);
  uint32_t fileSizeLocked() const REQUIRES(lock_) { return size_; }
  uint32_t partsLocked() const REQUIRES(lock_) { return parts_; }

  DownloadContext& context_;
  const std::string temp_dir_;

  mutable u9_mutex lock_;
  GapCounter counter_;  // its own lock
  std::shared_ptr<PartFile> file_;  // set by create/load, then fixed
  MD4Hash hash_;                    // set by create/load, then fixed
  uint32_t size_ = 0;               // set by create/load, then fixed
  uint32_t parts_ = 1;              // set by create/load, then fixed
  std::string name_ GUARDED_BY(lock_);
  DownloadStatus status_ GUARDED_BY(lock_) = DownloadStatus::queued;
  bool hashing_ends_paused_ GUARDED_BY(lock_) = false;
  bool detached_ GUARDED_BY(lock_) = false;
  std::atomic<int> priority_{1};
  std::vector<std::unique_ptr<Source>> sources_ GUARDED_BY(lock_);
  // The clients of the sources dropped when completion began, for a file found wrong
  // before its part hashes were known (it is downloaded again in part).
  std::vector<ClientRecord> former_sources_ GUARDED_BY(lock_);
  std::vector<uint32_t> part_sources_ GUARDED_BY(lock_);  // per part: sources having it
  std::vector<ServerEntry> servers_ GUARDED_BY(lock_);
  static constexpr int32_t kServersRefreshMs = 5000;
  int32_t servers_refresh_ms_ GUARDED_BY(lock_) = kServersRefreshMs;  // next look at the server list
  std::array<float, kSpeedSamples> samples_ GUARDED_BY(lock_){};
  size_t next_sample_ GUARDED_BY(lock_) = 0;
  int32_t sample_ms_ GUARDED_BY(lock_) = 0;
  uint64_t sample_bytes_ GUARDED_BY(lock_) = 0;
  uint64_t arrived_bytes_ GUARDED_BY(lock_) = 0;  // DownloadSnapshot::arrived_bytes
  uint32_t unhashed_bytes_ GUARDED_BY(lock_) = 0;  // written since the worker was last woken
  std::atomic<float> speed_{0};
  // Checks: the socket-pool thread raises check_generation_ when a part completes or part
  // hashes arrive; the worker, once its check of that generation is done, sets
  // checked_generation_ to it. While they differ a source with nothing to ask waits for the
  // check (a failed part is asked again) instead of leaving.
  uint64_t check_generation_ GUARDED_BY(lock_) = 0;
  uint64_t checked_generation_ GUARDED_BY(lock_) = 0;
  std::atomic<bool> work_pending_{false};      // the worker has something to check or save
  std::atomic<bool> data_arrived_{false};      // bytes to hash since the worker's last pass
  std::atomic<bool> complete_pending_{false};  // no gap left: complete on the worker
  std::atomic<bool> move_failed_{false};       // completion waits for the next disk check
  // From the hand-over of a completion to the end of runCompletion: the worker leaves the
  // file to the completion, and cancel is refused.
  bool completion_job_ GUARDED_BY(lock_) = false;
};
