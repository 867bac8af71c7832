// Connection: one TCP connection served by a socket pool. It owns its socket, one incoming
// Packet being assembled and a queue of outgoing packets; on each pass of the pool it
// moves at most one packet's worth of bytes in each direction and hands every complete
// incoming message to its handler. The server, peer and controller connections are
// subclasses that override the handlers and the connection events.
//
// Ownership: connections live in std::shared_ptr (make them with std::make_shared); the
// pool holds one reference while the connection is on its lists, a ConnectJob holds one
// during an outgoing attempt, and owners elsewhere may hold their own. close() ends the
// connection (socket closed, onClosed() called) once; the object lives on until the last
// reference goes.
//
// Threads: doTask(), isReady(), close() and the registration calls run on the pool
// thread; send() and requestClose() may come from any thread (the send queue has its own
// lock; the flag is atomic). The connection lock is held for a whole work pass, so a
// subclass that needs a consistent view from another thread takes the same lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "formats/packet.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/socket.h"
#include "u9min/threads/threads.h"

class FrameWatch;
class socketpool;
class PoolWaker;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Readiness bits found by isReady().
  enum : int { Readable = U9_READABLE, Writable = U9_WRITABLE, Failed = U9_ERROR_EVENT };

  // What one pass takes from one connection at most when messages are already waiting.
  static constexpr int kMessagesPerPass = 32;
  static constexpr uint32_t kBytesPerPass = 512 * 1024;

  // An outgoing connection to `ip` (network order) and `port`: no socket and no pool yet.
  Connection(uint32_t ip, uint32_t port);
  // An accepted socket, served by `pool`. The address is the socket's peer address.
  Connection(std::unique_ptr<u9_socket> socket, socketpool& pool);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // One pass of work (pool thread): one packet advanced on each side, at most one message
  // handled.
  virtual void doTask(socketpool& pool);
  // Handles one complete message; `body` stands just after the opcode. False drops the
  // connection. The default logs "Unknown msg from Connection: %d\n" and keeps it.
  virtual bool handleMessage(uint8_t opcode, u9_memory_stream& body);
  // Called instead of handleMessage() until the greeted flag is set. The default sets it
  // and hands the message to handleMessage().
  virtual bool handleFirstMessage(uint8_t opcode, u9_memory_stream& body);
  // After a pass that handled one or more messages, with every message that had arrived
  // taken in (or the pass's share used up): answers that depend on all of them (the next
  // block request) go out once here rather than once per message. Connection lock held.
  virtual void receivePassDone() {}
  // Takes the socket out of the pool's socket set, closes it and calls onClosed(). Runs
  // once; later calls do nothing. REQUIRES: the pool thread, a connection that is on no
  // running pool, or a stopped pool; other threads use requestClose().
  virtual void close();
  virtual bool acceptsConnections() const { return false; }
  // Called by the connect job after a successful connect, before the connection joins
  // its pool (a packet sent here goes out first).
  virtual void onConnected() {}
  // Called by the connect job when the connection could not be made. The default ends
  // the connection (close()).
  virtual void onConnectFailed();
  // Pool thread, after a wait that found events: true when the connection is to be served
  // in this pass (sets busy).
  virtual bool isReady();
  // Puts the socket into the pool's socket set for what the connection waits for.
  virtual void registerWith(u9_socket_set& set);
  virtual std::string addressText() const { return address_text_; }
  // The socket's local address (its port once the system picked one), or null.
  std::unique_ptr<u9_address> localAddress() const;

  // The events the connection waits for now (readable and errors always, writable while a
  // packet waits to go out).
  virtual int wantedEvents() const;
  // Whether the pool's byte budgets govern this connection's traffic (a listening door or
  // a datagram socket is not limited).
  virtual bool usesBudgets() const { return true; }

  // Queues a packet (the connection owns it from now on). Callable from any thread. A
  // packet sent to a closed connection is dropped.
  void send(std::unique_ptr<Packet> packet);
  // The next pass removes the connection from its pool. Callable from any thread.
  void requestClose();
  // Bounds of the send queue, in the memory its packets hold (Packet::memoryBytes) and in
  // packets; 0 means none. While the queue is at a pause bound the connection's incoming
  // messages are not read, so a peer that asks without reading the answers is not heard
  // until it reads them; a packet that would take the queue past a ceiling is dropped and
  // counted, and the connection asked to close, for what is queued without a request.
  // Callable from any thread.
  struct SendQueueBounds {
    size_t pause_bytes = 0;
    size_t pause_packets = 0;
    size_t ceiling_bytes = 0;
    size_t ceiling_packets = 0;
  };
  void setSendQueueBounds(const SendQueueBounds& bounds);
  // True while the send queue is at a pause bound: incoming messages wait.
  bool readingPaused() const;
  size_t queuedBytes() const { return queued_bytes_.load(); }
  // Packets dropped at the send-queue ceiling.
  size_t refusedPackets() const { return refused_packets_.load(); }
  // Puts the unfinished frames of the default receive path under `watch` (the door's):
  // what a frame holds is reported as its bytes arrive, and the connection is dropped when
  // the watch says so. REQUIRES: before the connection joins its pool.
  void watchFrames(std::shared_ptr<FrameWatch> watch);
  // Gives an outgoing connection its connected socket and its pool.
  void setSocket(std::unique_ptr<u9_socket> socket, socketpool& pool);

  uint32_t ip() const { return ip_; }
  uint32_t port() const { return port_; }
  socketpool* pool() const { return pool_; }
  bool greeted() const { return greeted_; }
  bool closeRequested() const { return close_requested_.load(); }
  bool closed() const { return closed_.load(); }
  int events() const { return events_; }
  size_t queuedPackets() const { return queued_.load(); }
  uint32_t bytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  uint32_t bytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  // A connection exempt from the budgets (the controller) zeroes its counters.
  void resetByteCounters();
  u9_critical_section& lock() { return lock_; }

  // Pool internals (pool thread): joins the pool that serves the connection, and keeps the
  // socket set's registration in line with `events`.
  void attachPool(socketpool& pool);
  void updateRegistration(u9_socket_set& set, int events);

 protected:
  // Called once when the connection ends (closed by either side, removed, refused or
  // failed to connect), on the thread that ends it: the pool thread, or a worker for a
  // failed attempt.
  virtual void onClosed() {}
  // The socket reported an error or a hang-up before it was read (pool thread, before the
  // connection is removed); `error` is the socket's pending error, 0 when it has none.
  virtual void onSocketFailed(int error) {}

  // The receiving side of a pass (pool thread, lock_ held): reads what the socket has of
  // the next frame within `budget` bytes, counting them in `moved`. kDone hands the whole
  // body (opcode first) in `body`, valid until finishFrame(). The default receives into a
  // Packet; a subclass may bring its own bounded receive path.
  enum class Receive { kBroken, kPending, kDone };
  virtual Receive receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body);
  // The frame handed by receiveFrame() has been handled: its buffer may be reused.
  virtual void finishFrame();
  // The largest body the next frame may announce (pool thread, lock_ held): a frame that
  // announces more drops the connection before any of its body is taken in. A connection
  // that has not said who it is yet takes no more than its greeting can be.
  virtual uint32_t largestFrameBody() const { return kMaxPacketBody; }

  // The first queued packet (the queue keeps it), or null.
  Packet* frontPacket();
  // Unlinks the first queued packet and hands it over.
  std::unique_ptr<Packet> popPacket();
  void addBytesSent(uint32_t n) { bytes_sent_.fetch_add(n, std::memory_order_relaxed); }
  void addBytesReceived(uint32_t n) { bytes_received_.fetch_add(n, std::memory_order_relaxed); }
  void setGreeted() { greeted_ = true; }
  // A reference to this connection for the pool's lists.
  std::shared_ptr<Connection> self() { return shared_from_this(); }
  // Lock held, pool thread: advances the first queued packet within the pool's send
  // budget. False when the socket broke and the connection was handed for removal.
  // `spent`: bytes already sent in this pass, out of the pool's send budget. `finished`, when
  // given, is set when the packet went out whole.
  bool sendFront(socketpool& pool, uint32_t spent = 0, bool* finished = nullptr);
  // The pass's budgets as they apply to this connection: the pool's, or no limit for a
  // connection outside the budgets (usesBudgets() false), which spends nothing of them.
  int32_t sendBudgetIn(const socketpool& pool) const;
  int32_t receiveBudgetIn(const socketpool& pool) const;
  // Removes this connection from `pool`, or logs "ERROR: socketPool NULL\n" without one.
  void removeFrom(socketpool* pool);

  // Held for a whole work pass; re-entrant, as the message handlers that run under it may
  // call back into their connection.
  u9_critical_section lock_;
  std::unique_ptr<u9_socket> socket_;  // pool thread (worker before the connection joins)
  socketpool* pool_ = nullptr;
  int events_ = 0;     // pool thread: readiness found by the last isReady()
  bool busy_ = false;  // pool thread: picked for service in the current pass
  uint32_t ip_;        // network order
  uint32_t port_;
  std::string address_text_;

 private:
  Packet incoming_;  // pool thread: the frame being received, reused frame after frame
  // Set before the connection joins its pool, then read on the pool thread (and by close()).
  std::shared_ptr<FrameWatch> frame_watch_;
  uint32_t frame_key_ = 0;
  bool greeted_ = false;  // pool thread
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> bytes_sent_{0};
  std::atomic<uint32_t> bytes_received_{0};

  u9_mutex send_lock_;
  std::deque<std::unique_ptr<Packet>> send_queue_ GUARDED_BY(send_lock_);  // oldest first
  std::shared_ptr<PoolWaker> waker_ GUARDED_BY(send_lock_);
  std::atomic<size_t> queued_{0};                   // send_queue_.size(), readable without lock
  std::atomic<size_t> queued_bytes_{0};             // memory held by send_queue_; written under send_lock_
  std::atomic<size_t> pause_bytes_{0};              // SendQueueBounds; 0: none
  std::atomic<size_t> pause_packets_{0};
  std::atomic<size_t> ceiling_bytes_{0};
  std::atomic<size_t> ceiling_packets_{0};
  std::atomic<size_t> refused_packets_{0};

  u9_socket_set* registered_set_ = nullptr;  // pool thread: the set the socket is in
  int registered_events_ = 0;                // pool thread
};

// "%d.%d.%d.%d" of the four address bytes in memory order (network order).
std::string ipToText(uint32_t ip);
// The address of text of the form "%d.%d.%d.%d" (each number taken modulo 256), or 0 when
// the text is null or does not give four numbers.
uint32_t textToIp(const char* text);
