// The chat client over real sockets: a scripted server on loopback that the test drives
// for the edge cases, and a real ngircd started by the test for two clients talking.
#include "chat/irc_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/st_socket_pool.h"
#include "net/worker_task.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/scratch_dir.h"
#include "support/scripted_line_server.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Ignores every notification, since these tests poll the client's windows and state directly.
class QuietEvents : public IrcClient::Events {
 public:
  void chatWindow(uint32_t) override {}
  void chatRoom(const std::string&) override {}
  void chatList() override {}
};

using ScriptedServer = support::ScriptedLineServer;

class IrcClientTest : public ::testing::Test {
 protected:
  // The pool and the worker must both run before any client connects through them.
  void SetUp() override {
    ASSERT_TRUE(pool_.start());
    ASSERT_TRUE(worker_.start());
  }
  void TearDown() override {
    // Clients are destroyed first, while the worker and the pool they used still run; the pool's
    // sockets are torn down last.
    clients_.clear();
    worker_.stop();
    pool_.stop();
    pool_.destroyAll();
  }
  IrcClient& newClient() {
    // Each client gets its own options file named by its index in clients_, so clients in one test
    // never share a file. events_ is declared before clients_ and so outlives every client.
    clients_.push_back(std::make_unique<IrcClient>(scratch_.str() + "/irc" + std::to_string(clients_.size()) + ".dat", events_));
    return *clients_.back();
  }
  static bool windowHas(const IrcClient& c, uint32_t window, const std::string& line) {
    // Whole lines are compared, so a fragment such as "<srv> hal" never matches "<srv> half".
    for (const std::string& l : c.window(window).lines) if (l == line) return true;
    return false;
  }
  // Connects `chat` as "me" to `server`, which accepts it and reads its login; false when
  // nothing connected.
  bool logIn(IrcClient& chat, ScriptedServer& server) {
    chat.connect(pool_, "127.0.0.1", server.port(), "me");
    if (!server.accept()) return false;
    // Reading up to the NICK line consumes the whole login, so later reads of the server start
    // after it.
    server.readUntil("NICK me\r\n");
    return true;
  }
  static std::optional<uint32_t> windowNamed(const IrcClient& c, const std::string& title) {
    // The first window with this title wins. nullopt means no window has it, which tests use to
    // check that a window was never opened or has gone.
    for (const IrcClient::WindowView& w : c.windows()) if (w.title == title) return w.index;
    return std::nullopt;
  }

  support::ScratchDir scratch_{"tnirc"};
  stsocketpool pool_;
  WorkerTask worker_{pool_};
  QuietEvents events_;
  std::vector<std::unique_ptr<IrcClient>> clients_;
};

TEST_F(IrcClientTest, ScriptedServerGetsUserNickAndPongAndSplitLinesArrive) {
  ScriptedServer server;
  IrcClient& chat = newClient();
  chat.connect(pool_, "127.0.0.1", server.port(), "me");
  // The notice is checked at once, without waiting, so it is already in the status window when
  // connect returns.
  EXPECT_TRUE(windowHas(chat, 0, "Connecting to '127.0.0.1' port " + std::to_string(server.port()) + "..."));
  ASSERT_TRUE(server.accept());
  // The login is exactly one USER line followed by one NICK line.
  EXPECT_EQ(server.readUntil("NICK me\r\n"), "USER me trellisuser server :Trellis User: 0 0 0 0 \r\nNICK me\r\n");
  EXPECT_TRUE(support::eventually([&] { return chat.state() == IrcClient::State::kConnected; }));
  server.send("PING :abc\r\n");
  // NICK and PONG lying next to each other show that the PONG was the next thing sent after the
  // login.
  EXPECT_NE(server.readUntil("PONG :abc\r\n").find("NICK me\r\nPONG :abc\r\n"), std::string::npos);
  // A block that ends in the middle of a line: the half waits for the rest.
  server.send(":srv NOTICE me :hal");
  server.send("f\r\n");
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "<srv> half"); }));
  EXPECT_FALSE(windowHas(chat, 0, "<srv> hal"));
}

TEST_F(IrcClientTest, AReadErrorIsShownWithItsNumberAndTheConnectionCloses) {
  ScriptedServer server;
  IrcClient& chat = newClient();
  ASSERT_TRUE(logIn(chat, server));
  ASSERT_TRUE(support::eventually([&] { return chat.state() == IrcClient::State::kConnected; }));
  // reset ends the connection abruptly, so the client's read fails with ECONNRESET, whose number
  // is shown before the close.
  server.reset();
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "Receive error: " + std::to_string(ECONNRESET)); }));
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "Connection closed"); }));
  EXPECT_EQ(chat.state(), IrcClient::State::kNotConnected);
}

TEST_F(IrcClientTest, AServerThatClosesInOrderShowsNoReceiveError) {
  ScriptedServer server;
  IrcClient& chat = newClient();
  ASSERT_TRUE(logIn(chat, server));
  ASSERT_TRUE(support::eventually([&] { return chat.state() == IrcClient::State::kConnected; }));
  server.hangUp();
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "Connection closed"); }));
  // An orderly close must show only "Connection closed"; no status line may begin with "Receive
  // error".
  for (const std::string& line : chat.window(0).lines) EXPECT_EQ(line.rfind("Receive error", 0), std::string::npos) << line;
}

TEST_F(IrcClientTest, TwentiethWindowIsRefusedOverTheWire) {
  ScriptedServer server;
  IrcClient& chat = newClient();
  ASSERT_TRUE(logIn(chat, server));
  std::string joins;
  // Twenty joins arrive in one send. The first nineteen open windows, making twenty with status,
  // and the twentieth is refused, so no window bears its name.
  for (int i = 1; i <= 20; ++i) joins += ":me!u@h JOIN #tnd4-c" + std::to_string(i) + "\r\n";
  server.send(joins);
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "You are in too many channels for this client!"); }));
  EXPECT_EQ(chat.windows().size(), 20u);
  EXPECT_FALSE(windowNamed(chat, "#tnd4-c20"));
}

TEST_F(IrcClientTest, ALineOf64KiBWithoutEndDisconnectsWithAMessage) {
  ScriptedServer server;
  IrcClient& chat = newClient();
  ASSERT_TRUE(logIn(chat, server));
  server.send(":me!u@h JOIN #tnd4-x\r\n");
  EXPECT_TRUE(support::eventually([&] { return windowNamed(chat, "#tnd4-x").has_value(); }));
  // Exactly 64 KiB with no line end reaches the receive buffer's limit. The client disconnects,
  // names the byte count, and closes the channel window, leaving only status.
  server.send(std::string(64 * 1024, 'x'));
  EXPECT_TRUE(support::eventually([&] { return chat.state() == IrcClient::State::kNotConnected; }));
  EXPECT_TRUE(windowHas(chat, 0, "The server sent 65536 bytes without a line end"));
  EXPECT_TRUE(windowHas(chat, 0, "Connection closed"));
  EXPECT_EQ(chat.windows().size(), 1u);
}

TEST_F(IrcClientTest, ARefusedConnectionShowsTheSocketError) {
  IrcClient& chat = newClient();
  // A free port has no listener, so the connect fails. The client ends up not connected and input
  // returns false.
  chat.connect(pool_, "127.0.0.1", support::freeTcpPort(), "me");
  EXPECT_TRUE(support::eventually([&] { return windowHas(chat, 0, "Connection error 111"); }));
  EXPECT_EQ(chat.state(), IrcClient::State::kNotConnected);
  EXPECT_FALSE(chat.input("hello"));
}

TEST_F(IrcClientTest, OptionsLiveInIrcDatAsTwoBytes) {
  const std::string path = scratch_.str() + "/irc.dat";
  {
    IrcClient chat(path, events_);
    // With no file yet, both options read as true.
    EXPECT_EQ(chat.options(), (IrcOptions{true, true}));
    ASSERT_TRUE(chat.setOptions(IrcOptions{false, true}));
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each option is one byte, 0 or 1, in field order.
  EXPECT_EQ(bytes, std::string("\x00\x01", 2));
  IrcClient again(path, events_);
  // A new client on the same path reads the stored options back.
  EXPECT_EQ(again.options(), (IrcOptions{false, true}));
}

// A real IRC server on loopback: ngircd with a scratch configuration, no PAM, ident or DNS.
class NgircdTest : public IrcClientTest {
 protected:
  void SetUp() override {
    IrcClientTest::SetUp();
    // GTEST_SKIP in SetUp skips the test body, so machines without ngircd pass without running it.
    if (::access("/usr/sbin/ngircd", X_OK) != 0) GTEST_SKIP() << "ngircd is not installed";
    port_ = support::freeTcpPort();
    const std::string conf = scratch_.str() + "/ngircd.conf";
    std::ofstream(conf) << "[Global]\nName = irc.test.local\nInfo = test\nListen = 127.0.0.1\nPorts = " << port_
                        << "\nMotdPhrase = hello\n[Options]\nPAM = no\nIdent = no\nDNS = no\n";
    server_ = std::make_unique<support::ChildProcess>(std::vector<std::string>{"/usr/sbin/ngircd", "-n", "-f", conf},
                                                      support::ChildProcess::Options{true, scratch_.str() + "/ngircd.log"});
    // Clients connect only after ngircd has logged that it is listening, so the first connect is
    // not refused.
    ASSERT_TRUE(support::eventually([&] { return server_->log().find("Now listening") != std::string::npos; }));
  }
  IrcClient& connected(const std::string& nick) {
    IrcClient& c = newClient();
    c.connect(pool_, "127.0.0.1", port_, nick);
    // Either the exact welcome line or more than three status lines counts as progress, so a
    // differently worded welcome does not hold the wait until it times out.
    EXPECT_TRUE(support::eventually([&] { return windowHas(c, 0, ":irc.test.local 001 " + nick + " :Welcome to the Internet Relay Network " + nick + "!~" + nick + "@localhost") || c.window(0).lines.size() > 3; }));
    EXPECT_TRUE(support::eventually([&] { return c.state() == IrcClient::State::kConnected; }));
    return c;
  }
  bool eventuallyIn(const IrcClient& c, const std::string& window, const std::string& line) {
    return support::eventually([&] {
      // An empty window name means the status window, index 0.
      auto w = window.empty() ? std::optional<uint32_t>(0) : windowNamed(c, window);
      return w && windowHas(c, *w, line);
    });
  }

  uint16_t port_ = 0;
  std::unique_ptr<support::ChildProcess> server_;
};

TEST_F(NgircdTest, TwoClientsTalkInAChannelAndInPrivate) {
  IrcClient& alice = connected("alice");
  IrcClient& bob = connected("bob");
  ASSERT_TRUE(alice.input("/join music"));
  ASSERT_TRUE(support::eventually([&] { return windowNamed(alice, "#tnd4-music").has_value(); }));
  ASSERT_TRUE(bob.input("/j #music"));
  ASSERT_TRUE(support::eventually([&] { return windowNamed(bob, "#tnd4-music").has_value(); }));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "bob has joined"));
  EXPECT_TRUE(support::eventually([&] {
    auto w = windowNamed(bob, "#tnd4-music");
    if (!w) return false;
    std::vector<std::string> members = bob.window(*w).members;
    // The order of the names reply is not fixed, so the list is sorted before comparing. alice,
    // first in the channel, carries the @.
    std::sort(members.begin(), members.end());
    return members == std::vector<std::string>{"@alice", "bob"};
  }));
  // Bob's window of the channel is current since his join.
  EXPECT_EQ(bob.room(), "#tnd4-music");
  ASSERT_TRUE(bob.input("hello there"));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "<bob> hello there"));
  ASSERT_TRUE(alice.input("/msg bob psst"));
  // A private message opens a window on the receiver, titled with the sender's nick.
  EXPECT_TRUE(eventuallyIn(bob, "alice", "<alice> psst"));
  ASSERT_TRUE(bob.input("/me waves"));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "* bob waves"));

  // The channel list: "#tnd4-music" as "#music", "#other" hidden.
  IrcClient& carol = connected("carol");
  // /quote sends the JOIN as typed, so this channel is created without the prefix.
  ASSERT_TRUE(carol.input("/quote JOIN #other"));
  ASSERT_TRUE(support::eventually([&] { return windowNamed(carol, "#other").has_value(); }));
  alice.listChannels();
  // Only the prefixed channel is listed, and it is shown without its prefix.
  EXPECT_TRUE(support::eventually([&] {
    auto list = alice.channelList();
    return list.size() == 1 && list[0].name == "#music";
  }));
}

TEST_F(NgircdTest, KickNickChangePartAndQuitReachTheOthers) {
  IrcClient& alice = connected("alice");
  IrcClient& bob = connected("bob");
  IrcClient& carol = connected("carol");
  ASSERT_TRUE(alice.input("/join music"));
  ASSERT_TRUE(support::eventually([&] { return windowNamed(alice, "#tnd4-music").has_value(); }));
  bob.input("/join music");
  carol.input("/join music");
  // The other two joins are sent unchecked; only carol's announcement is waited for before the
  // kick.
  ASSERT_TRUE(eventuallyIn(alice, "#tnd4-music", "carol has joined"));
  // /quote sends the KICK straight to the server, and the kicker and the kicked each see their own
  // wording.
  ASSERT_TRUE(alice.input("/quote KICK #tnd4-music bob :spam"));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "bob has been kicked by alice (spam)"));
  EXPECT_TRUE(eventuallyIn(bob, "#tnd4-music", "You have been kicked from #tnd4-music by alice (spam)"));
  ASSERT_TRUE(carol.input("/nick cathy"));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "carol has changed name to cathy"));
  // The client's own nick changes only once the server's NICK echo comes back, hence the wait.
  EXPECT_TRUE(support::eventually([&] { return carol.nick() == "cathy"; }));
  ASSERT_TRUE(carol.input("/part"));
  EXPECT_TRUE(eventuallyIn(alice, "#tnd4-music", "cathy has parted"));
  // A part closes the channel window, so its title no longer resolves.
  EXPECT_TRUE(support::eventually([&] { return !windowNamed(carol, "#tnd4-music").has_value(); }));
  carol.input("/join music");
  ASSERT_TRUE(eventuallyIn(alice, "#tnd4-music", "cathy has joined"));
  ASSERT_TRUE(carol.input("/quote QUIT :bye all"));
  // ngircd words the reason its own way ("\"bye all\"" in quotes).
  EXPECT_TRUE(support::eventually([&] {
    auto w = windowNamed(alice, "#tnd4-music");
    if (!w) return false;
    for (const std::string& l : alice.window(*w).lines) {
      if (l.rfind("cathy has quit IRC: ", 0) == 0 && l.find("bye all") != std::string::npos) return true;
    }
    return false;
  }));
  // After QUIT the server ends the connection and the client returns to not connected.
  EXPECT_TRUE(support::eventually([&] { return carol.state() == IrcClient::State::kNotConnected; }));
}

}  // namespace
