// The trellisnode program on a network of real index servers (trellis-index children on
// loopback addresses of this test): status probes in the server view, logins with high and
// low IDs, the callback of a low-ID client, searches extended across further servers with
// the filter, and servers that refuse the client. Command outputs are compared as exact text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "console_process.h"

using namespace console_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Hosts of this test process's loopback network (see address()).
enum Host : int {
  kServerOne = 1,
  kPublisherOne = 2,
  kUser = 3,
  kFirewalledClient = 4,
  kSecondClient = 5,
  kCaller = 6,
  kServerTwo = 7,
  kServerThree = 8,
  kPublisherTwo = 9,
  kPublisherThree = 10,
  kNobody = 11,
};

// A client ID as `g` prints it (%u).
std::string dottedId(uint32_t id) { return std::to_string(id); }

class ConsoleNetwork : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kIndex)) << kIndex; }

  std::unique_ptr<IndexChild> index(int host, const std::string& name, const std::string& description) {
    auto server = std::make_unique<IndexChild>(address(host), name, description);
    EXPECT_TRUE(server->ready()) << "trellis-index on " << address(host);
    return server;
  }

  // A client in a scratch directory of its own, bound to address(host).
  std::unique_ptr<ChildProcess> client(const ScratchDir& dir, int host) {
    // No page: clients side by side would ask for one port.
    auto process = std::make_unique<ChildProcess>(Lines{kClient, "--dir", dir.str(), "--bind", address(host), "--web-port", "0"});
    EXPECT_TRUE(process->started());
    return process;
  }

  // Lists `server`, connects to it as server 1 and waits until its identity names it.
  static void connect(ChildProcess& client, const IndexChild& server, const std::string& name) {
    EXPECT_EQ(client.transcript(server.addCommand()), Lines{server.ipText() + " added"});
    client.send("c 1");
    Lines seen;
    EXPECT_TRUE(client.waitForLine("Trellisnode Connected To: " + name, &seen)) << ::testing::PrintToString(seen);
  }

  // Sends `command` until its transcript satisfies `done` (answers arrive on their own
  // time); returns the last transcript.
  static Lines pollUntil(ChildProcess& client, const std::string& command,
                         const std::function<bool(const Lines&)>& done) {
    Lines lines;
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      lines = client.transcript(command);
      if (done(lines)) break;
      usleep(20000);
    }
    return lines;
  }
  static Lines pollFor(ChildProcess& client, const std::string& command, const Lines& expected) {
    return pollUntil(client, command, [&](const Lines& l) { return l == expected; });
  }

  // The client ID that `g` shows ("ClientID: %u (...)").
  static uint32_t clientId(ChildProcess& client) {
    std::smatch m;
    Lines status = client.transcript("g");
    if (status.empty() || !std::regex_match(status[0], m, std::regex(R"(ClientID: (\d+) \((open|firewalled)\))")))
      return 0;
    return uint32_t(std::stoul(m[1]));
  }

  static void quit(ChildProcess& client) {
    client.send("q");
    client.send("y");
    EXPECT_EQ(client.wait(std::chrono::seconds(20)), std::optional<int>(0));
  }
};

TEST_F(ConsoleNetwork, ProbeAnswersFillTheServerViewAndTheLoginShowsTheCounts) {
  auto server = index(kServerOne, "Loop", "Loopback index");
  Publisher publisher(server->ip(), server->port(), ipOf(address(kPublisherOne)));
  ASSERT_NE(publisher.login("publisher"), 0u);
  ASSERT_TRUE(publisher.publish({{"probe one.mp3", 5000, "Audio", 0x10}, {"probe two.txt", 300, "Doc", 0x30}}));

  ScratchDir dir;
  auto node = client(dir, kUser);
  const std::string where = "\t" + server->ipText() + " : " + std::to_string(server->port());
  EXPECT_EQ(node->transcript(server->addCommand()), Lines{server->ipText() + " added"});
  // The new server is probed (0x96 to its port + 4) at the next idle pass; its answer
  // (0x97) gives the ping and the server's users and files.
  const std::regex probed(R"(\(1\) ([1-9]\d*)\t1\t2\t0\t)");
  Lines view = pollUntil(*node, "vm", [&](const Lines& l) { return l.size() == 3 && std::regex_match(l[1], probed); });
  ASSERT_EQ(view.size(), 3u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[0], "ping\tusers\tfiles\thistory\t");
  EXPECT_TRUE(std::regex_match(view[1], probed)) << view[1];
  EXPECT_EQ(view[2], where);

  node->send("c 1");
  Lines seen;
  ASSERT_TRUE(node->waitForLine("Trellisnode Connected To: Loop", &seen)) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (Lines{"Connecting to " + server->ipText() + " ....", "Placed on connection Queue.",
                         "Trellisnode Connected To: " + server->ipText(), "Trellisnode Connected To: Loop"}));
  const uint32_t own_id = ipOf(address(kUser));
  const Lines status = {"ClientID: " + dottedId(own_id) + " (open)", "Connected to: Loopback index",
                        "   Users: 2    Files: 2"};
  EXPECT_EQ(pollFor(*node, "g", status), status);
  // The identity names the server; the probe's ping stays and the login's counts show.
  const std::regex named(R"(\(1\) Loop\tLoopback index\t([1-9]\d*)\t2\t2\t0\t)");
  view = pollUntil(*node, "vm", [&](const Lines& l) { return l.size() == 3 && std::regex_match(l[1], named); });
  ASSERT_EQ(view.size(), 3u) << ::testing::PrintToString(view);
  EXPECT_EQ(view[0], "Name\tDescription\tping\tusers\tfiles\thistory\t");
  EXPECT_TRUE(std::regex_match(view[1], named)) << view[1];
  EXPECT_EQ(view[2], where);

  EXPECT_EQ(node->transcript("name prober"), Lines{"ok."});
  EXPECT_EQ(node->transcript("vo"),
            (Lines{"Name:\t\t\tprober", "AdminName:\t\t", "AdminPass:\t\t", "AdminPort:\t\t4663",
                   "Max Download Speed:\t0.00", "Max Upload Speed:\t0.00", "Line Speed Down:\t0.00",
                   "Door Port:\t\t4662", "AutoConnect:\t\t0", "Verbose:\t\t0", "SaveCorrupted:\t\t1",
                   "AutoServerRemove:\t1", "MaxConnections:\t\t45", "BannerLibrary:\t\t",
                   "WebHosts:\t\t"}));
  Lines space = node->transcript("space");
  ASSERT_EQ(space.size(), 3u);
  EXPECT_TRUE(std::regex_match(space[0], std::regex(R"(Space free on temp partion:     \d+\.\d\dMB)"))) << space[0];
  EXPECT_TRUE(std::regex_match(space[1], std::regex(R"(Space free on incoming partion: \d+\.\d\dMB)"))) << space[1];
  EXPECT_EQ(space[2], "Space needed by downloads:      0.00MB");

  node->send("x");
  EXPECT_TRUE(node->waitForLine("Trellisnode Connected To: Offline"));
  // Reconnecting by itself is off: the client says how to get back.
  EXPECT_TRUE(node->waitForLine("Auto-connect is off: type c to connect again, or auto to have the client reconnect by itself."));
  EXPECT_EQ(node->transcript("g"), (Lines{"ClientID: " + dottedId(own_id) + " (open)", "Not connected to a server."}));
  quit(*node);

  // After a restart the listed server is probed at the first idle pass, even when the
  // client has logged in to it (and heard its identity) before that pass.
  auto again = client(dir, kUser);
  again->send("c 1");
  ASSERT_TRUE(again->waitForLine("Trellisnode Connected To: Loop"));
  // (The users are 1 when the probe reached the server before the login.)
  const std::regex reprobed(R"(\(1\) Loop\tLoopback index\t([1-9]\d*)\t[12]\t2\t0\t)");
  view = pollUntil(*again, "vm", [&](const Lines& l) { return l.size() == 3 && std::regex_match(l[1], reprobed); });
  ASSERT_EQ(view.size(), 3u) << ::testing::PrintToString(view);
  EXPECT_TRUE(std::regex_match(view[1], reprobed)) << view[1];
  quit(*again);
}

TEST_F(ConsoleNetwork, ClientsSideBySideGetTheirAddressesAndAnUnreachableOneALowId) {
  auto server = index(kServerOne, "Loop", "Loopback index");
  // The third client's peer door cannot open: the server cannot connect back to it.
  BlockedPort blocked(ipOf(address(kFirewalledClient)), 4662);
  ASSERT_TRUE(blocked.bound());
  ScratchDir one, two, three;
  auto first = client(one, kUser);
  auto second = client(two, kSecondClient);
  auto firewalled = client(three, kFirewalledClient);
  EXPECT_TRUE(firewalled->waitForLine(
      "Can't Listen for connections. Please adjust your proxy settings in the options tab."));
  EXPECT_TRUE(firewalled->waitForLine("Listening on port 4662 failed: Address already in use."));
  for (ChildProcess* node : {first.get(), second.get(), firewalled.get()}) connect(*node, *server, "Loop");

  EXPECT_EQ(first->transcript("g")[0], "ClientID: " + dottedId(ipOf(address(kUser))) + " (open)");
  EXPECT_EQ(second->transcript("g")[0], "ClientID: " + dottedId(ipOf(address(kSecondClient))) + " (open)");
  uint32_t low_id = clientId(*firewalled);
  EXPECT_GT(low_id, 0u);
  EXPECT_LE(low_id, 0xFFFFFFu);
  const Lines status = {"ClientID: " + dottedId(low_id) + " (firewalled)", "Connected to: Loopback index",
                        "   Users: 3    Files: 0"};
  EXPECT_EQ(pollFor(*firewalled, "g", status), status);
  for (ChildProcess* node : {first.get(), second.get(), firewalled.get()}) quit(*node);
}

TEST_F(ConsoleNetwork, LowIdClientCallsBackAPeerThatAskedItsServer) {
  auto server = index(kServerOne, "Loop", "Loopback index");
  BlockedPort blocked(ipOf(address(kFirewalledClient)), 4662);
  ASSERT_TRUE(blocked.bound());
  ScratchDir dir;
  auto node = client(dir, kFirewalledClient);
  EXPECT_TRUE(node->waitForLine("Can't Listen for connections. Please adjust your proxy settings in the options tab."));
  EXPECT_TRUE(node->waitForLine("Listening on port 4662 failed: Address already in use."));
  EXPECT_EQ(node->transcript("name lowbie"), Lines{"ok."});
  connect(*node, *server, "Loop");
  uint32_t low_id = clientId(*node);
  ASSERT_LE(low_id, 0xFFFFFFu);
  ASSERT_GT(low_id, 0u);
  EXPECT_EQ(node->transcript("vp"), Lines{"0 Connections."});

  // A reachable peer of the same server asks it for a callback (0x1C); the server tells
  // the low-ID client (0x35), which connects to the peer and says hello.
  const uint16_t caller_port = support::freeServerPortPair(ipOf(address(kCaller)));
  Publisher caller(server->ip(), server->port(), ipOf(address(kCaller)), caller_port);
  ASSERT_EQ(caller.login("caller"), ipOf(address(kCaller)));
  ASSERT_TRUE(caller.requestCallback(low_id));
  Bytes hello = caller.acceptHello(ipOf(address(kFirewalledClient)));
  ASSERT_GE(hello.size(), 18u);
  // 0x01, hash length 16, the own record (hash, ID, port, tags Name, Port, Version), then
  // the server that gave the ID.
  Bytes expected = {0x01, 16};
  expected.insert(expected.end(), hello.begin() + 2, hello.begin() + 18);  // the user hash
  put32(expected, low_id);
  put16(expected, 4662);
  put32(expected, 3);
  putStringTag(expected, 1, "lowbie");
  putIntTag(expected, 15, 4662);
  putIntTag(expected, 17, 59);
  put32(expected, server->ip());
  put16(expected, server->port());
  EXPECT_EQ(hello, expected);

  ASSERT_TRUE(caller.answerHello(server->ip(), server->port()));
  const Lines connections = {"1 Connections.",
                             "(1) caller (" + address(kCaller) + ":" + std::to_string(caller_port) + ")"};
  EXPECT_EQ(pollFor(*node, "vp", connections), connections);
  quit(*node);
}

TEST_F(ConsoleNetwork, SearchExtendsAcrossTwoMoreServersThenSaysNoMore) {
  auto one = index(kServerOne, "One", "First index");
  auto two = index(kServerTwo, "Two", "Second index");
  auto three = index(kServerThree, "Three", "Third index");
  Publisher on_one(one->ip(), one->port(), ipOf(address(kPublisherOne)));
  Publisher on_two(two->ip(), two->port(), ipOf(address(kPublisherTwo)));
  Publisher on_three(three->ip(), three->port(), ipOf(address(kPublisherThree)));
  ASSERT_NE(on_one.login("p1"), 0u);
  ASSERT_NE(on_two.login("p2"), 0u);
  ASSERT_NE(on_three.login("p3"), 0u);
  ASSERT_TRUE(on_one.publish({{"needle one.txt", 100, "Doc", 0x10}, {"needle FORBIDDEN one.txt", 101, "Doc", 0x20}}));
  ASSERT_TRUE(on_two.publish({{"needle two.mp3", 200, "Audio", 0x30}, {"needle forbidden.mp3", 201, "Audio", 0x40}}));
  ASSERT_TRUE(on_three.publish({{"needle three.ogg", 300, "Audio", 0x50}}));

  ScratchDir dir;
  {
    std::ofstream filter(dir.file("filters.txt"));
    filter << "Forbidden\n\n";
  }
  auto node = client(dir, kUser);
  EXPECT_EQ(node->transcript(two->addCommand()), Lines{two->ipText() + " added"});
  EXPECT_EQ(node->transcript(three->addCommand()), Lines{three->ipText() + " added"});
  // The server in use is third in the list; the extension steps over it.
  EXPECT_EQ(node->transcript(one->addCommand()), Lines{one->ipText() + " added"});
  node->send("c 3");
  ASSERT_TRUE(node->waitForLine("Trellisnode Connected To: One"));

  EXPECT_EQ(node->transcript("s needle"), Lines{});
  const std::string header = "Name\tSize\tType\tAvailability\t";
  const Lines first = {header, "(1) needle one.txt\t100\tDoc\t1\t"};
  EXPECT_EQ(pollFor(*node, "vr", first), first);

  node->send("xs");
  EXPECT_TRUE(node->waitForLine("Extending to: " + two->ipText()));
  Lines second = first;
  second.push_back("(2) needle two.mp3\t200\tAudio\t1\t");
  EXPECT_EQ(pollFor(*node, "vr", second), second);

  node->send("xs");
  EXPECT_TRUE(node->waitForLine("Extending to: " + three->ipText()));
  Lines third = second;
  third.push_back("(3) needle three.ogg\t300\tAudio\t1\t");
  EXPECT_EQ(pollFor(*node, "vr", third), third);

  node->send("xs");
  EXPECT_TRUE(node->waitForLine("No more servers to extend to."));
  EXPECT_EQ(node->transcript("vr"), third);

  // A new search starts the extension again at the first listed server.
  EXPECT_EQ(node->transcript("s needle -Audio"), Lines{});
  EXPECT_EQ(pollFor(*node, "vr", Lines{"None."}), Lines{"None."});
  node->send("xs");
  EXPECT_TRUE(node->waitForLine("Extending to: " + two->ipText()));
  const Lines audio = {header, "(1) needle two.mp3\t200\tAudio\t1\t"};
  EXPECT_EQ(pollFor(*node, "vr", audio), audio);
  quit(*node);
}

TEST_F(ConsoleNetwork, ServersThatRefuseOrStaySilentAreGivenUp) {
  auto good = index(kServerOne, "Loop", "Loopback index");
  // Nothing listens at the first address; the second accepts, says the client is out of
  // date and closes; the third accepts and never answers.
  const std::string nobody = address(kNobody);
  const uint16_t closed_port = support::freeServerPortPair(ipOf(nobody));
  struct Listener {
    int fd;
    uint16_t port;
  };
  auto listenOn = [](uint32_t ip) {
    uint16_t port = support::freeServerPortPair(ip);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    return Listener{fd, port};
  };
  Listener rejecting = listenOn(ipOf(address(kServerTwo)));
  Listener silent = listenOn(ipOf(address(kServerThree)));

  ScratchDir dir;
  auto node = client(dir, kUser);
  EXPECT_EQ(node->transcript("n " + nobody + " " + std::to_string(closed_port)), Lines{nobody + " added"});
  EXPECT_EQ(node->transcript("n " + address(kServerTwo) + " " + std::to_string(rejecting.port)),
            Lines{address(kServerTwo) + " added"});
  EXPECT_EQ(node->transcript("n " + address(kServerThree) + " " + std::to_string(silent.port)),
            Lines{address(kServerThree) + " added"});
  EXPECT_EQ(node->transcript(good->addCommand()), Lines{good->ipText() + " added"});

  node->send("c 1");
  Lines seen;
  EXPECT_TRUE(node->waitForLine("Can't connect to: " + nobody, &seen));
  EXPECT_EQ(seen, (Lines{"Connecting to " + nobody + " ....", "Can't connect to: " + nobody}));

  node->send("c 2");
  pollfd incoming{rejecting.fd, POLLIN, 0};
  if (poll(&incoming, 1, 5000) != 1) {
    Lines rest;
    node->waitForLine("never", &rest);
    FAIL() << ::testing::PrintToString(rest);
  }
  int fd = accept(rejecting.fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  const Bytes reject = frame({0x05});
  ASSERT_EQ(write(fd, reject.data(), reject.size()), ssize_t(reject.size()));
  seen.clear();
  EXPECT_TRUE(node->waitForLine("Either your client or the server is out of date.", &seen));
  close(fd);
  EXPECT_TRUE(node->waitForLine("Can't connect to: " + address(kServerTwo), &seen));
  EXPECT_EQ(seen, (Lines{"Connecting to " + address(kServerTwo) + " ....", "Placed on connection Queue.",
                         "Either your client or the server is out of date.",
                         "Can't connect to: " + address(kServerTwo)}));

  // A server that takes the connection but never logs the client in holds the attempt.
  node->send("c 3");
  seen.clear();
  EXPECT_TRUE(node->waitForLine("Placed on connection Queue.", &seen));
  EXPECT_EQ(seen, (Lines{"Connecting to " + address(kServerThree) + " ....", "Placed on connection Queue."}));
  node->send("c 3");
  EXPECT_TRUE(node->waitForLine("Already trying to connect."));
  node->send("c");
  EXPECT_TRUE(node->waitForLine("Already Connected."));
  EXPECT_EQ(node->transcript("g"), (Lines{"ClientID: 0 (firewalled)", "Connected to: " + address(kServerThree),
                                          "   Users: 0    Files: 0"}));
  // Another server by number lets the silent one go.
  node->send("x");
  node->send("c 4");
  EXPECT_TRUE(node->waitForLine("Trellisnode Connected To: Loop"));
  node->send("c 4");
  EXPECT_TRUE(node->waitForLine("Already connected to that server."));
  close(rejecting.fd);
  close(silent.fd);
  quit(*node);
}

}  // namespace
