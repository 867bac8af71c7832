// An in-process client for the server-link tests: preferences in a scratch directory, the
// socket pool with one worker, the event loop, the server link, the peer connection list
// and (for a reachable client) the peer door, wired the way the client core wires them.
// The events it sees are recorded and can be waited for.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/preferences.h"
#include "net/net_settings.h"
#include "net/st_socket_pool.h"
#include "net/worker_task.h"
#include "core/event_loop.h"
#include "core/link_wiring.h"
#include "server/server_events.h"
#include "server/server_link.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"
#include "share/peer_events.h"
#include "loopback.h"
#include "server_test_util.h"

namespace server_test {

class RecordingEvents : public ServerEvents, public PeerEvents {
 public:
  void connected(const std::string& name) override { note([&] { connected_.push_back(name); }); }
  void disconnected() override { note([&] { ++disconnected_; }); }
  void serverIdentified(const std::string& name) override { note([&] { identified_as_.push_back(name); }); }
  void serverCounts(uint32_t users, uint32_t files) override { note([&] { users_ = users; files_ = files; ++counts_; }); }
  void extendingTo(const std::string& name) override { note([&] { extended_.push_back(name); }); }
  void fileResults(size_t first, size_t count, bool more) override {
    note([&] {
      file_results_ += count;
      ++file_result_calls_;
    });
  }
  void clientResults(size_t count) override { note([&] { client_results_ = count; ++client_lists_; }); }
  void callbackFailed(const ClientRecord& peer) override {
    note([&] { failed_callbacks_.push_back(peer.clientId()); });
  }
  void peerIdentified(PeerConnection& connection, uint8_t opcode) override {
    ClientRecord peer = connection.peer();
    note([&] { identified_.push_back({peer.clientId(), opcode}); });
  }

  // Waits until `done` (evaluated under the lock) holds; false after the limit.
  bool waitUntil(const std::function<bool(RecordingEvents&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return done(*this); });
  }

  // Read under the lock (inside waitUntil) or after the threads are quiet.
  std::vector<std::string> connected_;
  int disconnected_ = 0;
  std::vector<std::string> identified_as_;
  uint32_t users_ = 0, files_ = 0;
  int counts_ = 0;
  std::vector<std::string> extended_;
  size_t file_results_ = 0;
  int file_result_calls_ = 0;
  size_t client_results_ = 0;
  int client_lists_ = 0;
  struct Identified {
    uint32_t client_id;
    uint8_t opcode;
  };
  std::vector<Identified> identified_;
  std::vector<uint32_t> failed_callbacks_;

 private:
  void note(const std::function<void()>& change) {
    std::lock_guard<std::mutex> hold(lock_);
    change();
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
};

class ClientRig {
 public:
  // `reachable`: a peer door listens on the client's port, so a server's connect-back
  // reaches it and gives a high ID.
  ClientRig(const std::string& name, bool reachable) {
    prefs.load(dir.path().string());
    prefs.setUserName(name);
    prefs.setPort(support::freeServerPortPair("127.0.0.2"));
    link.setEvents(&events);
    peers.setEvents(&events);
    pool.start();
    worker = std::make_unique<WorkerTask>(pool);
    worker->start();
    link.start(pool);
    peers.start(pool, &wiring);
    if (reachable) {
      door = std::make_shared<PeerDoor>(peers, prefs.port(), pool, size_t(prefs.frameMemoryMiB.load()) << 20);
      door->listen(500);
    }
    wiring.bind(link, peers, loop);
    loop.start();
  }
  ~ClientRig() {
    loop.stop();
    worker->stop();
    pool.stop();
    pool.destroyAll();
  }

  // Connects to one server and waits for the login to finish.
  bool loginTo(uint32_t ip, uint16_t port) {
    wiring.connect(ServerAddress{ip, port});
    return events.waitUntil([](RecordingEvents& e) { return !e.connected_.empty(); }) &&
           eventually([&] { return link.isLoggedIn(); });
  }

  ScratchDir dir;
  Preferences prefs;
  RecordingEvents events;
  PeerConnectionList peers{prefs};
  LinkWiring wiring;
  ServerLink link{prefs, wiring};
  stsocketpool pool;
  std::unique_ptr<WorkerTask> worker;
  EventLoop loop;
  std::shared_ptr<PeerDoor> door;
};

}  // namespace server_test
