// PeerSessions: the user sessions between clients. It holds the message sessions (one per
// other client, with its connection, its state and the lines it shows), asks other clients
// for their shared files and keeps the lists they answer with, answers their own asks from
// this client's shared files, and admits or refuses their text messages as "pmAllow" says.
// One instance for the whole run, owned by the client core's session wiring.
//
// Peer messages: 0x4A ask for shared files (answered with 0x4B), 0x4B shared files (read only
// from a connection it was asked on), 0x4E message, 0x53 not accepting messages.
// Session states: 0 connected, 1 waiting for a direct connection, 2 routing (waiting for a
// low-ID client to call back through its server), 3 closed or failed. A waiting or routing
// session whose peer neither connects nor fails within kWaitLimitMs fails.
//
// Memory is bounded whatever the peers send: at most kMaxSessions sessions of at most
// kMaxLines lines (older lines scroll away) of at most kMaxMessageText bytes each; at most
// kMaxBrowsedClients browsed lists of at most kMaxBrowsedFiles files, each read only when
// its count fits the bytes that follow.
//
// Threads: peer traffic on the socket-pool thread (callFailed on the worker task that made
// the call), open() and browse() on the EventLoop (they call the peer connection list),
// tick() on the EventLoop's idle pass, the user's operations and the views on any thread.
// lock_ guards every list here. Nothing calls out of this class while holding lock_ except
// Connection::send (which never calls back); the peer connection list and the events are
// called without it. Lock order: lock_ before the shared-file list's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "records/client_record.h"
#include "records/file_record.h"
#include "u9min/threads/threads.h"

class Packet;
class PeerConnection;
class PeerConnectionList;
class Preferences;
class u9_memory_stream;

class PeerSessions {
 public:
  enum State : int { kConnected = 0, kWaiting = 1, kRouting = 2, kClosed = 3 };

  static constexpr size_t kMaxSessions = 64;
  static constexpr size_t kMaxLines = 100;
  static constexpr size_t kMaxBrowsedClients = 16;
  static constexpr size_t kMaxBrowsedFiles = 5000;
  // Browses asked and not yet answered (or not yet connected).
  static constexpr size_t kMaxPendingBrowses = 32;
  // The 0x4B answer to another client carries the first shared files whose records fit in
  // this many bytes: well under the send-queue bounds of a peer connection, so that a peer
  // asking again and again is paused, not dropped, and holds little memory here.
  static constexpr uint32_t kMaxSharedAnswerBytes = 512 * 1024;
  // The fewest bytes one file record takes in a 0x4B (hash, client ID, port, tag count).
  static constexpr uint32_t kMinFileRecordBytes = 16 + 4 + 2 + 4;
  static constexpr int32_t kWaitLimitMs = 60000;

  // The texts of a session that are no string of the table.
  static constexpr const char* kNotAccepting = "Is not accepting calls.";
  static constexpr const char* kDisconnected = "Disconnected.";

  struct Line {
    enum class Kind : uint8_t { kReceived, kSent, kStatus };
    Kind kind = Kind::kStatus;
    std::string text;  // a peer's text as it came (cut to kMaxMessageText), never interpreted
  };
  // One session as the message windows show it.
  struct SessionView {
    uint32_t number = 0;
    std::string peer_name;
    MD4Hash user_hash;
    int state = kWaiting;
    std::string state_text;  // "Connected", "Waiting", "Routing", "Can't Connect"
    std::string title;       // "%s : %s": the peer's name and the state text
    std::vector<Line> lines;
  };

  // What the sessions tell the front ends. Called without lock_ held, on the thread of the
  // operation that caused it.
  class Events {
   public:
    virtual ~Events() = default;
    // A session shows a new line (`text` is the line's text).
    virtual void sessionText(uint32_t session, const std::string& text) {}
    // A session was opened, changed its state or was closed.
    virtual void sessionState(uint32_t session) {}
    // A browsed client's file list arrived.
    virtual void browsedFiles() {}
  };

  // `is_friend` tells whether a user hash is on the friend list ("pmAllow" 2).
  // REQUIRES: every argument outlives this object.
  PeerSessions(Preferences& prefs, PeerConnectionList& peers, FileRecordList& shared,
               std::function<bool(const MD4Hash&)> is_friend);
  PeerSessions(const PeerSessions&) = delete;
  PeerSessions& operator=(const PeerSessions&) = delete;
  ~PeerSessions();

  void setEvents(Events* events) { events_ = events; }  // before any traffic

  // ---- the user's side ----
  // Finds or opens the session with `peer` and shows it (event 19); a closed one is tried
  // again. Its number, or 0 when kMaxSessions sessions are open already.
  uint32_t open(const ClientRecord& peer);
  // Asks `peer` for its shared files (event 21), printing what happens.
  void browse(const ClientRecord& peer);
  // Sends `text` (cut to kMaxMessageText bytes) in a connected session and shows it there.
  // False when the session is not connected (or there is no such session).
  bool send(uint32_t session, const std::string& text);
  // Closes the session (it leaves the list). False when there is none.
  bool close(uint32_t session);
  std::vector<SessionView> sessions();
  // The peer of a session, or none.
  std::optional<ClientRecord> sessionPeer(uint32_t session);
  // The last list of files `peer` answered a browse with (ClientRecord::samePeer), or none.
  std::optional<std::vector<FileRecord>> browsedFiles(const ClientRecord& peer);

  // ---- peer traffic ----
  void peerIdentified(PeerConnection& connection, uint8_t opcode);
  void peerClosed(PeerConnection& connection);
  void callFailed(PeerConnection& connection);
  // `peer`: the low ID and the server that could not reach it.
  void callbackFailed(const ClientRecord& peer);
  // False: drop the connection. `handled` tells whether the message was one of these.
  bool peerMessage(PeerConnection& connection, uint8_t opcode, u9_memory_stream& body, bool& handled);
  // A session holds the connection.
  bool usesConnection(PeerConnection& connection);
  // Waiting sessions and browses age by `elapsed_ms`; those past kWaitLimitMs fail.
  void tick(uint32_t elapsed_ms);

  // 0x4B lists refused: not asked of that connection, a count the bytes cannot hold, or a
  // list that does not read.
  size_t refusedLists() const { return refused_lists_.load(); }

 private:
  struct Session {
    uint32_t number = 0;
    ClientRecord peer;
    std::shared_ptr<PeerConnection> connection;  // set in state 0 only
    State state = kWaiting;
    int32_t waited_ms = 0;
    std::deque<Line> lines;
  };
  struct PendingBrowse {
    ClientRecord peer;
    int32_t waited_ms = 0;
  };
  struct Browsed {
    ClientRecord peer;
    std::vector<FileRecord> files;
  };
  // What one operation has to tell, told once lock_ is let go.
  struct Notes {
    std::vector<std::pair<uint32_t, std::string>> texts;
    std::vector<uint32_t> states;
    std::vector<std::string> prints;
    bool browsed = false;
  };
  void tell(Notes& notes);

  Session* findLocked(uint32_t number) REQUIRES(lock_);
  Session* findPeerLocked(const ClientRecord& peer) REQUIRES(lock_);
  // A session with this user hash (not all zero): "pmAllow" 1 and 2.
  bool hasSessionWithLocked(const MD4Hash& user_hash) REQUIRES(lock_);
  // A new session; a closed session gives way when the list is full. Null when all are open.
  Session* addLocked(const ClientRecord& peer, Notes& notes) REQUIRES(lock_);
  void showLocked(Session& session, Line::Kind kind, const std::string& text, Notes& notes) REQUIRES(lock_);
  void setStateLocked(Session& session, State state, Notes& notes) REQUIRES(lock_);
  // The session failed to connect: state 3 with "Can't connect to other user.".
  void failLocked(Session& session, Notes& notes) REQUIRES(lock_);
  // Sends 0x4A on the connection, remembers that it was asked and prints "Asking ...".
  void askLocked(const std::shared_ptr<PeerConnection>& connection, const ClientRecord& peer, Notes& notes)
      REQUIRES(lock_);
  bool erasePendingLocked(const ClientRecord& peer) REQUIRES(lock_);
  void failPendingLocked(const std::function<bool(const PendingBrowse&)>& match, Notes& notes) REQUIRES(lock_);
  std::unique_ptr<Packet> sharedFilesAnswer();
  bool takeSharedFiles(PeerConnection& connection, u9_memory_stream& body);
  bool takeMessage(PeerConnection& connection, u9_memory_stream& body);

  Preferences& prefs_;
  PeerConnectionList& peers_;
  FileRecordList& shared_;
  const std::function<bool(const MD4Hash&)> is_friend_;
  Events none_;
  Events* events_ = &none_;
  std::atomic<size_t> refused_lists_{0};

  u9_mutex lock_;
  std::vector<std::unique_ptr<Session>> sessions_ GUARDED_BY(lock_);
  uint32_t next_number_ GUARDED_BY(lock_) = 1;
  std::vector<PendingBrowse> pending_browses_ GUARDED_BY(lock_);
  // Connections a 0x4A went out on and whose 0x4B has not come yet.
  std::vector<std::weak_ptr<PeerConnection>> asked_ GUARDED_BY(lock_);
  std::deque<Browsed> browsed_ GUARDED_BY(lock_);  // oldest first
};
