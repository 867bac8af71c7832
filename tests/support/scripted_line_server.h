// A listening socket on 127.0.0.1 that accepts one connection and is driven by the test:
// bytes sent as they are, bytes received read until a text has come. For the tests of line
// protocols (the chat's IRC client and the page's chat) that play the server themselves.
#pragma once

#include <cstdint>
#include <string>

namespace support {

class ScriptedLineServer {
 public:
  ScriptedLineServer();
  ~ScriptedLineServer();
  ScriptedLineServer(const ScriptedLineServer&) = delete;
  ScriptedLineServer& operator=(const ScriptedLineServer&) = delete;

  uint16_t port() const { return port_; }
  // Waits up to 10 s for the one connection.
  bool accept();
  // Sends every byte (or stops at the first failure).
  void send(const std::string& bytes);
  // Everything received so far once `text` has come, or once 10 s have passed.
  std::string readUntil(const std::string& text);
  // Closes the accepted connection, as a server that goes away.
  void hangUp();
  // Drops the accepted connection with a reset (the peer's next read fails with
  // ECONNRESET), as a crashed server or a broken route does.
  void reset();

 private:
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
  std::string received_;
};

}  // namespace support
