/*
 * Helpers for index tests. They build login and publish payloads and read back search results, and
 * they provide real-socket peers for tests against a server on loopback. TestClient connects over
 * TCP, frames outgoing messages, and buffers incoming bytes until whole frames can be split off.
 * TestDatagrams handles datagram traffic, and UnansweredPort gives a port whose connections never
 * complete. LoopbackServer starts an IndexServer on a free port and stops it when destroyed.
 */
#include "index_test_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "index_protocol.h"
#include "support/ports.h"
#include "net/connection.h"
#include "u9min/threads/threads.h"

// The layout is a 16-byte user hash, a 4-byte ID of 0 and the 2-byte port, followed by tags for
// the name, the port and the version.
Bytes loginPayload(const MD4Hash& user_hash, uint16_t port, const char* name) {
  Meta tags;
  tags.setOrAddSpecialString(SPECIAL_NAME, name);
  tags.setOrAddSpecialInt(SPECIAL_PORT, port);
  tags.setOrAddSpecialInt(SPECIAL_VERSION, 59);
  u9_memory_stream s;
  s.write(user_hash.bytes, 16);
  write_32(s, 0);
  write_16(s, port);
  tags.toNetwork(s);
  return bytesOf(s);
}

// The record count goes first. Each record follows as hash, zero ID, zero port and tags.
Bytes publishPayload(const std::vector<std::pair<MD4Hash, const Meta*>>& files) {
  u9_memory_stream s;
  write_32(s, uint32_t(files.size()));
  for (const auto& [hash, tags] : files) {
    s.write(hash.bytes, 16);
    write_32(s, 0);
    write_16(s, 0);
    tags->toNetwork(s);
  }
  return bytesOf(s);
}

// Reads a result body that has no frame header, the same way as the fixture's reader. Unlike that
// reader, it does not check for bytes after the more flag.
std::vector<std::string> resultNames(const Bytes& payload, bool* more) {
  Bytes copy = payload;
  u9_memory_stream in(copy.data(), uint32_t(copy.size()));
  makeReadable(in);
  std::vector<std::string> names;
  const uint32_t n = read_32(in);
  for (uint32_t i = 0; i < n; ++i) {
    in.seek(in.position() + 22);
    Meta m;
    EXPECT_TRUE(m.fromNetwork(in));
    char name[256];
    m.getString(MetaTag::wireName(SPECIAL_NAME), name, sizeof name);
    names.emplace_back(name);
  }
  const uint8_t flag = read_8(in);
  if (more) *more = flag != 0;
  return names;
}

// ---- TestClient ----

TestClient::TestClient(const char* ip, bool reachable) : ip_(textToIp(ip)) {
  // Binding to port 0 gets an ephemeral port, and that port becomes port_, which login announces
  // to the server.
  auto listener = std::make_unique<u9_socket>(U9_STREAM);
  listener->set_reuse_address();
  EXPECT_TRUE(listener->bind(u9_address(ip_, 0)));
  if (std::unique_ptr<u9_address> local = listener->local_address()) port_ = local->port();
  if (reachable) {
    // The backlog completes the server's connect-back without an accept.
    EXPECT_TRUE(listener->listen(16));
    listener_ = std::move(listener);
  }
  // Otherwise the socket closes here and its port stays closed.
}

TestClient::~TestClient() = default;

// The local bind makes the server see ip_ as the source address. The connect happens while the
// socket is still blocking, and only afterwards is the socket made non-blocking.
bool TestClient::connect(uint16_t server_port) {
  socket_ = std::make_unique<u9_socket>(U9_STREAM);
  if (!socket_->bind(u9_address(ip_, 0))) return false;
  if (!socket_->connect(u9_address(textToIp("127.0.0.1"), server_port))) return false;
  socket_->set_blocking(false);
  return true;
}

// Writes in chunks of at most 1 MiB and waits up to 5 s each round for the socket to become
// writable. A timeout or write error ends the loop silently, so a partial send goes unreported.
void TestClient::sendRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (socket_->wait(U9_WRITABLE, 5000) == 0) break;
    const int n = socket_->write(bytes.data() + done, int(std::min<size_t>(bytes.size() - done, 1 << 20)));
    if (n < 0) break;
    done += size_t(n);
  }
}

void TestClient::send(uint8_t opcode, const Bytes& payload) {
  sendRaw(frame(opcode, payload));
}

std::optional<TestClient::Message> TestClient::receive(int timeout_ms) {
  // A frame: 0xE3, u32 body length, body (opcode first), cut from the bytes read so far.
  const uint64_t deadline = client_clock_us() + uint64_t(timeout_ms) * 1000;
  for (;;) {
    if (in_.size() >= 5) {
      if (in_[0] != 0xE3) {
        ADD_FAILURE() << "frame marker " << int(in_[0]);
        return std::nullopt;
      }
      const uint32_t length = uint32_t(in_[1]) | uint32_t(in_[2]) << 8 | uint32_t(in_[3]) << 16 |
                              uint32_t(in_[4]) << 24;
      // The length includes the opcode, so it must be at least 1, and the frame is cut only when
      // the whole body is buffered. For example, E3 03 00 00 00 33 AA BB gives length 3, opcode
      // 0x33 and payload AA BB, and 8 bytes are erased.
      if (length >= 1 && in_.size() >= 5 + size_t(length)) {
        Message m;
        m.opcode = in_[5];
        m.payload.assign(in_.begin() + 6, in_.begin() + 5 + length);
        in_.erase(in_.begin(), in_.begin() + 5 + length);
        return m;
      }
    }
    uint8_t buffer[65536];
    const int n = socket_->read(buffer, sizeof buffer);
    // A negative read ends the receive. A read of 0 is handled below as no data yet.
    if (n < 0) return std::nullopt;
    in_.insert(in_.end(), buffer, buffer + n);
    const uint64_t now = client_clock_us();
    // The deadline is checked only after a read. Bytes read so far stay in in_ for the next call.
    if (now >= deadline) return std::nullopt;
    // Waits for the remaining time plus 1 ms, so rounding down to milliseconds never gives a zero
    // timeout.
    if (n == 0) socket_->wait(U9_READABLE | U9_ERROR_EVENT, int((deadline - now) / 1000) + 1);
  }
}

// Frames with other opcodes are discarded. Each receive gets the full timeout, so the total wait
// can exceed it.
TestClient::Message TestClient::expect(uint8_t opcode, int timeout_ms) {
  for (;;) {
    std::optional<Message> m = receive(timeout_ms);
    if (!m) {
      ADD_FAILURE() << "no message " << int(opcode);
      return {};
    }
    if (m->opcode == opcode) return *m;
  }
}

// Reads and discards data until a read fails, which counts as closed. Returns false if the
// deadline passes first.
bool TestClient::waitClosed(int timeout_ms) {
  const uint64_t deadline = client_clock_us() + uint64_t(timeout_ms) * 1000;
  uint8_t buffer[4096];
  for (;;) {
    const int n = socket_->read(buffer, sizeof buffer);
    if (n < 0) return true;
    const uint64_t now = client_clock_us();
    if (now >= deadline) return false;
    if (n == 0) socket_->wait(U9_READABLE | U9_ERROR_EVENT, int((deadline - now) / 1000) + 1);
  }
}

bool TestClient::waitDroppedUnread(int timeout_ms) {
  // Only checks for an error event; it never reads.
  return (socket_->wait(U9_ERROR_EVENT, timeout_ms) & U9_ERROR_EVENT) != 0;
}

uint32_t TestClient::login(const char* name, const MD4Hash& user_hash) {
  send(0x01, loginPayload(user_hash, port_, name));
  loginAnswers.clear();
  // Collects every frame up to the 0x34 status, which ends the login answers.
  for (;;) {
    std::optional<Message> m = receive();
    if (!m) return 0;
    loginAnswers.push_back(*m);
    if (m->opcode == 0x34) break;
  }
  for (const Message& m : loginAnswers) {
    // The ID is taken from the 4-byte 0x40 frame. The result is 0 if no such frame came or a
    // receive timed out.
    if (m.opcode == 0x40 && m.payload.size() == 4) {
      return uint32_t(m.payload[0]) | uint32_t(m.payload[1]) << 8 | uint32_t(m.payload[2]) << 16 |
             uint32_t(m.payload[3]) << 24;
    }
  }
  return 0;
}

std::pair<uint32_t, uint32_t> TestClient::status() {
  send(0x21, {});
  const Bytes p = expect(0x34).payload;
  // Returns {users, files}, or {0, 0} if the payload is not 8 bytes.
  if (p.size() != 8) return {0, 0};
  auto at = [&](size_t i) {
    return uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
  };
  return {at(0), at(4)};
}

// ---- TestDatagrams ----

TestDatagrams::TestDatagrams(const char* ip) : socket_(U9_DATAGRAM) {
  // Bound to an ephemeral port and made non-blocking, so receive relies on wait for its timeout.
  EXPECT_TRUE(socket_.bind(u9_address(textToIp(ip), 0)));
  if (std::unique_ptr<u9_address> local = socket_.local_address()) port_ = local->port();
  socket_.set_blocking(false);
}

void TestDatagrams::send(uint16_t port, const Bytes& datagram) {
  socket_.send_to(datagram.data(), int(datagram.size()), u9_address(textToIp("127.0.0.1"), port));
}

std::optional<Bytes> TestDatagrams::receive(int timeout_ms) {
  if (socket_.wait(U9_READABLE, timeout_ms) == 0) return std::nullopt;
  // 65536 bytes holds any UDP datagram; the buffer is then trimmed to the received size.
  Bytes buffer(65536);
  u9_address from;
  const int n = socket_.receive_from(buffer.data(), int(buffer.size()), from);
  if (n < 0) return std::nullopt;
  buffer.resize(size_t(n));
  return buffer;
}

// ---- UnansweredPort ----

UnansweredPort::UnansweredPort(const char* ip) {
  // Raw sockets are used so that listen can be given a backlog of 0.
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(listener_, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = textToIp(ip);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(listener_, 0), 0);
  socklen_t length = sizeof at;
  EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length), 0);
  port_ = ntohs(at.sin_port);
  // Connections that are never accepted fill the backlog.
  for (int i = 0; i < 3; ++i) {
    fillers_.push_back(std::make_unique<u9_socket>(U9_STREAM));
    fillers_.back()->set_blocking(false);
    fillers_.back()->connect(u9_address(at.sin_addr.s_addr, port_));
  }
}

UnansweredPort::~UnansweredPort() {
  if (listener_ >= 0) ::close(listener_);
}

// ---- LoopbackServer ----

void LoopbackServer::addPeers(IndexConfig& config, int count) {
  for (int i = 0; i < count; ++i) config.peers.push_back({textToIp("127.0.1.1"), uint16_t(4661 + i)});
}

IndexConfig LoopbackServer::defaultConfig() {
  IndexConfig c;
  c.name = "Loopback Index";
  c.description = "test server";
  c.message = "Hello loopback";
  c.server_hash = hashOf(0x5E);
  return c;
}

// Delegates to the settings constructor, building the settings in an immediately invoked lambda.
LoopbackServer::LoopbackServer(IndexConfig config, int max_connections)
    : LoopbackServer([&] {
        ServerSettings settings;
        settings.config = config;
        settings.max_connections = max_connections;
        return settings;
      }()) {}

LoopbackServer::LoopbackServer(ServerSettings settings) {
  // Up to 20 tries. A port of 0 means no free pair was found, and start can fail if another
  // process takes the port in the meantime.
  for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
    settings.config.port = support::freeServerPortPair("127.0.0.1");
    settings.bind_ip = textToIp("127.0.0.1");
    auto server = std::make_unique<IndexServer>(settings);
    if (settings.config.port && server->start()) {
      port_ = settings.config.port;
      server_ = std::move(server);
    }
  }
  // If every try failed, server_ stays empty and the test fails here.
  EXPECT_TRUE(server_) << "no free port pair for the server";
}

LoopbackServer::~LoopbackServer() {
  // The server is stopped only if it started.
  if (server_) server_->stop();
}
