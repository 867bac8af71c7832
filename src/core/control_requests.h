// ControlRequests: the request side of a logged-in remote controller. It reads one request
// body at a time and turns it into an action of the client (ControlActions) or a reply
// (handed to the Reply callback as a finished packet). It owns no socket, so that the
// controller connection, the tests and the fuzzer drive the same code.
//
// A request whose payload does not read (too short, a bad string, tags past their ceilings)
// is dropped whole: nothing of it reaches the actions and the connection stays.
//
// A command line may block for long (a name look-up, a directory walk, hashing), so with a
// Defer it never runs in handle(): it is queued, and so is every request that comes after
// it while one is queued, and the Defer runs them one by one, in order, on its own thread.
// Requests are thus carried out, and answered, in the order they came; a command's output
// is captured and sent when the command is done (a long output in pieces on the way).
//
// Threads: handle() is called on one thread (the socket pool's, for a connection). Requests
// run there, or on the Defer's thread while a backlog exists, never on both at once
// (backlog_lock_ hands them over). The watch flags are atomics, read by the door's status
// task from its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/packet.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/threads.h"

class FileRecord;
class MessageSink;
class Search;

namespace control_op {
// Login.
constexpr uint8_t kLogin = 0x64;
// Requests after the login.
constexpr uint8_t kStop = 0x65;
constexpr uint8_t kCommand = 0x66;
constexpr uint8_t kConnect = 0xC8;
constexpr uint8_t kDisconnect = 0xC9;
constexpr uint8_t kSearch = 0xCA;
constexpr uint8_t kExtendSearch = 0xCB;
constexpr uint8_t kServerStats = 0xCC;
constexpr uint8_t kUserSearch = 0xCD;
constexpr uint8_t kExtendUserSearch = 0xCE;
constexpr uint8_t kDownloadResult = 0xCF;
constexpr uint8_t kPause = 0xD0;
constexpr uint8_t kResume = 0xD1;
constexpr uint8_t kCancel = 0xD2;
constexpr uint8_t kPriority = 0xD3;
constexpr uint8_t kNothing = 0xD4;
constexpr uint8_t kServerList = 0xD5;
constexpr uint8_t kFriendList = 0xD6;
constexpr uint8_t kSharedDirectories = 0xD7;
constexpr uint8_t kCountOnly = 0xD8;
constexpr uint8_t kWatchUploadsOn = 0xD9;
constexpr uint8_t kWatchUploadsOff = 0xDA;
constexpr uint8_t kWatchDownloadsOn = 0xDB;
constexpr uint8_t kWatchDownloadsOff = 0xDC;
constexpr uint8_t kRemoveServer = 0xDD;
constexpr uint8_t kAddServer = 0xDE;
constexpr uint8_t kServerPreference = 0xDF;
constexpr uint8_t kSharedFiles = 0xE0;
constexpr uint8_t kOptions = 0xE1;
constexpr uint8_t kDownloadFile = 0xE2;
// Replies and pushes.
constexpr uint8_t kServerListReply = 0xAA;
constexpr uint8_t kFriendListReply = 0xAB;
constexpr uint8_t kSharedDirectoriesReply = 0xAC;
constexpr uint8_t kSharedFilesReply = 0xAD;
constexpr uint8_t kPrint = 0xB4;
constexpr uint8_t kAlert = 0xB5;
constexpr uint8_t kServerDescription = 0xB6;
constexpr uint8_t kDownloadEntry = 0xBC;
constexpr uint8_t kUploadEntry = 0xBE;
constexpr uint8_t kDownloadStatus = 0xC5;
constexpr uint8_t kUploadStatus = 0xC6;
constexpr uint8_t kOptionsReply = 0xC7;
}  // namespace control_op

// What a controller can ask of the client. The client core gives the real one; each
// operation is posted to the EventLoop or takes the owning list's lock.
class ControlActions {
 public:
  virtual ~ControlActions() = default;
  // 0x65: clears the interpreter's running flag.
  virtual void stop() = 0;
  // 0x66: one command line, its output printed to `out`. Called on the Defer's thread when
  // the requests have one.
  virtual void command(const std::string& line, MessageSink& out) = 0;
  virtual void connect(uint32_t ip, uint16_t port) = 0;  // ip network order, port host order
  virtual void disconnect() = 0;
  virtual void search(std::shared_ptr<Search> search, bool users) = 0;
  virtual void extendSearch(std::shared_ptr<Search> search, bool users) = 0;
  virtual void serverStats() = 0;
  // 0xCF: the search result with that hash, if any, is downloaded.
  virtual void downloadResult(const MD4Hash& hash) = 0;
  // 0xE2: a file description that read whole.
  virtual void downloadFile(std::unique_ptr<FileRecord> file) = 0;
  // 'p' pause, 'r' resume, 'c' cancel the download with that hash; nothing when none has it.
  virtual void changeDownload(const MD4Hash& hash, char option) = 0;
  // REQUIRES: priority 0, 1 or 2.
  virtual void setPriority(const MD4Hash& hash, int priority) = 0;
  virtual void removeServer(uint32_t ip, uint16_t port) = 0;
  virtual void addServer(uint32_t ip, uint16_t port) = 0;
  // REQUIRES: preference 0, 1 or 2.
  virtual void setServerPreference(uint32_t ip, uint16_t port, uint32_t preference) = 0;
  // The payloads of the replies (after the opcode).
  virtual void writeServers(u9_stream& out) = 0;
  virtual void writeFriends(u9_stream& out) = 0;
  virtual void writeSharedDirectories(u9_stream& out) = 0;
  virtual void writeSharedFiles(u9_stream& out) = 0;
  virtual void writeOptions(u9_stream& out) = 0;
};

// A packet of `opcode` whose payload `write` puts into the body; the header states what
// was written.
std::unique_ptr<Packet> makeControlPacket(uint8_t opcode, const std::function<void(u9_stream&)>& write);
// 0xB4 or 0xB5 with `text` (cut to the string form's limit).
std::unique_ptr<Packet> makeControlText(uint8_t opcode, const char* text);

class ControlRequests {
 public:
  using Reply = std::function<void(std::unique_ptr<Packet>)>;
  // Called when the watch flags changed (the status task then runs or rests).
  using WatchChanged = std::function<void()>;
  // Runs a job later on another thread, jobs in the order given; false when it refused
  // the job (the client is stopping). The job must be run or dropped, never both.
  using Defer = std::function<bool(std::function<void()> job)>;

  // Requests waiting in the backlog at most, and their payload bytes at most: a controller
  // that sends faster than its commands run is dropped (backlogFull()) rather than held in
  // memory without bound.
  static constexpr size_t kMaxBacklog = 256;
  static constexpr size_t kMaxBacklogBytes = 16u * 1024 * 1024;
  // A command's captured output goes out once it holds this many frame bytes, and at the
  // end of the command.
  static constexpr size_t kOutputFlushBytes = 64u * 1024;

  // depends-on: `actions` outlives this object, and so do the jobs given to `defer`.
  // Without a `defer` every request runs in handle().
  ControlRequests(ControlActions& actions, Reply reply, WatchChanged watch_changed, Defer defer = nullptr);

  // One request; `body` stands after the opcode. False for an opcode that is not a
  // controller request (the caller's ordinary handling takes it). The request is carried
  // out now, or queued (see the header comment).
  bool handle(uint8_t opcode, u9_memory_stream& body) EXCLUDES(backlog_lock_);

  bool watchingDownloads() const { return watch_downloads_.load(); }
  bool watchingUploads() const { return watch_uploads_.load(); }
  // Requests dropped because their payload did not read.
  size_t droppedRequests() const { return dropped_.load(); }
  // A request found the backlog full and was dropped: the caller ends the connection.
  bool backlogFull() const { return backlog_full_.load(); }
  // Requests queued behind a command and not yet carried out.
  size_t backlog() const EXCLUDES(backlog_lock_);

 private:
  struct Queued {
    uint8_t opcode = 0;
    std::vector<uint8_t> body;  // the payload after the opcode
  };

  // Carries out one request, dropping it when its payload does not read.
  void carryOut(uint8_t opcode, u9_memory_stream& body);
  void dispatch(uint8_t opcode, u9_memory_stream& body);
  // The Defer's job: carries out the first queued request, then hands the rest on to a
  // job of its own, or ends the backlog.
  void runQueued() EXCLUDES(backlog_lock_);
  // Hands runQueued() to the Defer; when it refuses, the backlog is dropped.
  void deferQueued() EXCLUDES(backlog_lock_);
  void replyWith(uint8_t opcode, void (ControlActions::*write)(u9_stream&));
  void setWatch(std::atomic<bool>& flag, bool on);

  ControlActions& actions_;
  Reply reply_;
  WatchChanged watch_changed_;
  Defer defer_;
  std::atomic<bool> backlog_full_{false};
  mutable u9_mutex backlog_lock_;
  std::deque<Queued> backlog_ GUARDED_BY(backlog_lock_);
  size_t backlog_bytes_ GUARDED_BY(backlog_lock_) = 0;
  // A job of the Defer's is queued or running: new requests join the backlog.
  bool deferring_ GUARDED_BY(backlog_lock_) = false;
  std::atomic<bool> watch_downloads_{false};
  std::atomic<bool> watch_uploads_{false};
  std::atomic<size_t> dropped_{0};
  // The controller's current search (0xCA, 0xCD), extended by 0xCB and 0xCE.
  u9_mutex search_lock_;
  std::shared_ptr<Search> search_ GUARDED_BY(search_lock_);
  bool search_users_ GUARDED_BY(search_lock_) = false;
};
