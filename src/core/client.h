// Client: the client core. It owns the process-wide objects of the running client (the
// socket pool with its worker task, the peer door, the server link with its server list
// and searches, the peer connection list, the EventLoop, the shared-directory list, the
// known-file and shared-file lists and the friend list) and brings them up and down in a
// fixed order:
//   start()  on the shell's thread: settings, directories, server list, pool, door, loop;
//   load()   event 0 on the EventLoop: the data files, then the shared files' hashing;
//   save()   event 1 on the EventLoop, and at the end of stop(): every data file
//            (saveNow(): the settings and lists a command has just changed);
//   stop()   on the shell's thread: command lines, pools, hasher, loop, downloads, uploads,
//            save.
// Command lines, the console's and the remote controller's, run on the client's
// CommandRunner, one at a time.
// The collection view plugs in through client_parts.h before start(); absent ones are
// skipped. The download manager, the upload pool and the user sessions (message sessions,
// browsing, friends: SessionWiring) are the core's own, and so is the hasher
// (HasherWiring) unless a test plugs in its own.
//
// Threads: start() and stop() on the shell's thread; load() and save() on the EventLoop
// (the final save() on the shell's thread after every worker has stopped, so that nothing
// changes the lists while they are written). The lists carry their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_parts.h"
#include "core/event_loop.h"
#include "core/file_link.h"
#include "core/login_throttle.h"
#include "core/session_wiring.h"
#include "core/user_interface.h"
#include "records/file_record.h"
#include "server/link_actions.h"
#include "server/search.h"
#include "share/known_files.h"
#include "share/share_list.h"
#include "u9min/threads/threads.h"

class PeerConnectionList;
class PeerDoor;
class Preferences;
class ServerEvents;
class ServerLink;
class WorkerTask;
class stsocketpool;
class ClientEvents;
class ControlDoor;
class DownloadWiring;
class LinkWiring;
class HasherWiring;
class UploadWiring;
class CollectionWiring;
class CommandRunner;
class PreferenceRateLimits;
class UiFanout;
class ChatWiring;

struct ClientOptions {
  // The base directory (see resolveBaseDirectory); every data file lives there.
  std::string base_dir;
  // Local IPv4 address (network order) that the door listens on and that every connection
  // and datagram leaves from; 0 for any.
  uint32_t bind_ip = 0;
};

class Client {
 public:
  // Worker tasks that make the pool's outgoing connections (built in, not a preference).
  static constexpr int kWorkerTasks = 1;
  // Priority level of every worker thread of the core.
  static constexpr int kWorkerPriority = 3;

  // The process's preferences (thePreferences()), or `prefs` for a client that is one of
  // several in a process (tests). REQUIRES: `prefs` outlives the client.
  Client();
  explicit Client(Preferences& prefs);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();  // stops the client when it still runs

  // ---- parts plugged in before start() (each may stay absent) ----
  // A hasher of the caller's instead of the client's own HasherWiring.
  void setHasher(SharedFileHashing* hasher) { hasher_ = hasher; }
  void setCollections(CollectionSelection* collections) { collections_ = collections; }
  // Receiver of the server link's raw notifications (results appended, user-search
  // answers); tests count them.
  void setInterface(ServerEvents* ui);
  // A front end that hears the core's notifications (see user_interface.h), from now until
  // removeInterface(). Any thread; any number of front ends.
  void addInterface(UserInterface* ui);
  void removeInterface(UserInterface* ui);
  // The core's notifier: the subsystems' wirings call it, and it reaches every front end.
  UserInterface& notifier();
  // Called on the EventLoop thread when load() has finished.
  void setLoadedCallback(std::function<void()> loaded) { loaded_ = std::move(loaded); }
  // How often "server.met" is written while servers come and go (the server's list, dead
  // servers removed): a client that is killed keeps what it learnt up to then.
  // REQUIRES: before start() (tests shorten it).
  static constexpr uint32_t kServerSavePeriodMs = 60000;
  void setServerSavePeriod(uint32_t period_ms) { server_save_period_ms_ = period_ms; }

  // Brings the core up (see the header comment). False when a worker thread could not
  // be started; the client is then stopped again.
  bool start(const ClientOptions& options);
  // Posts event 0 (load), as the shell does at the end of its start-up.
  void postLoad();
  void load();
  void save();
  // The files a user's change is saved to at once (a bit set for saveNow).
  enum SavedFile : unsigned { kSaveSettings = 1, kSaveServers = 2, kSaveShares = 4, kSaveFriends = 8 };
  // Saves "pref.met", "server.met", the shared-directory list and "friend.met" as `files`
  // names them, each whole as save() does, on the caller's thread (commands call it when
  // they have changed a setting or a list, so that a crash right after loses nothing). The
  // shared-directory and friend lists are left alone until they have been loaded. A file
  // that cannot be written is alerted.
  void saveNow(unsigned files);
  // Takes the core down, saving every data file. Returns when everything has stopped.
  void stop();
  bool running() const { return running_.load(); }

  // ---- operations: what front ends ask of the client (callable from any thread) ----
  // Each is posted to the EventLoop and runs there in order.
  // Connects to `server`, or walks the listed servers best first when none is given.
  void connect(std::optional<ServerAddress> server);
  void disconnect();
  void getServerStats();
  void loadFilter(const std::string& path);
  void importServers(const std::string& path);
  void publish();
  void publishOne(std::unique_ptr<FileRecord> file);
  // Starts a download of `file` (a name, a size and a hash).
  void download(std::unique_ptr<FileRecord> file);
  // Starts downloads of many files with one event, in order: the download list changes
  // and the disk space is checked once for all of them.
  void download(std::vector<FileRecord> files);
  // Adds a server to the list; false when it is listed already (or the client is down).
  bool addServer(uint32_t ip, uint16_t port);
  // Takes up a link: a server link lists the server, a file link starts its download.
  // Returns what the parser found; nothing changes unless it is ok.
  LinkResult openLink(std::string_view text);

  // ---- user sessions (callable from any thread; no-ops before start()) ----
  // A record from a user search, a friend or a session: name, user hash, client ID, port
  // and, for a low ID, the server that gave it (the server in use when it has none).
  // Asks the client for its shared files (event 21); the answer arrives as
  // UserInterface::peerFilesRefresh and is read with browsedFiles.
  void browse(const ClientRecord& peer);
  // The last list of files `peer` answered a browse with, or none.
  std::optional<std::vector<FileRecord>> browsedFiles(const ClientRecord& peer);
  // Finds or opens the message session with `peer` (event 19); UserInterface::peerState
  // tells its number.
  void openSession(const ClientRecord& peer);
  // Sends a text in a connected session; false when it is not connected.
  bool sendMessage(uint32_t session, const std::string& text);
  bool closeSession(uint32_t session);
  // The open sessions in the order they were opened.
  std::vector<PeerSessions::SessionView> sessions();
  // Friends: added from any record, from the user-search result at a 0-based position or
  // from a session's peer; never two with one user hash. Each change is saved at once to
  // "friend.met" and told through UserInterface::friendsRefresh. False when nothing changed.
  bool addFriend(const ClientRecord& peer);
  bool addFriendFromUserSearch(size_t index);
  bool addFriendFromSession(uint32_t session);
  bool removeFriend(const MD4Hash& user_hash);
  std::vector<FriendInfo> friendList();
  // The sessions' wiring (null before start()).
  SessionWiring* sessionWiring() { return session_wiring_.get(); }

  // Posts an event of the loop (the handlers are the core's own, see registerEvents).
  void post(EventCode code, EventArgument argument = {}, bool urgent = false);

  // ---- the process-wide objects the command interpreter reads ----
  Preferences& prefs() { return prefs_; }
  ServerLink& serverLink() { return *link_; }
  PeerConnectionList& peers() { return *peers_; }
  ShareList& shareList() { return share_; }
  KnownFileList& knownFiles() { return known_; }
  FileRecordList& sharedFiles() { return shared_; }
  ClientRecordList& friends() { return friends_; }
  DownloadService* downloads();
  // The download manager's wiring (null before start()).
  DownloadWiring* downloadWiring() { return download_wiring_.get(); }
  // The client's own upload pool (null before start()).
  UploadService* uploads();
  // The client's own upload pool's wiring (null before start()).
  UploadWiring* uploadWiring() { return upload_wiring_.get(); }
  // The EventLoop (null before start()).
  EventLoop* eventLoop() { return loop_.get(); }
  // The thread where command lines run (the console's and the controller's); it takes
  // jobs from start() to stop().
  CommandRunner& commandRunner() { return *commands_; }
  // The plugged-in selection, else the client's own.
  CollectionSelection* collections();
  // The client's own collection selection (the `col` command's).
  CollectionWiring& ownCollections() { return *own_collections_; }
  // The IRC chat (null before start()); kept after stop() for its snapshots.
  ChatWiring* chat() { return chat_.get(); }
  // The client's own background hasher (part checks, the file being hashed); null before
  // start() and when a hasher is plugged in.
  HasherWiring* ownHasher() { return own_hasher_.get(); }
  // The port the peer door listens on, 0 when there is no door.
  uint16_t doorPort() const;
  // The peer door, null when there is none; valid between start() and stop().
  PeerDoor* peerDoor() const { return door_.get(); }
  // Opens the remote-control door on "adminDoorPort" when the admin name and password are
  // both set and the door is not open yet (start() does so, and so does the `pass`
  // command). True when the door is open. Callable from any thread while the client runs.
  bool openControlDoor();
  // The remote-control door, or null while it is not open.
  std::shared_ptr<ControlDoor> controlDoor();
  // The login attempts of every door that takes the admin name and password (the
  // remote-control door, the page on another address): one budget for them all. Any thread.
  LoginThrottle& loginThrottle() { return login_throttle_; }

  // A change of the shared directories from outside (commands, controller, shell): the
  // list takes the copy, the shared-file list is emptied and event 15 hands a fresh copy
  // to the hasher.
  void changeSharedDirectories(const std::vector<std::string>& directories);
  // The hasher's walk of the shared directories has ended (its done flag): publishing is
  // open from now on, and event 16 publishes the shared files to the server in use. The
  // hasher calls it from any thread; without a hasher the core calls it as soon as the
  // directories are handed over. Each new walk (event 15) closes publishing again until
  // the hasher calls this.
  void sharedFilesHashed();

 private:
  void registerEvents();
  // `peer` with the server in use filled in when it is a low ID without a server.
  ClientRecord reachable(const ClientRecord& peer);
  void hashSharedDirectories();
  // The hasher in use: the plugged-in one, else the client's own (null before start()).
  SharedFileHashing* hashing();

  Preferences& prefs_;
  // depends-on: the fan-out outlives everything that may call it.
  std::unique_ptr<UiFanout> fanout_;
  std::unique_ptr<ClientEvents> events_;
  std::unique_ptr<LinkWiring> wiring_;  // the link's and the peer list's meeting point
  std::shared_ptr<PreferenceRateLimits> limits_;
  // depends-on: the link and the peer list outlive the pool's connections, so they are
  // declared before the pool and destroyed after it.
  std::unique_ptr<PeerConnectionList> peers_;
  std::unique_ptr<ServerLink> link_;
  std::unique_ptr<EventLoop> loop_;
  // depends-on: declared after the loop and the lists its jobs use, so that it is
  // destroyed (and its thread ended) before them.
  std::unique_ptr<CommandRunner> commands_;
  std::unique_ptr<stsocketpool> pool_;
  std::vector<std::unique_ptr<WorkerTask>> workers_;
  // depends-on: declared after the pool, so that the chat (and its connection) goes first.
  std::unique_ptr<ChatWiring> chat_;
  std::shared_ptr<PeerDoor> door_;
  LoginThrottle login_throttle_;  // depends-on: outlives the doors that use it
  uint32_t server_save_period_ms_ = kServerSavePeriodMs;  // set before start()
  uint32_t server_save_wait_ms_ = 0;                       // the EventLoop's own
  // The server list's membership changes that "server.met" holds (set by every save).
  std::atomic<uint64_t> servers_saved_at_{0};
  // Opened from any thread by openControlDoor(); shut and dropped by stop().
  u9_mutex control_lock_;
  std::shared_ptr<ControlDoor> control_door_ GUARDED_BY(control_lock_);
  bool control_shut_ GUARDED_BY(control_lock_) = true;  // no door may open (not running, or stopping)
  // Doors that another message sink still passes lines to (see ControlDoor::shut); shell
  // thread only.
  std::vector<std::shared_ptr<ControlDoor>> retired_control_doors_;

  ShareList share_;
  KnownFileList known_;
  FileRecordList shared_;
  ClientRecordList friends_;

  // Made by start(); kept after stop() so that a front end may still read the list.
  std::unique_ptr<DownloadWiring> download_wiring_;
  // Made by start() with the download wiring. depends-on: declared after it, so that the
  // pool goes before the downloads it reads from.
  std::unique_ptr<UploadWiring> upload_wiring_;
  // Made by start(). depends-on: declared after the upload wiring, so that the sessions
  // and the connections they hold go first.
  std::unique_ptr<SessionWiring> session_wiring_;
  SharedFileHashing* hasher_ = nullptr;  // plugged in; else own_hasher_ is used
  CollectionSelection* collections_ = nullptr;  // plugged in; else own_collections_
  std::unique_ptr<CollectionWiring> own_collections_;
  std::function<void()> loaded_;

  std::atomic<bool> running_{false};
  std::atomic<bool> lists_loaded_{false};  // load() has run since start()
  bool started_ = false;  // shell thread only: start() ran and stop() has not
  int base_lock_ = -1;    // shell thread only: the lock file holding the base directory
  // Made by start() when no hasher is plugged in. depends-on: declared last, so that its
  // worker has ended before the lists and the loop it uses go.
  std::unique_ptr<HasherWiring> own_hasher_;
};

// The running client, null when none has started. Set by start(), cleared by stop().
Client* theClient();
