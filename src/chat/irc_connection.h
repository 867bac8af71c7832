// IrcConnection: the chat's TCP connection to its IRC server, served by the client's socket
// pool like every other connection (and made through the proxy connector). It carries
// plain text lines instead of the network's frames: each read takes at most kReadBytes,
// the bytes go into an IrcLineBuffer, and every read that completes lines hands them to the
// listener at once. An unfinished line of IrcLineBuffer::kMaxPending bytes ends the
// connection. Outgoing text leaves as queued TextPackets.
//
// Threads: the pool thread reads, writes and closes; sendText() and requestClose() from any
// thread. listener_lock_ guards the listener; it is held while the listener is called, so
// that detach() returns only when no call is running and none will come.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chat/irc_text.h"
#include "net/connection.h"
#include "u9min/threads/threads.h"

class IrcConnection : public Connection {
 public:
  static constexpr int kReadBytes = 1024;
  // Text queued for the server at most; past it the connection is dropped.
  static constexpr size_t kMaxQueuedBytes = 1024 * 1024;

  // What the connection tells its owner; each call names the connection, so that an owner
  // that has moved on to a newer one can tell the calls apart.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The attempt (IrcConnectJob) has connected; the connection joins its pool next.
    virtual void ircConnected(IrcConnection& from) = 0;
    // Lines that a read completed, in order.
    virtual void ircLines(IrcConnection& from, std::vector<std::string>& lines) = 0;
    // Once, when the connection has ended or could not be made; `why` is "" for an
    // ordinary close.
    virtual void ircClosed(IrcConnection& from, const std::string& why) = 0;
  };

  // A connection to `host` (a name or a dotted address) and `port`, not yet attempted.
  IrcConnection(std::string host, uint16_t port, Listener* listener);
  ~IrcConnection() override;

  const std::string& host() const { return host_; }
  void sendText(std::string text);
  // No listener call comes after this returns.
  void detach();
  // Ends an attempt that could not connect, with its message (IrcConnectJob).
  void connectFailed(const std::string& why);

  void onConnected() override;

  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;

 protected:
  Receive receiveFrame(uint32_t budget, uint32_t& moved, u9_memory_stream*& body) override;
  void finishFrame() override { batch_.clear(); }
  void onClosed() override;
  void onSocketFailed(int error) override;

 private:
  const std::string host_;
  IrcLineBuffer buffer_;              // pool thread
  std::vector<std::string> batch_;    // pool thread: the lines the last read completed
  u9_memory_stream marker_;           // pool thread: the one-byte body handed with a batch
  std::string close_reason_;          // the thread that ends the connection, before close()
  u9_mutex listener_lock_;
  Listener* listener_ GUARDED_BY(listener_lock_);
};
