// The whole client core against real index servers (trellis-index children on loopback),
// where a test has to drive time itself: the probe passes that remove a dead server, a
// server that never logs the client in, publishing held until the hasher's walk ends, and
// the idle tick of the peer connections. Command outputs are compared as exact text.
#include <gtest/gtest.h>

#include <regex>

#include "client_fixture.h"
#include "core/client.h"
#include "server/loopback.h"
#include "server/server_events.h"
#include "server/server_link.h"
#include "share/peer_connection.h"
#include "share/peer_connection_list.h"

using namespace client_test;

namespace {

using Lines = std::vector<std::string>;
using server_test::eventually;

// A hasher whose walk ends when the test says so.
class HeldHasher : public SharedFileHashing {
 public:
  void hash(std::vector<std::string> directories) override {
    std::lock_guard<std::mutex> hold(lock_);
    walks_.push_back(std::move(directories));
  }
  void stop() override {}
  std::vector<std::vector<std::string>> walks() {
    std::lock_guard<std::mutex> hold(lock_);
    return walks_;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<std::string>> walks_;
};

// Counts the answers to searches.
class ResultCounter : public ServerEvents {
 public:
  void fileResults(size_t, size_t, bool) override { ++answers; }
  std::atomic<int> answers{0};
};

// A client in a scratch directory, on a loopback address of its own, with its peer port
// free there.
class ServersTest : public ::testing::Test {
 protected:
  void start(const std::function<void(Client&)>& plug_in = nullptr) {
    writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "tester");
    client = std::make_unique<RunningClient>(dir.path().string(), true, plug_in);
    ASSERT_TRUE(client->loaded());
  }
  std::unique_ptr<server_test::IndexServerProcess> index(const std::string& name) {
    auto server = std::make_unique<server_test::IndexServerProcess>(dotted(ownLoopbackAddress()), name);
    EXPECT_TRUE(server->start());
    return server;
  }
  Lines run(const std::string& line) { return client->run(line); }
  ServerLink& link() { return client->client().serverLink(); }
  std::string where(const std::string& ip, uint16_t port) { return "\t" + ip + " : " + std::to_string(port); }

  // depends-on: the parts plugged into the client outlive it.
  HeldHasher hasher;
  ResultCounter counter;
  ScratchDir dir;
  std::unique_ptr<RunningClient> client;
};

TEST_F(ServersTest, DeadServerLeavesTheViewAtTheProbeThatFindsSixUnanswered) {
  start();
  auto live = index("Live");
  const std::string dead = dotted(ownLoopbackAddress());
  const uint16_t dead_port = support::freeServerPortPair(dead);
  EXPECT_EQ(run("n " + live->ipText() + " " + std::to_string(live->port())), Lines{live->ipText() + " added\n"});
  EXPECT_EQ(run("n " + dead + " " + std::to_string(dead_port)), Lines{dead + " added\n"});
  EXPECT_EQ(run("vo")[11], "AutoServerRemove:\t1");

  // Probe passes: the first idle pass probes both new servers; then one pass per period.
  auto answered = [&](uint32_t probes) {
    return eventually([&] {
      auto a = link().serverList().find(live->ip(), live->port());
      auto b = link().serverList().find(ipOfDotted(dead.c_str()), dead_port);
      return a && b && a->ping() >= 1 && a->failures() == 0 && b->failures() == probes;
    });
  };
  ASSERT_TRUE(answered(1));
  for (uint32_t probes = 2; probes <= 6; ++probes) {
    link().tick(ServerRecord::kProbePeriodMs + 1);
    ASSERT_TRUE(answered(probes)) << "probe " << probes;
  }
  const std::regex live_row(R"(\(1\) [1-9]\d*\t0\t0\t0\t)");
  Lines view = run("vm");
  ASSERT_EQ(view.size(), 5u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[0], "ping\tusers\tfiles\thistory\t");
  EXPECT_TRUE(std::regex_match(view[1], live_row)) << view[1];
  EXPECT_EQ(view[2], where(live->ipText(), live->port()));
  EXPECT_EQ(view[3], "(2) 0\t0\t0\t\t");
  EXPECT_EQ(view[4], where(dead, dead_port));

  // The pass that finds six unanswered probes removes the server instead of probing it.
  link().tick(ServerRecord::kProbePeriodMs + 1);
  view = run("vm");
  ASSERT_EQ(view.size(), 3u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[2], where(live->ipText(), live->port()));
  EXPECT_EQ(run("b 2"), Lines{"Invalid server number\n"});
}

TEST_F(ServersTest, ImportedServerListAddsOnlyTheNewServers) {
  start();
  ServerList other;
  other.addIfNew(ipOfDotted("127.0.0.5"), 5005);
  other.addIfNew(ipOfDotted("127.0.0.6"), 5006);
  const std::string path = (dir.path() / "other.met").string();
  ASSERT_TRUE(other.saveFile(path));
  run("n 127.0.0.6 5006");
  client->client().importServers(path);  // event 25
  ASSERT_TRUE(eventually([&] { return link().serverList().size() == 2; }));
  Lines view = run("vm");
  ASSERT_EQ(view.size(), 5u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[2], "\t127.0.0.6 : 5006");
  EXPECT_EQ(view[4], "\t127.0.0.5 : 5005");
}

TEST_F(ServersTest, ServerThatNeverLogsTheClientInIsGivenUp) {
  start();
  // A listening socket that never answers the login.
  const std::string silent = dotted(ownLoopbackAddress());
  const uint16_t port = support::freeServerPortPair(silent);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ipOfDotted(silent.c_str());
  a.sin_port = htons(port);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  link().setLoginTimeout(300);
  EXPECT_EQ(run("n " + silent + " " + std::to_string(port)), Lines{silent + " added\n"});
  // The command prints nothing itself; the EventLoop reports the walk, possibly before
  // the command returns.
  client->interpreter().dispatch("c 1");
  EXPECT_TRUE(client->sink().waitFor("Can't connect to: " + silent));
  EXPECT_EQ(client->sink().take(),
            (Lines{"Connecting to " + silent + " ....", "Placed on connection Queue.", "Can't connect to: " + silent}));
  EXPECT_EQ(run("g"), (Lines{"ClientID: 0 (firewalled)", "Not connected to a server."}));
  // The walk is over: a new request is not "Already trying".
  client->interpreter().dispatch("c 1");
  EXPECT_TRUE(client->sink().waitFor("Placed on connection Queue."));
  close(fd);
}

TEST_F(ServersTest, PublishingWaitsForTheEndOfTheHashersWalk) {
  start([&](Client& c) { c.setHasher(&hasher); });
  client->client().setInterface(&counter);
  ASSERT_EQ(hasher.walks(), (std::vector<std::vector<std::string>>{{(dir.path() / "incoming").string()}}));
  {
    auto file = std::make_unique<FileRecord>();
    file->setHash(MD4Hash(Bytes(16, 0x42).data()));
    file->setOrAddSpecialString(SPECIAL_NAME, "walked song.mp3");
    file->setOrAddSpecialInt(SPECIAL_SIZE, 4242);
    FileRecordList& shared = client->client().sharedFiles();
    u9_lock_guard hold(shared.lock());
    shared.append(std::move(file));
  }
  auto server = index("Home");
  run("n " + server->ipText() + " " + std::to_string(server->port()));
  run("c 1");
  ASSERT_TRUE(eventually([&] { return link().isLoggedIn(); }));

  // The login's publish (event 16) went before this search on the same connection: the
  // server has nothing of ours while the walk goes on.
  auto searchAnswered = [&](const std::string& line) {
    int before = counter.answers.load();
    run(line);
    return eventually([&] { return counter.answers.load() > before; });
  };
  ASSERT_TRUE(searchAnswered("s walked"));
  EXPECT_EQ(run("vr"), Lines{"None."});

  client->client().sharedFilesHashed();
  const Lines found = {"Name\tSize\tAvailability\t", "(1) walked song.mp3\t4242\t1\t"};
  Lines results;
  for (int attempt = 0; attempt < 100 && results != found; ++attempt) {
    ASSERT_TRUE(searchAnswered("s walked"));
    results = run("vr");
  }
  EXPECT_EQ(results, found);
}

TEST_F(ServersTest, PeerConnectionsAgeOnTheIdlePasses) {
  start();
  // A peer connects to the client's door and says hello (hash 0x11.., ID 5, no tags).
  uint32_t peer_ip = ownLoopbackAddress();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = peer_ip;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in door{};
  door.sin_family = AF_INET;
  door.sin_addr.s_addr = client->bindIp();
  door.sin_port = htons(client->client().prefs().port());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&door), sizeof door), 0);
  Bytes body = {0x01, 16};
  body.insert(body.end(), 16, 0x11);
  body = join({body, bytes({5, 0, 0, 0, 0x36, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  Bytes hello = join({bytes({0xE3, int(body.size()), 0, 0, 0}), body});
  ASSERT_EQ(write(fd, hello.data(), hello.size()), ssize_t(hello.size()));

  ClientRecord peer;
  peer.setUserHash(MD4Hash(Bytes(16, 0x11).data()));
  std::shared_ptr<PeerConnection> connection;
  ASSERT_TRUE(eventually([&] { return (connection = client->client().peers().find(peer)) != nullptr; }));
  // Without a name the connection is shown by the peer's address and port.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  EXPECT_EQ(run("vp"), (Lines{"1 Connections.", "(1) " + dotted(peer_ip) + ":" + std::to_string(ntohs(mine.sin_port))}));
  // Nothing more arrives: the EventLoop's idle passes age the connection towards its
  // idle limit.
  EXPECT_TRUE(eventually([&] { return connection->idleMs() > 0; }));
  close(fd);
}

}  // namespace
