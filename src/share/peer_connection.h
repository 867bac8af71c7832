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
  // What is queued for the peer: at the pause bounds its requests are no longer read until
  // it has taken its answers (well above the data messages an upload keeps queued,
  // UploadPool::kPacketsInFlight); past the ceilings, far below what a peer that never
  // reads would make this client hold, the connection is dropped (Connection::send).
  static constexpr size_t kPauseSendQueueBytes = 1024 * 1024;
  static constexpr size_t kPauseSendQueuePackets = 256;
  static constexpr size_t kMaxSendQueueBytes = 2 * 1024 * 1024;
  static constexpr size_t kMaxSendQueuePackets = 4096;
  // Hello byte: the length of the user hash that follows.
  static constexpr uint8_t kHashLength = 16;
  // The largest body a hello (or hello answer, one byte shorter) that reads can have:
  // opcode, hash length, the record, the server's ip and port. Until the peer has said
  // who it is, no larger frame is taken in.
  static constexpr uint32_t kMaxHelloBody = 1 + 1 + ClientRecord::kMaxNetworkBytes + 4 + 2;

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
  uint32_t largestFrameBody() const override;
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
// "maxCon"; each accepted socket becomes a PeerConnection listed in the list. The unfinished
// messages of its connections hold at most `frame_memory_bytes` together, and one that
// gains no byte for FrameWatch::kDefaultStallMs is dropped (dropStalledFrames, called on a
// tick).
class PeerDoor : public Door {
 public:
  // `clock` null: the client clock.
  PeerDoor(PeerConnectionList& list, uint16_t port, socketpool& pool, size_t frame_memory_bytes,
           FrameWatch::Clock clock = nullptr);

  // Drops the connections whose unfinished message stalled; how many. Any thread.
  size_t dropStalledFrames() { return frameWatch()->dropStalled(); }

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket,
                                             socketpool& pool) override;

 private:
  PeerConnectionList& list_;
};
