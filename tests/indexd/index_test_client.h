// A small client of the index server for loopback tests, built on the project's sockets,
// packets and tags: each client binds its own 127.0.0.x address so that the server sees
// distinct addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index_server.h"
#include "index_test_util.h"
#include "u9min/socket.h"

class TestClient {
 public:
  struct Message {
    uint8_t opcode = 0;
    Bytes payload;
    bool operator==(const Message&) const = default;
  };

  // A client on `ip`. When `reachable`, it listens on its port, so that the server's
  // connect-back finds it; otherwise nothing listens there.
  TestClient(const char* ip, bool reachable);
  ~TestClient();

  bool connect(uint16_t server_port);
  void send(uint8_t opcode, const Bytes& payload);
  void sendRaw(const Bytes& bytes);
  // The next message, or nothing when none came within the time or the server closed.
  std::optional<Message> receive(int timeout_ms = 5000);
  // The next message with `opcode`; others before it are skipped. Fails the test if none.
  Message expect(uint8_t opcode, int timeout_ms = 5000);
  // True when the server closes the connection within the time (messages are skipped).
  bool waitClosed(int timeout_ms = 5000);
  // True when the server ends the connection within the time while nothing is read from
  // it: a close with requests still unread reaches the client as an error at once.
  bool waitDroppedUnread(int timeout_ms = 5000);
  // Logs in as `name`; returns the ID of the 0x40 answer (0 on failure). The answers are
  // kept in loginAnswers.
  uint32_t login(const char* name, const MD4Hash& user_hash = hashOf(0xAA));

  // Asks 0x21 and returns the answer (users, files). A client's messages are handled in
  // order, so its earlier messages have been handled once this returns.
  std::pair<uint32_t, uint32_t> status();

  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }
  std::vector<Message> loginAnswers;

 private:
  uint32_t ip_;
  uint16_t port_ = 0;
  std::unique_ptr<u9_socket> listener_;  // when reachable
  std::unique_ptr<u9_socket> socket_;
  Bytes in_;  // bytes read and not yet cut into messages
};

// Datagrams from one 127.0.0.x address.
class TestDatagrams {
 public:
  explicit TestDatagrams(const char* ip);
  void send(uint16_t port, const Bytes& datagram);
  std::optional<Bytes> receive(int timeout_ms = 5000);
  uint16_t port() const { return port_; }

 private:
  u9_socket socket_;
  uint16_t port_ = 0;
};

// A port on `ip` that never answers a connection request: a listener whose backlog is
// full drops further requests, so a connect to it hangs as towards a silent host.
class UnansweredPort {
 public:
  explicit UnansweredPort(const char* ip);
  ~UnansweredPort();
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<u9_socket>> fillers_;
};

// An in-process server on a free port of 127.0.0.1.
class LoopbackServer {
 public:
  explicit LoopbackServer(IndexConfig config = defaultConfig(), int max_connections = 0);
  // With the given bounds; the port and bind address are the test's.
  explicit LoopbackServer(ServerSettings settings);
  ~LoopbackServer();
  static IndexConfig defaultConfig();
  // Lists `count` peer servers at 127.0.1.1, ports 4661 up, so that every server-list
  // answer is large. Loopback only: a client given the list may probe what it names.
  static void addPeers(IndexConfig& config, int count);

  bool started() const { return server_ != nullptr; }
  uint16_t port() const { return port_; }
  IndexServer& server() { return *server_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<IndexServer> server_;
};

// The payload of a login record: hash, ID 0, port, tags Name, Port and Version 59.
Bytes loginPayload(const MD4Hash& user_hash, uint16_t port, const char* name);
// The payload of a publish message for the given files.
Bytes publishPayload(const std::vector<std::pair<MD4Hash, const Meta*>>& files);
// The names in a 0x33 payload, and its more flag.
std::vector<std::string> resultNames(const Bytes& payload, bool* more = nullptr);
