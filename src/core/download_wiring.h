// DownloadWiring: where the download manager meets the rest of the client. It gives the
// downloads the peer connection list, the server link, the EventLoop, the shared-file list
// and the background hasher (DownloadNetwork); it gives the command interpreter the download
// list (DownloadService); it registers the loop's download events (10 to 14, 22, 23); and it
// takes the peer messages that concern files: the download side goes to the manager, the
// answers to another client's file, name and hash-set requests are made here from the
// shared files and the downloads.
//
// Owned by the client core. bind() once, before the loop starts; the parts it binds must
// outlive it. Threads: peer traffic on the socket-pool thread, events on the EventLoop,
// the interpreter's queries on any thread; everything here only forwards or posts, but for
// the part checks of loaded files when no checker is set: those run back to back on a
// thread of the wiring's own, which stop() and the destructor join.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/client_parts.h"
#include "downloads/download_manager.h"
#include "downloads/download_network.h"
#include "server/server_events.h"
#include "u9min/threads/threads.h"

class EventLoop;
class FileRecordList;
class KnownFileList;
class PeerConnection;
class PeerConnectionList;
class ServerLink;
class u9_memory_stream;

class DownloadWiring : public DownloadNetwork, public DownloadService {
 public:
  using PartChecker = std::function<void(std::shared_ptr<PartFile>, std::function<void(bool)>)>;
  // Called when a download finished into the incoming directory.
  using FinishedHook = std::function<void(const FileRecord& record, const std::string& path)>;

  DownloadWiring(Preferences& prefs, PeerConnectionList& peers, ServerLink& link, FileRecordList& shared);
  ~DownloadWiring() override;

  // REQUIRES: the loop is not running. Registers the download events.
  void bind(EventLoop& loop);
  // Where loaded partial files are checked (the background hasher); without one the checks
  // run one after another on the wiring's check thread.
  void setPartChecker(PartChecker checker) { checker_ = std::move(checker); }
  void setFinishedHook(FinishedHook hook) { finished_ = std::move(hook); }
  // Called whenever the download list or a download's state changed (the front ends'
  // downloads refresh). Set before the loop starts.
  void setChangedHook(std::function<void()> hook) { changed_ = std::move(hook); }
  // Whether something besides the downloads (an upload to the same peer) still uses a
  // connection that no download wants: such a connection is not closed.
  using ConnectionUser = std::function<bool(Connection&)>;
  void setConnectionUser(ConnectionUser user) { connection_user_ = std::move(user); }

  DownloadManager& manager() { return manager_; }

  // ---- peer traffic (from the client's PeerEvents) ----
  void peerIdentified(PeerConnection& connection);
  void peerClosed(PeerConnection& connection);
  // False: drop the connection. `handled` tells whether the message was one of the file
  // messages taken here.
  bool peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled);
  // Every waiting message of the connection was taken in: the next block requests go out.
  void receivePassDone(PeerConnection& connection);
  // ---- from the server link ----
  void foundSources(const MD4Hash& file, const std::vector<SourceAddress>& sources, uint32_t server_ip,
                    uint16_t server_port);
  void callbackFailed(const ClientRecord& peer);
  // Logged in to the server in use: the downloads without sources ask it at once.
  void loggedIn();

  // ---- DownloadNetwork ----
  int connectPeer(const ClientRecord& peer, std::shared_ptr<Connection>* existing) override;
  bool hasPendingCall(const ClientRecord& peer) override;
  size_t openPeerConnections() override;
  void cancelCall(const ClientRecord& peer) override;
  bool peerOf(Connection& connection, ClientRecord& out) override;
  std::vector<SourceServer> servers() override;
  bool requestSources(const MD4Hash& file, const SourceServer& server) override;
  void postRemove(std::shared_ptr<Download> download) override;
  void postDiskCheck() override;
  void postOffer(std::shared_ptr<Connection> connection) override;
  void giveBack(std::shared_ptr<Connection> connection) override;
  bool isShared(const MD4Hash& file) override;
  void queuePartCheck(std::shared_ptr<PartFile> file, std::function<void(bool)> done) override;
  void downloadFinished(const FileRecord& record, const std::string& path) override;
  void downloadsChanged() override {
    if (changed_) changed_();
  }

  // ---- DownloadService ----
  void startWorker() override;
  bool loadPartials() override;
  void saveRecords() override;
  void stop() override;
  std::vector<DownloadInfo> downloads() override;
  size_t count() override;
  bool change(size_t index, char option) override;
  bool change(const MD4Hash& hash, char option) override;
  std::vector<std::string> details(size_t index) override;
  std::vector<DownloadSourceInfo> sources(const MD4Hash& hash) override;

 private:
  // Posts or sets one change (an option letter of `m`) on the download.
  bool apply(std::shared_ptr<Download> download, char option);
  // Answers another client's request about a file this client shares or downloads.
  bool answer(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled);
  // The check thread: runs the queued part checks until none is left or they are stopped.
  void runPartChecks() EXCLUDES(checks_lock_);
  // Drops the queued part checks, waits for the one in progress (its `done` is called) and
  // refuses later ones. REQUIRES: not on the check thread (not from a check's `done`).
  void stopPartChecks() EXCLUDES(checks_lock_);

  Preferences& prefs_;
  PeerConnectionList& peers_;
  ServerLink& link_;
  FileRecordList& shared_;
  EventLoop* loop_ = nullptr;
  PartChecker checker_;
  FinishedHook finished_;
  std::function<void()> changed_;
  ConnectionUser connection_user_;

  struct PartCheck {
    std::shared_ptr<PartFile> file;
    std::function<void(bool)> done;
  };
  u9_mutex checks_lock_;
  std::deque<PartCheck> checks_ GUARDED_BY(checks_lock_);  // not yet begun, first first
  // Runs while checking_; one that has cleared checking_ only returns, so joining it then
  // does not wait for a check.
  std::thread check_thread_ GUARDED_BY(checks_lock_);
  bool checking_ GUARDED_BY(checks_lock_) = false;
  bool checks_stopped_ GUARDED_BY(checks_lock_) = false;

  DownloadManager manager_;  // last: its worker is stopped before the rest goes
};
