// ServerLink: the client's side of the index servers. Owns the ServerList, the one
// ServerConnection in use, the try list of a connect attempt, the search results with the
// extension cursor, and ExServer (the UDP exchange with any listed server).
// One instance, owned by the client core. Server connections and ExServer are shared with
// the socket pool (std::shared_ptr); each server connection tells the link when it ends
// (onClosed), and the link must outlive the pool's passes (stop the pool first).
//
// Threads:
// - EventLoop thread: connectTo/connectAny/disconnect/tryNext, searches and extension,
//   statistics, publishing, filter load, imports, the probe pass (tick);
// - socket-pool thread: the server connection's and ExServer's message handlers;
// - worker task: onConnected of a new server connection;
// - any thread (command interpreter, GUI, controller): the queries.
// lock_ guards the fields below it; the ServerList and the search results have their own
// locks. Lock order: lock_ before ServerList::lock(); neither is held while calling
// ServerEvents or the PeerGateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "records/file_record.h"
#include "server/search.h"
#include "server/server_events.h"
#include "server/link_actions.h"
#include "server/server_list.h"
#include "u9min/threads/threads.h"

class ExServer;
class Packet;
class PeerGateway;
class UDPPacket;
class u9_address;
class Preferences;
class ServerConnection;
class stsocketpool;


// What `g` shows about the server in use.
struct ServerStatus {
  std::string name;         // "Name" tag, else the dotted address
  std::string description;  // "Description" tag, else the name
  uint32_t ip = 0;
  uint16_t port = 0;
  bool logged_in = false;
  uint32_t users = 0;  // last 0x34
  uint32_t files = 0;
};

class ServerLink {
 public:
  static constexpr int kAutoConnectPeriodMs = 60000;
  // A server that accepts the connection but sends no ID change within this time is
  // given up like one that closed (otherwise a silent server would hold the link forever).
  static constexpr uint32_t kLoginTimeoutMs = 60000;

  // depends-on: `prefs` and `peers` outlive the link.
  ServerLink(Preferences& prefs, PeerGateway& peers);
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;
  ~ServerLink();

  // Start-up: the pool that carries server connections and ExServer's datagram socket
  // (bound to the preferences' local bind address, if any). REQUIRES: the pool runs.
  void start(stsocketpool& pool);
  // Where the link and its searches schedule their later work (tryNext, publish, searches).
  // Call once, before start(); without it that work is dropped.
  void setActions(LinkActions* actions);
  // Receiver of notifications (also for the search results); null drops them. The
  // receiver must outlive its time as receiver and any call still running on it.
  void setEvents(ServerEvents* events);
  ServerEvents& events();

  ServerList& serverList() { return list_; }
  SearchResults& results() { return results_; }

  // --- EventLoop-thread operations (the event handlers) ---
  // "Already trying to connect." while a walk is under way; "Already connected to that
  // server." for the server in use; otherwise the server in use is let go and this one
  // tried.
  void connectTo(uint32_t ip, uint16_t port);
  // "Already Connected." / "Already trying to connect."; otherwise walks the listed
  // servers best first (an empty list leaves the link idle).
  void connectAny();
  // Lets the server in use go and ends a walk; an attempt still in its connect job is
  // closed as soon as it connects instead of becoming the server in use.
  void disconnect();
  // Tries the next server of the walk ("Connecting to %s ...."); a server that cannot
  // be reached or does not log the client in prints "Can't connect to: %s" and the walk
  // goes on.
  void tryNext();
  void getServerStats();
  // Sends the search to the current server (0x16, or 0x1A for users) and restarts the
  // extension at the first listed server; "Not connected to a server." otherwise.
  void sendSearch(const std::shared_ptr<Search>& search, bool users);
  // Sends the search by UDP (0x98, or 0x9D for users) to the next listed server other than
  // the current one; "No more servers to extend to." at the end of the list.
  void extendToNext(const std::shared_ptr<Search>& search, bool users);
  // Publishes the shared files not yet published (0x15) when connected and the hasher is
  // done. Returns the number of files sent.
  size_t publish();
  // Adds one shared file to the shared list and publishes it when connected and the hasher
  // is done (before that, the end of the hasher's walk publishes it with the others).
  void publishOne(std::unique_ptr<FileRecord> file);
  // The probe pass over the server list, with the milliseconds since the previous pass;
  // also gives up a login that takes longer than the login timeout.
  void tick(uint32_t elapsed_ms);
  void setLoginTimeout(uint32_t ms) { login_timeout_ms_.store(ms); }
  // The auto-connect check of an idle pass: with "auto" on, no connection, and the
  // countdown at or below 0, restarts the countdown and schedules a connect to any server.
  void autoConnect(uint32_t elapsed_ms);

  // --- publishing inputs ---
  // The shared-file list (owned by the client core; items are FileRecords).
  void setSharedFiles(FileRecordList* shared);
  // The background hasher's done flag: false until its walk of the shared directories
  // ends (nothing is published before).
  void setHasherDone(bool done) { hasher_done_.store(done); }

  // --- used by the downloads and the peer connections ---
  // Sends on the TCP connection when (ip, port) is the server in use, else by UDP.
  void requestSources(const MD4Hash& file, uint32_t ip, uint16_t port);
  // Asks a server to have a low-ID client call this one back: 0x1C to the current
  // server, 0x9C by UDP to another. False when nothing could be sent (no server known
  // for the client, or the request needs the TCP link and there is none).
  bool requestCallback(uint32_t ip, uint16_t port, uint32_t client_id);

  // --- queries ---
  bool isConnected();  // a current connection exists (logged in or not)
  bool isLoggedIn();
  bool isTrying();
  std::optional<ServerStatus> status();
  // The ip and port of the current connection, if any.
  std::optional<ServerAddress> currentServer();
  size_t extensionCursor();
  // The local address of ExServer's datagram socket, or null before start().
  std::unique_ptr<u9_address> datagramAddress();

  // --- called by ServerConnection (socket-pool thread and worker task) ---
  void onConnectionUp(ServerConnection& connection);
  void onLoggedIn(ServerConnection& connection, uint32_t client_id);
  void onConnectionEnded(ServerConnection& connection, bool logged_in);
  void onServerCounts(ServerConnection& connection, uint32_t users, uint32_t files);
  // The login message with the client's own identity.
  std::unique_ptr<Packet> loginPacket();
  // Sends a packet on the current connection; false (packet dropped) without one.
  bool sendToServer(std::unique_ptr<Packet> packet);
  // Queues a datagram on ExServer (its destination is in the packet).
  void sendDatagram(std::unique_ptr<UDPPacket> datagram);

  Preferences& prefs() { return prefs_; }
  PeerGateway& peers() { return peers_; }
  stsocketpool* pool() { return pool_; }

 private:
  // Forgets the current connection (detached, asked to close) and returns it, so that the
  // caller tells ServerEvents once lock_ is released.
  std::shared_ptr<ServerConnection> closeCurrentLocked() REQUIRES(lock_);
  void abandonPendingLocked() REQUIRES(lock_);

  Preferences& prefs_;
  PeerGateway& peers_;
  ServerList list_;
  SearchResults results_;
  ServerEvents default_events_;
  std::atomic<ServerEvents*> events_{&default_events_};
  stsocketpool* pool_ = nullptr;
  LinkActions* actions_ = nullptr;  // set before start()
  std::shared_ptr<ExServer> ex_server_;  // shared with the pool; set by start()
  std::atomic<bool> hasher_done_{false};
  std::atomic<int32_t> auto_countdown_ms_{-1};  // EventLoop thread only; atomic for tests
  std::atomic<uint32_t> login_timeout_ms_{kLoginTimeoutMs};

  // Re-entrant: some of the link's operations run others that take it again.
  u9_critical_section lock_;
  std::shared_ptr<ServerConnection> current_ GUARDED_BY(lock_);
  std::shared_ptr<ServerConnection> pending_ GUARDED_BY(lock_);  // attempt in the connect job
  bool trying_ GUARDED_BY(lock_) = false;
  std::deque<std::unique_ptr<ServerRecord>> try_list_ GUARDED_BY(lock_);  // next first
  size_t extension_cursor_ GUARDED_BY(lock_) = 0;
  uint32_t connected_at_ms_ GUARDED_BY(lock_) = 0;  // client clock when current_ was set
  uint32_t users_ GUARDED_BY(lock_) = 0;  // last 0x34
  uint32_t files_ GUARDED_BY(lock_) = 0;
  FileRecordList* shared_ GUARDED_BY(lock_) = nullptr;
  std::vector<MD4Hash> published_ GUARDED_BY(lock_);  // sorted by bytes
};
