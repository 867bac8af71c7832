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
#include "records/server_record.h"
#include "u9min/threads/threads.h"

class ServerLink;

class ServerConnection : public Connection {
 public:
  ServerConnection(ServerLink& link, uint32_t ip, uint16_t port);

  // Prints "Placed on connection Queue.", queues the login and becomes the link's current
  // connection.
  void onConnected() override;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override;

  bool loggedIn() const { return logged_in_.load(); }
  // Whether this is the connection to the server at (ip, port).
  bool isServer(uint32_t server_ip, uint16_t server_port) const { return ip() == server_ip && port() == server_port; }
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
  u9_mutex record_lock_;
  std::unique_ptr<ServerRecord> record_ GUARDED_BY(record_lock_);  // from 0x41
};
