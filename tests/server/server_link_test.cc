// The server link against a scripted server on loopback: the login bytes, the steps on the
// ID change, the server-to-client messages, publishing, searching, the connect walk over
// servers that refuse or never log the client in, and the connect messages.
#include "server/server_link.h"

#include <gtest/gtest.h>

#include "client_rig.h"
#include "formats/locked_list.h"
#include "loopback.h"
#include "server/internal/server_connection.h"

namespace {

using namespace server_test;

// This equals the local bind address set in SetUp, in client form, so the client is handed its own
// address as its ID.
constexpr uint32_t kHighId = 0x0200007F;  // 127.0.0.2

// Writes four bytes, low byte first.
Bytes u32le(uint32_t v) { return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}); }
Bytes u16le(uint16_t v) { return bytes({v & 0xFF, v >> 8}); }
// Has the same layout as the search tests' name tag, but takes any id and writes the full two-byte
// length.
Bytes stringTag(int id, const std::string& value) {
  return join({bytes({0x02, 0x01, 0x00, id}), u16le(uint16_t(value.size())), text(value)});
}
Bytes intTag(int id, uint32_t value) { return join({bytes({0x03, 0x01, 0x00, id}), u32le(value)}); }

// A search result or published file in network form.
Bytes fileRecord(uint8_t hash_byte, const std::string& name, uint32_t size) {
  // A record with all 16 hash bytes set to one value, zero id and port, and two tags: the name
  // with id 1 and the size with id 2.
  return join({Bytes(16, hash_byte), u32le(0), u16le(0), u32le(2), stringTag(1, name), intTag(2, size)});
}

class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { setLocalBindAddress(ipOf("127.0.0.2")); }

  // A server that logs every client in with `id` and names itself "Scripted".
  static ScriptedServer::Handler loginWith(uint32_t id) {
    // The handler answers only the login frame. The identity (0x41) goes out before the ID (0x40),
    // and the login test expects the connected notification to carry the name "Scripted" from it.
    return [id](ScriptedServer::Session& session, const ScriptedServer::Frame& frame) {
      if (frame.opcode != 0x01) return;
      session.send(0x41, join({Bytes(16, 0x5A), u32le(0), u16le(0), u32le(1), stringTag(1, "Scripted")}));
      session.send(0x40, u32le(id));
    };
  }

  // Collects the client's log lines for the message checks.
  RecordingSink sink;
};

// The login test checks the exact login bytes, the log lines of the connect, the stored ID and
// server, and the frame sent after the ID change.
TEST_F(ServerLinkTest, LoginCarriesTheOwnIdentityAndIdChangeRunsItsSteps) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  ClientRig client("alice", false);
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));

  ScriptedServer::Frame login = server.waitFor(0x01);
  MD4Hash hash = client.prefs.userHash();
  uint16_t port = client.prefs.port();
  // The login body holds the user hash, a zero ID, the client's port, and three tags: the name,
  // the port again with id 15, and the value 59 with id 17.
  Bytes body = join({Bytes(hash.bytes, hash.bytes + 16), u32le(0), u16le(port), u32le(3), stringTag(1, "alice"),
                    intTag(15, port), intTag(17, 59)});
  // The frame is 0xE3, a four-byte length that counts the opcode byte, the opcode, then the body.
  // This is the same split ScriptedServer uses when it cuts frames at 5 + length.
  EXPECT_EQ(login.raw, join({bytes({0xE3}), u32le(uint32_t(body.size() + 1)), bytes({0x01}), body}));

  EXPECT_TRUE(sink.waitFor("Placed on connection Queue."));
  EXPECT_TRUE(sink.has("Connecting to 127.0.0.20 ...."));
  EXPECT_EQ(client.prefs.clientId(), kHighId);
  EXPECT_EQ(client.prefs.serverIp(), server.ip());
  EXPECT_EQ(client.prefs.serverPort(), server.port());
  // After the ID change the client sends opcode 0x14 with no payload, so the length field is 1,
  // just the opcode.
  EXPECT_EQ(server.waitFor(0x14).raw, bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x14}));
  // Once logged in, the link is no longer in its connect walk.
  EXPECT_FALSE(client.link.isTrying());
  client.events.waitUntil([](RecordingEvents& e) { return !e.connected_.empty(); });
  EXPECT_EQ(client.events.connected_.front(), "Scripted");
  // The identity message named the listed server.
  EXPECT_EQ(client.link.serverList().find(server.ip(), server.port())->displayName(), "Scripted");
}

// The server pushes messages after login. The test checks that each one lands in the events, the
// log, the status or the server list.
TEST_F(ServerLinkTest, ServerMessagesReachTheirTargets) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  ClientRig client("bob", false);
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  server.withSession([&](ScriptedServer::Session& s) {
    // A server list with an entry of address 0, one of port 0 and two good ones.
    s.send(0x32, join({bytes({4}), u32le(0), u16le(4661), u32le(ipOf("127.0.0.31")), u16le(0),
                      u32le(ipOf("127.0.0.31")), u16le(4661), u32le(ipOf("127.0.0.32")), u16le(4665)}));
    // A user count of 12 and a file count of 345, as the checks below expect.
    s.send(0x34, join({u32le(12), u32le(345)}));
    // A two-byte text length, then the text. The text appears in the log as it stands.
    s.send(0x38, join({u16le(7), text("welcome")}));
    s.send(0x3E, join({u32le(1), u16le(2), text("hi")}));
    s.send(0x3F, bytes({0}));
  });
  EXPECT_TRUE(sink.waitFor("welcome"));
  EXPECT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.counts_ > 0; }));
  EXPECT_EQ(client.events.users_, 12u);
  EXPECT_EQ(client.events.files_, 345u);
  // The list holds 3 servers: the two good entries plus the scripted server, which became listed
  // when it identified itself. The list is filled on the client's own thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return client.link.serverList().size() == 3; }));
  EXPECT_TRUE(client.link.serverList().contains(ipOf("127.0.0.31"), 4661));
  EXPECT_TRUE(client.link.serverList().contains(ipOf("127.0.0.32"), 4665));
  auto status = client.link.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->users, 12u);
  EXPECT_EQ(status->name, "Scripted");
  // The server in use is listed (it identified itself) and shows what it reported.
  auto listed = client.link.serverList().find(server.ip(), server.port());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->users(), 12u);
  EXPECT_EQ(listed->files(), 345u);
  // A server-list message whose count runs past its body adds nothing and keeps the link.
  server.withSession([&](ScriptedServer::Session& s) {
    // A count of 200 with only one entry behind it. The whole message is dropped, so even that
    // entry is not added.
    s.send(0x32, join({bytes({200}), u32le(ipOf("127.0.0.33")), u16le(4661)}));
    s.send(0x38, join({u16le(4), text("next")}));
  });
  // "next" is sent after the bad list, so once it has been logged the bad list has been handled,
  // and its absence below is a real result.
  EXPECT_TRUE(sink.waitFor("next"));
  EXPECT_FALSE(client.link.serverList().contains(ipOf("127.0.0.33"), 4661));
  EXPECT_TRUE(client.link.isLoggedIn());
}

// Publishing waits until the hasher has finished. The walk's files then go out in one frame, once
// per server, and later files go out one at a time.
TEST_F(ServerLinkTest, PublishesOnlyWhenTheHasherIsDoneAndOnlyOnce) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  FileRecordList shared;  // before the rig: its loop reads it until it stops
  ClientRig client("carol", false);
  auto file = std::make_unique<FileRecord>();
  file->setHash(MD4Hash(Bytes(16, 0x77).data()));
  file->setOrAddSpecialString(SPECIAL_NAME, "song.mp3");
  file->setOrAddSpecialInt(SPECIAL_SIZE, 4000);
  appendTo(shared, std::move(file));
  client.link.setSharedFiles(&shared);
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  // While the hasher is walking, publish() sends nothing and returns a count of 0.
  EXPECT_EQ(client.link.publish(), 0u);  // the hasher has not finished its walk
  // A file added during the walk waits in the shared list for the walk's end.
  auto early = std::make_unique<FileRecord>();
  early->setHash(MD4Hash(Bytes(16, 0x76).data()));
  early->setOrAddSpecialString(SPECIAL_NAME, "early.txt");
  early->setOrAddSpecialInt(SPECIAL_SIZE, 7);
  // During the walk a new file is only appended to the shared list. It is sent with the rest when
  // the walk ends.
  client.link.publishOne(std::move(early));
  EXPECT_EQ(countOf(shared), 2u);
  client.link.setHasherDone(true);
  // Both files go out in a single 0x15 frame, with a count of 2 and in the order of the shared
  // list.
  EXPECT_EQ(client.link.publish(), 2u);
  EXPECT_EQ(server.waitFor(0x15).payload,
            join({u32le(2), fileRecord(0x77, "song.mp3", 4000), fileRecord(0x76, "early.txt", 7)}));
  EXPECT_EQ(server.countOf(0x15), 1u);
  // A second publish() to the same server sends nothing.
  EXPECT_EQ(client.link.publish(), 0u);  // already published to this server
  auto extra = std::make_unique<FileRecord>();
  extra->setHash(MD4Hash(Bytes(16, 0x78).data()));
  extra->setOrAddSpecialString(SPECIAL_NAME, "late.ogg");
  extra->setOrAddSpecialInt(SPECIAL_SIZE, 9);
  // After the walk, a single file is sent in a frame of its own and still appended to the shared
  // list, making 3.
  client.link.publishOne(std::move(extra));
  EXPECT_TRUE(eventually([&] { return server.countOf(0x15) == 2; }));
  EXPECT_EQ(countOf(shared), 3u);
}

// The server answers the search frame with three records. One of them holds the filter word and
// must not reach the results.
TEST_F(ServerLinkTest, SearchResultsAreFilteredIntoTheResults) {
  ScriptedServer server("127.0.0.20", [](ScriptedServer::Session& s, const ScriptedServer::Frame& f) {
    if (f.opcode == 0x01) s.send(0x40, u32le(kHighId));
    if (f.opcode == 0x16) {
      s.send(0x33, join({u32le(3), fileRecord(1, "needle one", 10), fileRecord(2, "needle SPAM", 20),
                        fileRecord(3, "needle two", 30), bytes({1})}));
    }
  });
  ClientRig client("dave", false);
  writeFile(client.dir.file("filters.txt"), text("spam\n"));
  // The filter is loaded through the event loop before login, so it is in place when the answer
  // arrives.
  client.loop.post(EventCode::kLoadFilter, client.dir.file("filters.txt"));
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  client.link.results().startSearch(std::make_shared<Search>(std::make_unique<SN_String>("needle")), false);
  EXPECT_EQ(server.waitFor(0x16).raw,
            join({bytes({0xE3, 0x0A, 0, 0, 0, 0x16, 0x01, 0x06, 0x00}), text("needle")}));
  // Two file results, not three: the record holding "SPAM" was filtered out.
  ASSERT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.file_results_ == 2; }));
  EXPECT_EQ(client.link.results().fileAt(0)->name(), "needle one");
  EXPECT_EQ(client.link.results().fileAt(1)->name(), "needle two");
}

TEST_F(ServerLinkTest, UnreadableResultListIsDiscarded) {
  ScriptedServer server("127.0.0.20", [](ScriptedServer::Session& s, const ScriptedServer::Frame& f) {
    if (f.opcode == 0x01) s.send(0x40, u32le(kHighId));
    if (f.opcode == 0x16) {
      // A count far beyond the body, then a list whose second record breaks off.
      s.send(0x33, join({u32le(0x10000000), fileRecord(1, "x", 1), bytes({0})}));
      // The second record is 10 zero bytes, shorter than even the 26-byte fixed part of a record,
      // so the list breaks off.
      s.send(0x33, join({u32le(2), fileRecord(1, "x", 1), Bytes(10, 0)}));
      // "done" comes after both lists, so once it is logged both have been handled.
      s.send(0x38, join({u16le(4), text("done")}));
    }
  });
  ClientRig client("erin", false);
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  client.link.results().startSearch(std::make_shared<Search>(std::make_unique<SN_String>("x")), false);
  EXPECT_TRUE(sink.waitFor("done"));
  // Nothing is kept, not even the first record of the second list, which could be read. A broken
  // list is discarded as a whole.
  EXPECT_EQ(client.link.results().fileCount(), 0u);
  EXPECT_TRUE(client.link.isLoggedIn());
}

TEST_F(ServerLinkTest, ConnectAnyWalksPastARefusingServer) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  ClientRig client("frank", false);
  // A free port on .21 where nothing is bound, so the connect there is refused straight away.
  uint16_t closed_port = support::freeServerPortPair("127.0.0.21");  // nothing listens there
  client.link.serverList().addIfNew(ipOf("127.0.0.21"), closed_port);
  client.link.serverList().addIfNew(server.ip(), server.port());
  // No address means "any server". The walk takes the listed servers in order, so the refusing
  // server comes first.
  client.wiring.connect(std::nullopt);
  ASSERT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return !e.connected_.empty(); }));
  auto lines = sink.lines();
  std::vector<std::string> expected = {"Connecting to 127.0.0.21 ....", "Can't connect to: 127.0.0.21",
                                       "Connecting to 127.0.0.20 ....", "Placed on connection Queue."};
  // Only the first four log lines are compared. The min keeps the slice inside the vector if fewer
  // lines have come.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + std::min(lines.size(), size_t(4))), expected);
}

TEST_F(ServerLinkTest, ServerThatClosesBeforeTheIdChangeIsGivenUp) {
  ScriptedServer server("127.0.0.20", [](ScriptedServer::Session& s, const ScriptedServer::Frame& f) {
    // The connection closes on login, before any ID is sent.
    if (f.opcode == 0x01) s.close();
  });
  ClientRig client("gina", false);
  client.wiring.connect(ServerAddress{server.ip(), server.port()});
  EXPECT_TRUE(sink.waitFor("Can't connect to: 127.0.0.20"));
  EXPECT_TRUE(eventually([&] { return !client.link.isTrying() && !client.link.isConnected(); }));
  // The client reports exactly one disconnect for the failed attempt.
  EXPECT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.disconnected_ == 1; }));
}

TEST_F(ServerLinkTest, SilentServerIsGivenUpAfterTheLoginTimeout) {
  // With a null handler the server still accepts and records frames, but it never answers them.
  ScriptedServer server("127.0.0.20", nullptr);
  ClientRig client("hank", false);
  // The login timeout is made short so the silent server is given up within the test's waiting
  // time.
  client.link.setLoginTimeout(300);
  client.wiring.connect(ServerAddress{server.ip(), server.port()});
  EXPECT_TRUE(sink.waitFor("Can't connect to: 127.0.0.20"));
  EXPECT_TRUE(eventually([&] { return !client.link.isTrying() && !client.link.isConnected(); }));
}

// The user lets a connection go and starts a new walk while its ID change is being handled
// (here: from inside the connected notification). The old login must not end the new walk.
TEST_F(ServerLinkTest, LoginOfALetGoConnectionLeavesTheNewWalkAlone) {
  // This server is where the new walk goes. Because it never logs the client in, that walk stays
  // in progress while the test checks it.
  ScriptedServer silent("127.0.0.21", nullptr);  // accepts, never logs in
  struct Hook : ServerEvents {
    std::function<void()> on_connected;
    void connected(const std::string&) override {
      if (on_connected) on_connected();
    }
  } hook;
  ClientRig client("judy", false);
  client.link.setEvents(&hook);
  // No server listens at .20:4661 here. The connection object only stands for a link whose login
  // the test reports by hand.
  auto first = std::make_shared<ServerConnection>(client.link, ipOf("127.0.0.20"), 4661);
  client.link.onConnectionUp(*first);
  // Runs while onLoggedIn is delivering the connected notification: it drops the current link and
  // starts a new connect.
  hook.on_connected = [&] {
    client.link.disconnect();
    client.link.connectTo(silent.ip(), silent.port());
  };
  client.link.onLoggedIn(*first, kHighId);
  // When onLoggedIn returns, the new walk must still be running, not ended by the old connection's
  // login.
  EXPECT_TRUE(client.link.isTrying());
  // Events go back to the rig's recorder, so later notifications no longer run the hook's lambda,
  // which calls into the link.
  client.link.setEvents(&client.events);
}

TEST_F(ServerLinkTest, ConnectMessagesWhileConnectedOrIdle) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  ClientRig client("ivan", false);
  // An empty list: connecting to any server leaves the client idle.
  client.link.connectAny();
  EXPECT_FALSE(client.link.isTrying());
  EXPECT_FALSE(client.link.isConnected());

  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  // Asking for the server already in use adds no connection; it only logs a message.
  client.wiring.connect(ServerAddress{server.ip(), server.port()});
  EXPECT_TRUE(sink.waitFor("Already connected to that server."));
  client.wiring.connect(std::nullopt);
  EXPECT_TRUE(sink.waitFor("Already Connected."));
  EXPECT_TRUE(client.link.isLoggedIn());
  // Neither connect request opened a second connection to the server.
  EXPECT_EQ(server.connections(), 1);

  client.loop.post(EventCode::kDisconnect);
  EXPECT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.disconnected_ == 1; }));
  EXPECT_FALSE(client.link.isConnected());
  // Without a server, a statistics request is answered only by a log line.
  client.loop.post(EventCode::kGetStats);
  EXPECT_TRUE(sink.waitFor("Not connected to a server."));
}

TEST_F(ServerLinkTest, StatisticsRequestGoesToTheServer) {
  ScriptedServer server("127.0.0.20", loginWith(kHighId));
  ClientRig client("jill", false);
  ASSERT_TRUE(client.loginTo(server.ip(), server.port()));
  client.loop.post(EventCode::kGetStats);
  // Opcode 0x21 with no payload, so the length field is 1.
  EXPECT_EQ(server.waitFor(0x21).raw, bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x21}));
}

// Datagrams as a server at 127.0.0.20 would send them to the client's ExServer socket.
class DatagramTest : public ServerLinkTest {
 protected:
  // A TCP port is chosen on .20, and the UDP socket is bound at that port + 4. The sources test
  // expects answers from this socket to be reported under the TCP port.
  void SetUp() override {
    ServerLinkTest::SetUp();
    tcp_port = support::freeServerPortPair("127.0.0.20");
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(tcp_port + 4));
    a.sin_addr.s_addr = ipOf("127.0.0.20");
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // The socket is closed after every test, including ones whose SetUp assertion failed after it
  // was opened.
  void TearDown() override { ::close(fd); }

  // The client's datagram address is asked for each time, and the test stops here if the client
  // has none.
  void sendToClient(ClientRig& client, const Bytes& bytes) {
    auto address = client.link.datagramAddress();
    ASSERT_TRUE(address);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(address->port());
    // The address's ip() is already in network order, so only the port is converted.
    to.sin_addr.s_addr = address->ip();
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  uint16_t tcp_port = 0;
  int fd = -1;
};

TEST_F(DatagramTest, StatusAnswerUpdatesTheListedServer) {
  ClientRig client("quinn", false);
  client.link.serverList().addIfNew(ipOf("127.0.0.20"), tcp_port);
  client.link.tick(1);  // the probe: failures 1
  // Not framed, unknown, cut short: each is dropped without changing anything.
  sendToClient(client, bytes({0xE4, 0x97, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}));
  // 0x55 is an opcode the client does not handle.
  sendToClient(client, bytes({0xE3, 0x55, 1, 2}));
  // A status answer cut short before its fields.
  sendToClient(client, bytes({0xE3, 0x97, 0, 0}));
  // A full status answer that echoes the client's clock and reports 5 users and 6 files. Only this
  // one may change the record.
  sendToClient(client, join({bytes({0xE3, 0x97}), u32le(client_clock_ms()), u32le(5), u32le(6)}));
  ASSERT_TRUE(eventually([&] { return client.link.serverList().copyAt(0)->users() == 5; }));
  auto record = client.link.serverList().copyAt(0);
  EXPECT_EQ(record->files(), 6u);
  // The answer resets the failure count left by the probe and gives a ping of at least 1.
  EXPECT_EQ(record->failures(), 0u);
  EXPECT_GE(record->ping(), 1u);
}

TEST_F(DatagramTest, SourcesAndCallbackFailuresReachTheirListeners) {
  struct Sources : RecordingEvents {
    // Called from the client's thread while the test reads the list, so both sides take the mutex.
    void foundSources(const MD4Hash& file, const std::vector<SourceAddress>& sources, uint32_t ip,
                      uint16_t port) override {
      std::lock_guard<std::mutex> hold(m);
      got.push_back({file.bytes[0], sources.size(), ip, port});
    }
    struct Got {
      uint8_t hash_byte;
      size_t count;
      uint32_t ip;
      uint16_t port;
    };
    std::mutex m;
    std::vector<Got> got;
  };
  ClientRig client("rita", false);
  Sources events;
  client.link.setEvents(&events);
  // An answer from a server that is not listed is not taken.
  sendToClient(client, join({bytes({0xE3, 0x9B}), Bytes(16, 0x33), bytes({1}), u32le(ipOf("127.0.0.5")), u16le(4662)}));
  // A callback-failure datagram. Waiting for its report marks that the datagram before it was
  // handled.
  sendToClient(client, join({bytes({0xE3, 0x9E}), u32le(76)}));
  ASSERT_TRUE(events.waitUntil([](RecordingEvents& e) { return !e.failed_callbacks_.empty(); }));
  client.link.serverList().addIfNew(ipOf("127.0.0.20"), tcp_port);
  // A count that runs past the datagram is refused; then a good answer with two sources.
  sendToClient(client, join({bytes({0xE3, 0x9B}), Bytes(16, 0x11), bytes({200}), u32le(1), u16le(2)}));
  sendToClient(client, join({bytes({0xE3, 0x9B}), Bytes(16, 0x22), bytes({2}), u32le(ipOf("127.0.0.5")),
                            u16le(4662), u32le(77), u16le(4662)}));
  sendToClient(client, join({bytes({0xE3, 0x9E}), u32le(77)}));
  // The second failure report comes after both sources answers, so both have been handled when it
  // arrives.
  ASSERT_TRUE(events.waitUntil([](RecordingEvents& e) { return e.failed_callbacks_.size() == 2; }));
  std::lock_guard<std::mutex> hold(events.m);
  // Only the good answer reached the listener. It is reported under the server's address and its
  // TCP port, not the UDP port it came from.
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].hash_byte, 0x22);
  EXPECT_EQ(events.got[0].count, 2u);
  EXPECT_EQ(events.got[0].ip, ipOf("127.0.0.20"));
  EXPECT_EQ(events.got[0].port, tcp_port);
  // `events` is declared after the rig and is destroyed before it, so the link must stop pointing
  // at it here.
  client.link.setEvents(&client.events);
}

}  // namespace
