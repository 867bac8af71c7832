// PeerConnection: one TCP connection to another client (the hello, hello answer and ID
// change are handled here; every other message goes to PeerEvents::peerMessage), and
// PeerDoor, the listening door that makes them. Shared with the socket pool
// (std::shared_ptr); listed in the PeerConnectionList from the time it is on the pool
// until it ends (onClosed).
// Threads: message handling on the socket-pool thread; onConnected on the worker task;
// send/requestClose and the record queries from any thread. record_lock_ guards the peer's
// record and server address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "records/client_record.h"
#include "net/connection.h"
#include "net/door.h"
#include "u9min/threads/threads.h"

class Packet;
class PeerConnectionList;
class Preferences;

class PeerConnection : public Connection {
 public:
  // Ceiling of what is queued for the peer, in frame bytes: well above the data messages
  // an upload keeps queued (UploadPool::kPacketsInFlight), far below what a peer that sends
  // requests but never reads would make this client hold. Past it the connection is dropped (Connection::send).
  static constexpr size_t kMaxSendQueueBytes = 2 * 1024 * 1024;
  // Hello byte: the length of the user hash that follows.
  static constexpr uint8_t kHashLength = 16;
  enum : uint8_t {
    kHello = 0x01,
    kOutOfDate = 0x05,
    kHelloAnswer = 0x4C,
    kIdChanged = 0x4D,
  };

  // Outgoing, to the peer `peer` at (ip, port).
  PeerConnection(PeerConnectionList& list, const ClientRecord& peer, uint32_t ip,
                 uint16_t port);
  // Accepted by the door. REQUIRES: listed (PeerConnectionList::add) once made.
  PeerConnection(PeerConnectionList& list, std::unique_ptr<u9_socket> socket,
                 socketpool& pool);
  ~PeerConnection() override;

  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;
  void receivePassDone() override;
  // Sends the hello before the connection joins its pool, and lists it.
  void onConnected() override;
  void onConnectFailed() override;

  // The peer's record (a copy), valid once `identified()`; for an outgoing connection it
  // starts as the record that was called.
  ClientRecord peer();
  bool identified() const { return identified_.load(); }
  uint32_t peerServerIp();
  bool outgoing() const { return outgoing_; }

  // Idle time in ms since the last message in either direction (the list's tick adds).
  int32_t idleMs() const { return idle_ms_.load(); }
  void addIdle(int32_t ms) { idle_ms_.fetch_add(ms); }
  void touch() { idle_ms_.store(0); }
  // Queues a message and counts it as activity.
  void sendMessage(std::unique_ptr<Packet> packet);

  // "name (a.b.c.d:port)" for `vp`.
  std::string description();

  // The bodies of the three identity messages, built from this client's own identity.
  // hello = 0x01 | 16 | own record | server ip | server port;
  // hello answer = 0x4C | own record | server ip | server port;
  // ID change = 0x4D | client ID | server ip.
  // The server address is the one that gave the client its ID (Preferences).
  static std::unique_ptr<Packet> makeHello(const Preferences& prefs);
  static std::unique_ptr<Packet> makeHelloAnswer(const Preferences& prefs);
  static std::unique_ptr<Packet> makeIdChange(uint32_t client_id, uint32_t server_ip);

 private:
  void onClosed() override;
  // Reads the peer's record and server address; false when the body does not hold them.
  bool readIdentity(u9_memory_stream& body);

  PeerConnectionList& list_;
  const bool outgoing_;
  std::atomic<bool> identified_{false};
  std::atomic<int32_t> idle_ms_{0};

  u9_mutex record_lock_;
  ClientRecord peer_ GUARDED_BY(record_lock_);
  uint32_t peer_server_ip_ GUARDED_BY(record_lock_) = 0;
  uint16_t peer_server_port_ GUARDED_BY(record_lock_) = 0;
};

// The door for other clients: accepts while the count of peer connections is below twice
// "maxCon"; each accepted socket becomes a PeerConnection listed in the list.
class PeerDoor : public Door {
 public:
  PeerDoor(PeerConnectionList& list, uint16_t port, socketpool& pool);

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket,
                                             socketpool& pool) override;

 private:
  PeerConnectionList& list_;
};
