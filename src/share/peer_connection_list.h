// PeerConnectionList: every TCP connection to another client, incoming (peer door) or
// made by this client, plus the outgoing calls still under way (direct connect attempts
// and call-back requests through a server). It finds the connection to a peer, makes new
// calls within the "maxCon" limit, closes idle connections and broadcasts a message.
// One instance for the whole run, owned by the client core.
//
// Threads: add/remove on the socket-pool thread and the worker task; connect on the
// EventLoop, the download worker and the socket pool; tick on the EventLoop's idle pass.
// lock_ guards the lists. Connections are shared with the socket pool (std::shared_ptr);
// a connection leaves the list when it ends (onClosed), and a reference handed out stays
// usable afterwards (a packet sent to a closed connection is dropped).
// Lock order: lock_ before a connection's own lock (findLocked and add read a connection's
// peer record under lock_); a connection never calls into the list while holding its lock.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/client_record.h"
#include "u9min/threads/threads.h"

class Packet;
class PeerConnection;
class Preferences;
class PeerEvents;
class ServerGateway;
class socketpool;

class PeerConnectionList {
 public:
  enum ConnectResult : int {
    kConnected = 0,      // a connection to the peer exists
    kCalling = 1,        // a call is under way (new connection or call-back request)
    kBothLowId = 2,      // this client and the peer both have low IDs
    kRefused = 3,        // the peer is this client, or the call-back request failed
    kLimitReached = 4,   // the count of peer connections is at "maxCon"
  };
  static constexpr int32_t kIdleLimitMs = 120000;
  // A call that neither connects nor fails is forgotten after this long.
  static constexpr int32_t kCallExpiryMs = 60000;

  explicit PeerConnectionList(Preferences& prefs);
  PeerConnectionList(const PeerConnectionList&) = delete;
  PeerConnectionList& operator=(const PeerConnectionList&) = delete;

  // depends-on: the pool and the server gateway outlive every connection of this list.
  void start(socketpool& pool, ServerGateway* servers);
  void setEvents(PeerEvents* events);
  PeerEvents& events();
  Preferences& prefs() { return prefs_; }

  void add(std::shared_ptr<PeerConnection> connection);
  // False when the connection was not listed.
  bool remove(PeerConnection& connection);
  // A connection read its peer's hello or hello answer: calls to that peer are done.
  void identified(PeerConnection& connection);

  // Whether `peer` is this client: with a high ID, its ID and peer port; with a low ID, that
  // ID behind the server in use (ClientRecord::samePeer). Peers are told apart everywhere
  // by ClientRecord::samePeer.
  bool isThisClient(const ClientRecord& peer);

  // The first connection to `peer`, or null.
  std::shared_ptr<PeerConnection> find(const ClientRecord& peer);
  // Makes or finds a connection to `peer` (a ConnectResult). On kConnected `existing`
  // (when given) receives the connection. On kCalling the peer's hello later reaches
  // PeerEvents::peerIdentified.
  int connect(const ClientRecord& peer, std::shared_ptr<PeerConnection>* existing = nullptr);
  // True while a call to `peer` is under way (no connection yet).
  bool hasPendingCall(const ClientRecord& peer);
  // Forgets the calls to a low-ID client whose call-back failed (TCP 0x36, UDP 0x9E): `peer`
  // holds its ID and the server that said so.
  void callbackFailed(const ClientRecord& peer);
  // The caller gave up on `peer`: its calls are forgotten and the connections made to it
  // that have not read its hello answer are asked to close (the pool ends them and they
  // leave the list, freeing their place under "maxCon"). A connection the peer said hello
  // on is left alone: others may use it.
  void abandonCall(const ClientRecord& peer);

  // Idle times grow by `elapsed_ms`; connections idle past the limit get a close request.
  // Calls older than the call expiry are forgotten.
  void tick(uint32_t elapsed_ms);
  // A copy of `message` is queued on every connection that has said hello.
  void broadcast(std::unique_ptr<Packet> message);

  // Connections in the list (incoming and made).
  size_t count();
  // One line per connection, in list order (for `vp`).
  std::vector<std::string> descriptions();

  // Called by a connection the list made when its connect attempt ends without a socket.
  void callFailed(PeerConnection& connection);

 private:
  struct Call {
    ClientRecord peer;
    uint64_t id = 0;
    int32_t age_ms = 0;
    bool direct = false;  // an outgoing connection attempt (else a call-back request)
  };
  bool hasCallLocked(const ClientRecord& peer) REQUIRES(lock_);
  size_t openCountLocked() REQUIRES(lock_);
  void publishCountLocked() REQUIRES(lock_);
  std::shared_ptr<PeerConnection> findLocked(const ClientRecord& peer) REQUIRES(lock_);
  void dropCallsLocked(const ClientRecord& peer) REQUIRES(lock_);

  Preferences& prefs_;
  socketpool* pool_ = nullptr;
  ServerGateway* servers_ = nullptr;
  std::atomic<PeerEvents*> events_{nullptr};

  // Not re-entrant: nothing called under it comes back to the list (a close requested under
  // it happens later on the pool thread).
  u9_mutex lock_;
  std::vector<std::shared_ptr<PeerConnection>> connections_ GUARDED_BY(lock_);
  std::vector<Call> calls_ GUARDED_BY(lock_);
  uint64_t next_call_id_ GUARDED_BY(lock_) = 1;
};
