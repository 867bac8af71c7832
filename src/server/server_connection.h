// ServerConnection: the TCP connection to one index server. It logs in with the client's
// own identity when the connection is made, and handles every server-to-client message,
// handing the results to its ServerLink. Shared with the socket pool (std::shared_ptr).
// Threads: onConnected on the worker task; messages and onClosed on the socket-pool
// thread; the queries from any thread. record_lock_ guards the server's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/connection.h"
#include "server/server_record.h"
#include "u9min/threads/threads.h"

class ServerLink;

class ServerConnection : public Connection {
 public:
  // Opcodes of the client-server exchange over TCP.
  enum : uint8_t {
    kLogin = 0x01,
    kReject = 0x05,
    kGetServerList = 0x14,
    kPublish = 0x15,
    kSearch = 0x16,
    kGetSources = 0x19,
    kSearchUsers = 0x1A,
    kCallbackRequest = 0x1C,
    kGetStats = 0x21,
    kServerList = 0x32,
    kSearchResults = 0x33,
    kServerStatus = 0x34,
    kCallbackRequested = 0x35,
    kCallbackFailed = 0x36,
    kServerMessage = 0x38,
    kIgnored3E = 0x3E,
    kIgnored3F = 0x3F,
    kIdChange = 0x40,
    kServerIdentity = 0x41,
    kFoundSources = 0x42,
    kUserList = 0x43,
  };

  ServerConnection(ServerLink& link, uint32_t ip, uint16_t port);

  // Prints "Placed on connection Queue.", queues the login and becomes the link's current
  // connection.
  void onConnected() override;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;

  bool loggedIn() const { return logged_in_.load(); }
  // The link has forgotten this connection: its end concerns nobody any more.
  void detach() { detached_.store(true); }
  bool detached() const { return detached_.load(); }
  // The server's name for messages: the identity's or the listed record's "Name" tag, else
  // the dotted address.
  std::string serverName();
  std::string serverDescription();

 protected:
  void onClosed() override;

 private:
  void handleServerList(u9_memory_stream& body);
  void handleSearchResults(u9_memory_stream& body);
  void handleIdentity(u9_memory_stream& body);
  void handleFoundSources(u9_memory_stream& body);
  void handleUserList(u9_memory_stream& body);

  ServerLink& link_;
  std::atomic<bool> logged_in_{false};
  std::atomic<bool> detached_{false};
  u9_critical_section record_lock_;
  std::unique_ptr<ServerRecord> record_;  // guarded by record_lock_; from 0x41
};
