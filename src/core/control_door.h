// ControlDoor: the remote-control listener on the admin port. A controller connects, logs
// in with the admin name and password, and then drives the client with the requests of
// ControlRequests; at most one controller is logged in at a time.
//
// The door is also the client's MessageSink while it is open: each line printed goes to the
// logged-in controller as 0xB4 and then to the sink that was current before the door
// (alerts go to the controller as 0xB5 when one is logged in, else to that sink).
//
// Logins are refused while the admin name or password is empty; credentials are compared
// in constant time; an address whose login failed waits before its next attempt is looked
// at, and while the door's window of failures is full every address waits
// (LoginThrottle): an attempt that comes sooner is held, unanswered, and compared once
// the wait is over. One attempt per address is held at a time (another one from that
// address meanwhile is refused); a held attempt goes with its connection. A controller's
// traffic is outside the pool's byte budgets, on its own connection only.
//
// Ownership: the client core makes the door (std::make_shared), opens it after the socket
// pool and closes it on shut-down; the pool holds it while it listens. Threads: accepts,
// logins and requests on the pool thread, except command lines: they run on the client's
// CommandRunner, and so do the requests that come after one until it is done, so that a
// slow command never stalls the pool and a controller's requests keep their order;
// printing from any thread; the status pushes on the door's own status task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/control_requests.h"
#include "core/login_throttle.h"
#include "net/door.h"
#include "net/task.h"
#include "settings/message_sink.h"

class Client;
class CommandRunner;
class ControlDoor;

// The client operations behind the controller's requests, and the pushes of the door.
class ClientControlActions : public ControlActions {
 public:
  // depends-on: `client` outlives the actions.
  explicit ClientControlActions(Client& client) : client_(client) {}

  void stop() override;
  void command(const std::string& line, MessageSink& out) override;
  void connect(uint32_t ip, uint16_t port) override;
  void disconnect() override;
  void search(std::shared_ptr<Search> search, bool users) override;
  void extendSearch(std::shared_ptr<Search> search, bool users) override;
  void serverStats() override;
  void downloadResult(const MD4Hash& hash) override;
  void downloadFile(std::unique_ptr<FileRecord> file) override;
  void changeDownload(const MD4Hash& hash, char option) override;
  void setPriority(const MD4Hash& hash, int priority) override;
  void removeServer(uint32_t ip, uint16_t port) override;
  void addServer(uint32_t ip, uint16_t port) override;
  void setServerPreference(uint32_t ip, uint16_t port, uint32_t preference) override;
  void writeServers(u9_stream& out) override;
  void writeFriends(u9_stream& out) override;
  void writeSharedDirectories(u9_stream& out) override;
  void writeSharedFiles(u9_stream& out) override;
  void writeOptions(u9_stream& out) override;

  // The packets a controller receives right after its login: 0xB6 when logged in to a
  // server, one 0xBC per download, one 0xBE per upload.
  void initialState(const std::function<void(std::unique_ptr<Packet>)>& send);
  // The 0xC5 and 0xC6 payloads.
  void writeDownloadStatus(u9_stream& out);
  void writeUploadStatus(u9_stream& out);

 private:
  // The server list changed: "server.met" is saved off the pool thread.
  void saveServersSoon();

  Client& client_;
};

// One controller connection: greeted by a successful login, then its requests.
//
// A login that the door holds (too soon after a failure from the address) stays with the
// connection until the door releases it; the frames that come after it meanwhile (a
// controller may send its first requests right behind the login) are kept, up to
// kHeldFrameBytes, and handled in order once the login succeeds. The release comes from
// the door's status task; the login is then answered on the pool thread, in the
// connection's next pass.
class ControllerConnection : public Connection {
 public:
  // The most bytes of frames kept behind a held login; past it the connection is dropped.
  static constexpr size_t kHeldFrameBytes = 64 * 1024;
  // The largest body a login that reads can have: the opcode and two strings of 16-bit
  // length (65,534 bytes at most each: the length 0xFFFF does not read).
  static constexpr uint32_t kMaxLoginBody = 1 + 2 * (2 + 0xFFFE);

  // depends-on: `actions` and `runner` outlive the connection and its queued requests.
  ControllerConnection(std::weak_ptr<ControlDoor> door, ControlActions& actions, CommandRunner& runner,
                       std::unique_ptr<u9_socket> socket, socketpool& pool);

  bool handleFirstMessage(uint8_t opcode, u9_memory_stream& body) override;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;
  bool isReady() override;
  void doTask(socketpool& pool) override;
  // The controller is not held to the transfer limits: it is the user at another screen.
  bool usesBudgets() const override { return false; }

  bool loggedIn() const { return logged_in_.load(); }
  // A login attempt is held, waiting for its release.
  bool holding() const { return holding_.load(); }
  // The door's wait for the held login is over: the next pass answers it. Any thread.
  void releaseHeld();
  ControlRequests& requests() { return requests_; }

 protected:
  void onClosed() override;
  // Before the login only a login frame may come, and it is small: a larger announced body
  // drops the connection before its bytes are taken in.
  uint32_t largestFrameBody() const override;

 private:
  struct HeldLogin {
    std::string name;
    std::string password;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> later;  // frames after it, in order
    size_t later_bytes = 0;
  };
  // The login (and what came behind it) of the latest attempt; false drops the connection.
  // Pool thread, lock_ held.
  bool attemptLogin(HeldLogin attempt);

  std::weak_ptr<ControlDoor> door_;
  ControlRequests requests_;
  std::atomic<bool> logged_in_{false};
  std::optional<HeldLogin> held_;        // pool thread
  // held_ is set, or the door has just recorded the attempt as held (it sets this before
  // the record shows, so that no late-login sweep finds a held attempt not holding).
  std::atomic<bool> holding_{false};
  friend class ControlDoor;
  std::atomic<bool> release_due_{false};  // set by releaseHeld(), taken by the next pass
};

class ControlDoor : public Door, public MessageSink {
 public:
  static constexpr std::chrono::milliseconds kStatusPeriod{3000};
  // Connections that have not logged in yet, at most, from one address and from all. A
  // connection beyond either bound closes the oldest one not logged in of its address (or,
  // for the door-wide bound, of the address that holds the most): whoever holds idle
  // connections loses their own first, and a controller from another address gets its
  // turn. The
  // sockets of the door, closing ones included, stay below twice the door-wide bound
  // plus the controller's: the listener accepts no more meanwhile.
  static constexpr size_t kPendingPerAddress = 4;
  static constexpr int kPendingConnections = 32;
  // A connection that has not logged in within this time is closed, so that strangers
  // cannot hold the pending places.
  static constexpr std::chrono::milliseconds kLoginTimeout{30000};
  // What is queued for a controller: at the pause bounds its requests wait until it has
  // read its answers; past the ceilings (pushed lines and status that come without a
  // request) it is dropped rather than held in memory.
  static constexpr size_t kSendQueuePauseBytes = 4u * 1024 * 1024;
  static constexpr size_t kSendQueuePausePackets = 1024;
  static constexpr size_t kSendQueueCeiling = 32u * 1024 * 1024;
  static constexpr size_t kSendQueueCeilingPackets = 65536;
  // What the unfinished messages of the door's connections may hold together: one
  // controller's largest message and a login from each other connection the door admits.
  static constexpr size_t kFrameMemoryBytes =
      kMaxPacketBody + size_t(2 * (kPendingConnections + 1)) * ControllerConnection::kMaxLoginBody;

  // depends-on: `client` outlives the door.
  ControlDoor(Client& client, uint16_t port, socketpool& pool);
  ~ControlDoor() override;

  // Opens the listener and the status task, and makes the door the current message sink.
  // False (nothing installed) when the port cannot be listened on.
  bool open();
  // Ends the controller's session, stops the status task and puts the previous sink back.
  // False when another sink has been installed over the door since: that sink may still
  // pass lines to the door, which must then stay alive. REQUIRES: the socket pool has stopped.
  bool shut();

  enum class Login { accepted, refused, held };
  // The login of `connection` with these credentials (pool thread). accepted: it became
  // the controller. refused: the reason is printed and the caller drops the connection.
  // held: the address must wait first; the connection keeps the attempt and tries again
  // when releaseDueLogins() releases it.
  Login login(ControllerConnection& connection, const std::string& name, const std::string& password);
  // Releases the held logins whose wait is over (status task; tests call it after moving
  // the throttle's clock).
  void releaseDueLogins();
  // The time until the first held login is due, if one is held.
  std::optional<std::chrono::milliseconds> nextRelease();
  // `connection` has closed: the controller slot is free again when it held it.
  void released(ControllerConnection& connection);
  // The watch flags of the controller changed: the status task looks at them now.
  void watchChanged();
  // Sends the watched lists to the controller (status task).
  void pushStatus();
  // Closes the connections that did not log in in time, on the throttle's clock (a held
  // login is not late: its wait is bounded by the throttle's), and those whose unfinished
  // message gained no byte for the frame watch's stall limit (status task).
  void closeLateLogins();
  // Connections accepted and not logged in yet, from anywhere or from `ip` (for the tests).
  size_t pendingLogins();
  size_t pendingLoginsFrom(uint32_t ip);
  // Logins held now (for the tests).
  size_t heldLogins();

  std::shared_ptr<ControllerConnection> controller();
  LoginThrottle& throttle() { return throttle_; }
  ClientControlActions& actions() { return actions_; }
  // REQUIRES: before open(). Tests shorten the period of the status pushes.
  void setStatusPeriod(std::chrono::milliseconds period) { status_period_ = period; }
  std::chrono::milliseconds statusPeriod() const { return status_period_; }
  // REQUIRES: before open().
  void setLoginTimeout(std::chrono::milliseconds timeout) { login_timeout_ = timeout; }

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) override;
  void show(const char* text) override;
  void showAlert(const char* text) override;

 private:
  class StatusTask;
  class PendingLimit;

  Client& client_;
  ClientControlActions actions_;
  LoginThrottle& throttle_;  // the client's: one budget for every door that takes a password
  std::chrono::milliseconds status_period_ = kStatusPeriod;
  std::chrono::milliseconds login_timeout_ = kLoginTimeout;
  std::unique_ptr<StatusTask> status_;
  std::shared_ptr<std::atomic<int>> open_connections_;
  std::atomic<MessageSink*> previous_{nullptr};  // the sink before open(); null while shut
  u9_mutex controller_lock_;
  std::shared_ptr<ControllerConnection> controller_ GUARDED_BY(controller_lock_);
  // Accepted connections not logged in yet, in the order they came.
  struct Pending {
    std::weak_ptr<ControllerConnection> connection;
    LoginThrottle::Clock::time_point accepted;
    uint32_t ip = 0;  // network order
  };
  // Whether `p` still waits for its login: open and not logged in.
  static bool waitsForLogin(const Pending& p);
  // Makes room for one more pending connection from `ip`: drops the entries that no longer
  // wait and returns the one to close (the oldest of `ip` at its bound, else at the door's
  // bound the oldest of the address with the most), or null.
  std::shared_ptr<ControllerConnection> pendingToClose(uint32_t ip) REQUIRES(controller_lock_);
  std::vector<Pending> pending_ GUARDED_BY(controller_lock_);
  // Held logins: at most one per address.
  struct Held {
    std::weak_ptr<ControllerConnection> connection;
    uint32_t ip = 0;  // network order
  };
  std::vector<Held> held_ GUARDED_BY(controller_lock_);
};
