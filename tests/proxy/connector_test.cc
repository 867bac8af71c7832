// The connector against real proxies started on loopback (danted for SOCKS 4/5 and BIND,
// microsocks for SOCKS 5 with user/password, tinyproxy for HTTPS CONNECT) and against a
// scripted fake proxy for the cases a real one will not produce.
#include "proxy/connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy/loopback_servers.h"
#include "proxy/internal/proxy_request.h"
#include "proxy/proxy_socket.h"
#include "support/ports.h"
#include "support/scratch_dir.h"

namespace {

using Step = ScriptedProxy::Step;

// Network byte order, as inet_addr gives it; the tests compare it directly against ip() results.
const uint32_t Loopback = inet_addr("127.0.0.1");

// Records every status text and progress fraction the connector reports. cancelled() answers with
// cancel, so a test can abort a handshake.
class Recorder : public ConnectProgress {
 public:
  void progress(double fraction) override { fractions.push_back(fraction); }
  void status(const std::string& text) override { texts.push_back(text); }
  bool cancelled() override { return cancel; }

  std::vector<std::string> texts;
  std::vector<double> fractions;
  bool cancel = false;
};

// The host is always 127.0.0.1. The defaulted empty user and password are what the "none
// configured" cases rely on.
ProxySettings proxyAt(int type, uint16_t port, std::string user = "", std::string password = "") {
  ProxySettings s;
  s.type = type;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = std::move(user);
  s.password = std::move(password);
  return s;
}

// Builds an address from a name and port, for targets the proxy side is meant to resolve.
u9_address byName(const char* name, uint16_t port) {
  u9_address a;
  a.set_host(name);
  a.set_port(port);
  return a;
}

// Sends `text` and expects it back through `socket` (the echo server behind the tunnel).
void expectEcho(u9_socket& socket, const std::string& text) {
  ASSERT_EQ(socket.wait(U9_WRITABLE, 5000), U9_WRITABLE);
  ASSERT_EQ(socket.write(text.data(), int(text.size())), int(text.size()));
  std::string back;
  // The echo may come back in several pieces, so reading continues until as many bytes as were
  // sent have arrived.
  while (back.size() < text.size()) {
    ASSERT_NE(socket.wait(U9_READABLE, 5000), 0) << "no echo; got '" << back << "'";
    char buffer[256];
    int n = socket.read(buffer, sizeof buffer);
    ASSERT_GE(n, 0) << "connection lost; got '" << back << "'";
    back.append(buffer, size_t(n));
  }
  EXPECT_EQ(back, text);
}

// Starts a non-blocking attempt and waits for it as the network layer does; returns the
// socket after the wait, with the wait's result in `result`.
std::unique_ptr<u9_socket> attempt(Connector& connector, const u9_address& target, int limit_ms,
                                   int* result, u9_progress* progress = nullptr) {
  // false asks for a non-blocking attempt, so the handshake's outcome shows only in the wait
  // result passed out. The tests expect U9_ERROR_EVENT when it fails.
  std::unique_ptr<u9_socket> socket = connector.connect(target, false, progress);
  // On a null socket the function returns before *result is written, so callers keep their initial
  // value.
  if (!socket) return nullptr;
  *result = socket->wait(U9_WRITABLE | U9_ERROR_EVENT, limit_ms, progress);
  return socket;
}

int stateOf(const u9_socket& socket) {
  auto* proxied = dynamic_cast<const ProxySocket*>(&socket);
  // -1 marks a plain socket, which has no proxy state.
  return proxied ? proxied->state() : -1;
}

// One daemon per suite: starting them is the slow part.
// The shared proxies, and tinyproxy with Basic authorisation "alice" / "s3cret".
struct Daemons : LoopbackProxies {
  Daemons() : LoopbackProxies("tn-proxy") {
    const uint16_t port = support::freeTcpPort();
    // This second HTTP proxy demands Basic credentials and allows CONNECT only to the echo
    // target's port.
    dir.write("tinyproxy_auth.conf", tinyproxyConfig(port, target.port(), "alice s3cret"));
    // A start failure is kept as text rather than thrown. Tests needing this daemon then fail with
    // that reason through REQUIRE_DAEMON, and the others still run.
    tinyproxy_auth_error = tinyproxy_auth.start({"tinyproxy", "-d", "-c", dir.file("tinyproxy_auth.conf")}, port,
                                                dir.file("tinyproxy_auth.log"));
  }
  ProxyDaemon tinyproxy_auth;
  std::string tinyproxy_auth_error;
};

class ProxyConnectorTest : public ::testing::Test {
 protected:
  // Started once for the whole suite and deleted in TearDownTestSuite. d_ is null outside this
  // fixture, so the ProxyHandshake and Connector tests do not touch it.
  static void SetUpTestSuite() { d_ = new Daemons; }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }

  u9_address echo() const { return u9_address(Loopback, d_->target.port()); }

  static Daemons* d_;
};

Daemons* ProxyConnectorTest::d_ = nullptr;

// An empty error string means the daemon started; any other text is printed as the reason for the
// failure.
#define REQUIRE_DAEMON(error) ASSERT_EQ(error, "") << "proxy daemon unavailable"

TEST_F(ProxyConnectorTest, DirectConnectionCarriesBytesBothWays) {
  Connector connector;
  std::unique_ptr<u9_socket> socket = connector.connect(echo(), true);
  ASSERT_TRUE(socket);
  EXPECT_EQ(stateOf(*socket), -1) << "a direct connection is a plain socket";
  expectEcho(*socket, "direct bytes");
}

TEST_F(ProxyConnectorTest, DirectConnectionToAClosedPortFails) {
  Connector connector;
  EXPECT_FALSE(connector.connect(u9_address(Loopback, support::freeTcpPort()), true));
}

TEST_F(ProxyConnectorTest, Socks4ThroughDanted) {
  REQUIRE_DAEMON(d_->danted_error);
  Connector connector(proxyAt(PROXY_SOCKS4, d_->danted.port()));
  Recorder progress;
  std::unique_ptr<u9_socket> socket = connector.connect(echo(), true, &progress);
  ASSERT_TRUE(socket);
  EXPECT_EQ(stateOf(*socket), PROXY_STATE_OPEN);
  expectEcho(*socket, "socks four");
  // Compared as an exact sequence, so any added, dropped or reordered status message from the
  // connector fails these checks.
  EXPECT_EQ(progress.texts, (std::vector<std::string>{"Connecting to ", "Connecting to 127.0.0.1",
                                                      "SOCKS proxy connection"}));
}

TEST_F(ProxyConnectorTest, Socks5ThroughDantedLetsTheProxyResolveTheName) {
  REQUIRE_DAEMON(d_->danted_error);
  Connector connector(proxyAt(PROXY_SOCKS5, d_->danted.port()));
  std::unique_ptr<u9_address> target = connector.resolve("localhost");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->ip(), 0u) << "no local look-up with SOCKS 5";
  // resolve() takes only a name, so the port is filled in afterwards.
  target->set_port(d_->target.port());
  Recorder progress;
  std::unique_ptr<u9_socket> socket = connector.connect(*target, true, &progress);
  ASSERT_TRUE(socket);
  expectEcho(*socket, "socks five, named target");
  EXPECT_EQ(progress.texts,
            (std::vector<std::string>{"Connecting to ", "Connecting to ", "SOCKS proxy connection",
                                      "Connecting to localhost", "SOCKS proxy connection"}));
}

TEST_F(ProxyConnectorTest, BindThroughDantedCarriesOneIncomingConnection) {
  REQUIRE_DAEMON(d_->danted_error);
  // Both SOCKS versions run the same BIND sequence against one daemon, each with a fresh
  // connector.
  for (int type : {PROXY_SOCKS4, PROXY_SOCKS5}) {
    SCOPED_TRACE(type == PROXY_SOCKS4 ? "SOCKS 4" : "SOCKS 5");
    Connector connector(proxyAt(type, d_->danted.port()));
    std::unique_ptr<u9_socket> listening = connector.listen(4662, 5000);
    ASSERT_TRUE(listening);
    std::unique_ptr<u9_address> advertised = connector.listenAddress(*listening);
    ASSERT_TRUE(advertised);
    // The advertised address is where the proxy listens for the peer. Its ip is loopback because
    // the daemon's config sets its external side to 127.0.0.1.
    EXPECT_EQ(advertised->ip(), Loopback);
    ASSERT_NE(advertised->port(), 0);

    // The peer connects to the address the proxy listens on.
    Connector direct;
    std::unique_ptr<u9_socket> peer = direct.connect(*advertised, true);
    ASSERT_TRUE(peer);
    // Returns the single connection that arrived at the proxy's listening address.
    std::unique_ptr<u9_socket> accepted = Connector::accept(*listening);
    ASSERT_TRUE(accepted);
    // After one accepted connection the listener turns FAILED, so a second accept returns null.
    EXPECT_EQ(stateOf(*listening), PROXY_STATE_FAILED) << "a BIND carries one connection";
    EXPECT_FALSE(Connector::accept(*listening));

    const std::string there = "to the peer", back = "from the peer";
    // Data is written both ways before anything is read, and each loop below sees only the other
    // side's bytes.
    ASSERT_EQ(accepted->write(there.data(), int(there.size())), int(there.size()));
    ASSERT_EQ(peer->write(back.data(), int(back.size())), int(back.size()));
    char buffer[64];
    std::string got;
    // The loop stops on a full message, five seconds of silence or a negative read; a partial
    // result then shows in the comparison.
    while (got.size() < there.size() && peer->wait(U9_READABLE, 5000)) {
      int n = peer->read(buffer, sizeof buffer);
      if (n < 0) break;
      got.append(buffer, size_t(n));
    }
    EXPECT_EQ(got, there);
    got.clear();
    while (got.size() < back.size() && accepted->wait(U9_READABLE, 5000)) {
      int n = accepted->read(buffer, sizeof buffer);
      if (n < 0) break;
      got.append(buffer, size_t(n));
    }
    EXPECT_EQ(got, back);
  }
}

TEST_F(ProxyConnectorTest, Socks5UserPasswordThroughMicrosocks) {
  REQUIRE_DAEMON(d_->microsocks_error);
  // These credentials match the ones LoopbackProxies passes on the microsocks command line.
  Connector connector(proxyAt(PROXY_SOCKS5, d_->microsocks.port(), "alice", "s3cret"));
  std::unique_ptr<u9_socket> socket = connector.connect(echo(), true);
  ASSERT_TRUE(socket);
  expectEcho(*socket, "authenticated socks five");
}

TEST_F(ProxyConnectorTest, RefusedRequestsFailCleanly) {
  REQUIRE_DAEMON(d_->microsocks_error);
  REQUIRE_DAEMON(d_->tinyproxy_error);
  REQUIRE_DAEMON(d_->tinyproxy_auth_error);
  // A port that support::freeTcpPort() reported free. It serves both as a target that refuses and
  // as a proxy port with no listener.
  uint16_t closed_port = support::freeTcpPort();
  // The HTTPS row that targets closed_port is refused because the plain proxy allows CONNECT only
  // to the echo port. The 407 rows use the daemon that demands Basic credentials.
  struct Row {
    const char* name;
    ProxySettings settings;
    u9_address target;
  } rows[] = {
      {"SOCKS 5 wrong password", proxyAt(PROXY_SOCKS5, d_->microsocks.port(), "alice", "wrong"), echo()},
      {"SOCKS 5 auth demanded, none configured", proxyAt(PROXY_SOCKS5, d_->microsocks.port()), echo()},
      {"HTTPS without credentials (407)", proxyAt(PROXY_HTTPS, d_->tinyproxy_auth.port()), echo()},
      {"HTTPS wrong password (407)", proxyAt(PROXY_HTTPS, d_->tinyproxy_auth.port(), "alice", "nope"),
       echo()},
      {"HTTPS port not allowed for CONNECT", proxyAt(PROXY_HTTPS, d_->tinyproxy.port()),
       u9_address(Loopback, closed_port)},
      {"SOCKS 5 target refuses", proxyAt(PROXY_SOCKS5, d_->microsocks.port(), "alice", "s3cret"),
       u9_address(Loopback, closed_port)},
      {"nothing listens at the proxy port", proxyAt(PROXY_SOCKS5, closed_port), echo()},
  };
  // Each row must fail twice: a blocking connect returns null, and a non-blocking attempt gives a
  // socket whose wait reports U9_ERROR_EVENT and whose state is FAILED.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connector connector(row.settings);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector.connect(row.target, true));
    int result = 0;
    std::unique_ptr<u9_socket> socket = attempt(connector, row.target, Connector::kConnectLimitMs, &result);
    ASSERT_TRUE(socket);
    EXPECT_EQ(result, U9_ERROR_EVENT);
    EXPECT_EQ(stateOf(*socket), PROXY_STATE_FAILED);
    char byte;
    // A failed proxied socket reads -1 rather than 0, so a caller sees an error and not an end of
    // stream.
    EXPECT_EQ(socket->read(&byte, 1), -1);
    // started is taken before both attempts, each bounded by kConnectLimitMs, so twice the limit
    // is the ceiling for the row.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(2 * Connector::kConnectLimitMs))
        << "must fail within the connect limit, not hang";
  }
}

TEST_F(ProxyConnectorTest, HttpsConnectThroughTinyproxy) {
  REQUIRE_DAEMON(d_->tinyproxy_error);
  REQUIRE_DAEMON(d_->tinyproxy_auth_error);
  struct Row {
    const char* name;
    ProxySettings settings;
  } rows[] = {
      {"no authentication", proxyAt(PROXY_HTTPS, d_->tinyproxy.port())},
      {"Basic authorisation", proxyAt(PROXY_HTTPS, d_->tinyproxy_auth.port(), "alice", "s3cret")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connector connector(row.settings);
    // Even a numeric address goes through resolve() as callers would, and the port is set
    // afterwards.
    std::unique_ptr<u9_address> target = connector.resolve("127.0.0.1");
    ASSERT_TRUE(target);
    target->set_port(d_->target.port());
    std::unique_ptr<u9_socket> socket = connector.connect(*target, true);
    ASSERT_TRUE(socket);
    EXPECT_EQ(stateOf(*socket), PROXY_STATE_OPEN);
    expectEcho(*socket, std::string("through CONNECT: ") + row.name);
  }
}

TEST(ProxyHandshake, HttpsTunnelBytesFollowingTheHeaderBelongToTheTarget) {
  // httpsConnectRequest builds the same bytes the connector sends. The script reads exactly that
  // many before replying, and the final check compares them.
  const std::string request = httpsConnectRequest(byName("peer.example", 4661), "", "");
  // The 200 header and 17 bytes of target data come in one send; the socket must pass those 17
  // bytes on rather than drop them with the header.
  ScriptedProxy proxy(
      {{request.size(), "HTTP/1.0 200 Connection established\r\n\r\nhello from target"}});
  Connector connector(proxyAt(PROXY_HTTPS, proxy.port()));
  std::unique_ptr<u9_socket> socket = connector.connect(byName("peer.example", 4661), true);
  ASSERT_TRUE(socket);
  std::string got;
  char buffer[64];
  while (got.size() < 17 && socket->wait(U9_READABLE, 5000)) {
    int n = socket->read(buffer, sizeof buffer);
    if (n < 0) break;
    got.append(buffer, size_t(n));
  }
  EXPECT_EQ(got, "hello from target");
  // Waits for the script to end, so received() holds the whole request.
  proxy.join();
  EXPECT_EQ(proxy.received(), request);
}

TEST(ProxyHandshake, TooLongUserNameFailsBeforeAnyCredentialIsSent) {
  // The script answers the 4-byte greeting, then waits for one more byte that never comes. The
  // user name is 256 bytes, one more than a one-byte length can state.
  ScriptedProxy proxy({{4, std::string("\x05\x02", 2)}, {1, ""}});
  Connector connector(proxyAt(PROXY_SOCKS5, proxy.port(), std::string(256, 'u'), "pw"));
  int result = 0;
  std::unique_ptr<u9_socket> socket = attempt(connector, u9_address(Loopback, 4661), 5000, &result);
  ASSERT_TRUE(socket);
  EXPECT_EQ(result, U9_ERROR_EVENT);
  EXPECT_EQ(stateOf(*socket), PROXY_STATE_FAILED);
  // Closing makes the script's pending read see the end of the stream, so join() returns.
  socket->close();
  proxy.join();
  // Only the greeting reached the proxy; no user name or password bytes followed it.
  EXPECT_EQ(proxy.received(), std::string("\x05\x02\x00\x02", 4));
}

TEST(ProxyHandshake, SilentProxyFailsAtTheTimeLimit) {
  ScriptedProxy proxy({{9, ""}, {1, ""}});  // takes the SOCKS 4 request, never answers
  Connector connector(proxyAt(PROXY_SOCKS4, proxy.port()));
  Recorder progress;
  int result = 0;
  std::unique_ptr<u9_socket> socket =
      attempt(connector, u9_address(Loopback, 4661), 300, &result, &progress);
  ASSERT_TRUE(socket);
  EXPECT_EQ(result, U9_ERROR_EVENT);
  EXPECT_EQ(stateOf(*socket), PROXY_STATE_FAILED);
  ASSERT_FALSE(progress.fractions.empty());
  // The wait was bounded at 300 ms, so a last fraction above 0.9 and at most 1.0 shows progress
  // was measured against that limit up to the failure.
  EXPECT_GT(progress.fractions.back(), 0.9);
  EXPECT_LE(progress.fractions.back(), 1.0);
  socket->close();
}

TEST(ProxyHandshake, CancelThroughTheProgressObjectFails) {
  ScriptedProxy proxy({{4, ""}, {1, ""}});  // takes the greeting, never answers
  Connector connector(proxyAt(PROXY_SOCKS5, proxy.port()));
  Recorder progress;
  // cancelled() answers true from the start, so connect must give up while the proxy stays silent;
  // ten seconds is a loose ceiling for that.
  progress.cancel = true;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(connector.connect(u9_address(Loopback, 4661), true, &progress));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ProxyHandshake, SplitSocks4ReplyIsStillAccepted) {
  // The 8-byte reply arrives as 3 bytes then 5. The second step expects 0 bytes, so it is sent
  // straight after the first as a separate send.
  ScriptedProxy proxy({{9, std::string("\x00\x5A\x12", 3)}, {0, std::string("\x35\x7F\x01\x02\x03", 5)},
                       {1, ""}});
  Connector connector(proxyAt(PROXY_SOCKS4, proxy.port()));
  std::unique_ptr<u9_socket> socket = connector.connect(u9_address(inet_addr("127.1.2.3"), 4661), true);
  ASSERT_TRUE(socket);
  auto* proxied = dynamic_cast<ProxySocket*>(socket.get());
  ASSERT_TRUE(proxied);
  // target() is checked against the address passed to connect, port and ip both.
  EXPECT_EQ(proxied->target().port(), 4661);
  EXPECT_EQ(proxied->target().ip(), inet_addr("127.1.2.3"));
  socket->close();
}

TEST(Connector, ResolveLooksNothingUpWhenTheProxyResolves) {
  // Both proxy types keep only the name text, leaving ip and port at 0.
  for (int type : {PROXY_SOCKS5, PROXY_HTTPS}) {
    Connector connector(proxyAt(type, 1080));
    std::unique_ptr<u9_address> a = connector.resolve("peer.example");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ip(), 0u);
    EXPECT_EQ(a->port(), 0);
    EXPECT_EQ(a->text(), "peer.example");
  }
  Connector direct;
  // A direct connector does look the name up, giving the numeric address.
  std::unique_ptr<u9_address> a = direct.resolve("127.0.0.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip(), Loopback);
}

TEST(Connector, ListeningDirectlyAndRefusedThroughHttps) {
  Connector direct;
  uint16_t port = support::freeTcpPort();
  std::unique_ptr<u9_socket> listening = direct.listen(port, 500);
  ASSERT_TRUE(listening);
  std::unique_ptr<u9_address> local = direct.listenAddress(*listening);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port(), port);
  std::unique_ptr<u9_socket> peer = direct.connect(u9_address(Loopback, port), true);
  ASSERT_TRUE(peer);
  // The peer's connect completes against the listen backlog, so the listener becomes readable
  // before accept.
  ASSERT_TRUE(listening->wait(U9_READABLE, 5000));
  EXPECT_TRUE(Connector::accept(*listening));

  Connector https(proxyAt(PROXY_HTTPS, 3128));
  EXPECT_FALSE(https.listen(port, 500)) << "an HTTPS proxy cannot listen";
}

TEST(Connector, ProxyWithoutHostGivesNoConnection) {
  ProxySettings s = proxyAt(PROXY_SOCKS5, 1080);
  s.host.clear();
  Connector connector(s);
  // An empty host alone is enough for both connect and listen to return null.
  EXPECT_FALSE(connector.connect(u9_address(Loopback, 4661), true));
  EXPECT_FALSE(connector.listen(4662, 500));
}

}  // namespace
