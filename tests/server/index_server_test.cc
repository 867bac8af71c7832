// The server link against the real index server (trellis-index) on loopback: logins with
// high and low IDs, connecting by number and to any server, searching with the filter,
// extending a search across further servers, status probes with dead-server removal, and
// the call-back path to a low-ID peer.
#include <gtest/gtest.h>

#include "client_rig.h"
#include "formats/locked_list.h"
#include "loopback.h"
#include "server/internal/server_connection.h"

namespace {

using namespace server_test;

class IndexServerTest : public ::testing::Test {
 protected:
  void SetUp() override { setLocalBindAddress(ipOf("127.0.0.2")); }

  // Starts a server or fails the test.
  std::unique_ptr<IndexServerProcess> server(const std::string& ip, const std::string& name) {
    auto process = std::make_unique<IndexServerProcess>(ip, name);
    EXPECT_TRUE(process->start()) << "trellis-index on " << ip;
    return process;
  }

  static std::unique_ptr<FileRecord> file(uint8_t hash_byte, const std::string& name) {
    auto record = std::make_unique<FileRecord>();
    record->setHash(MD4Hash(Bytes(16, hash_byte).data()));
    record->setOrAddSpecialString(SPECIAL_NAME, name.c_str());
    record->setOrAddSpecialInt(SPECIAL_SIZE, 1000u + hash_byte);
    record->setOrAddSpecialString(SPECIAL_TYPE, "Audio");
    return record;
  }

  // Publishes `files` from a logged-in client and waits until the server answers a search
  // for `word` from that client with at least one of them, so that the index has them.
  static void publish(ClientRig& client, FileRecordList& files) {
    client.link.setSharedFiles(&files);
    client.link.setHasherDone(true);
    ASSERT_GT(client.link.publish(), 0u);
  }

  // Searches until an answer holds `want` results (the index takes a published list a
  // moment after it arrives). Returns the results seen last.
  static size_t searchUntil(ClientRig& client, const std::string& word, size_t want) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      int calls = 0;
      client.events.waitUntil([&](RecordingEvents& e) { calls = e.file_result_calls_; return true; });
      client.link.results().startSearch(std::make_shared<Search>(std::make_unique<SN_String>(word.c_str())), false);
      client.events.waitUntil([&](RecordingEvents& e) { return e.file_result_calls_ > calls; },
                              std::chrono::seconds(5));
      if (client.link.results().fileCount() >= want) break;
    }
    return client.link.results().fileCount();
  }

  RecordingSink sink;
};

TEST_F(IndexServerTest, ReachableClientGetsItsAddressOthersALowId) {
  auto s1 = server("127.0.0.10", "S one");
  ClientRig open("alice", true);
  ClientRig firewalled("bob", false);
  ASSERT_TRUE(open.loginTo(s1->ip(), s1->port()));
  ASSERT_TRUE(firewalled.loginTo(s1->ip(), s1->port()));
  EXPECT_EQ(open.prefs.clientId(), ipOf("127.0.0.2"));
  EXPECT_TRUE(ClientRecord::isLowId(firewalled.prefs.clientId()));
  EXPECT_NE(firewalled.prefs.clientId(), 0u);
  EXPECT_TRUE(open.events.waitUntil([](RecordingEvents& e) {
    return !e.identified_as_.empty() && e.identified_as_.back() == "S one";
  }));
  // The server told about its users and files.
  EXPECT_TRUE(firewalled.events.waitUntil([](RecordingEvents& e) { return e.counts_ > 0; }));
}

TEST_F(IndexServerTest, ConnectsByNumberAndToAnyServer) {
  auto s1 = server("127.0.0.10", "S one");
  auto s2 = server("127.0.0.11", "S two");
  ClientRig client("carol", false);
  client.link.serverList().addIfNew(s1->ip(), s1->port());
  client.link.serverList().addIfNew(s2->ip(), s2->port());
  // "c 2": the second listed server.
  auto second = client.link.serverList().copyAt(1);
  ASSERT_TRUE(client.loginTo(second->ip(), second->port()));
  EXPECT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.identified_as_.size() == 1; }));
  EXPECT_EQ(client.link.status()->name, "S two");
  client.loop.post(EventCode::kDisconnect);
  ASSERT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.disconnected_ == 1; }));
  // "c": the listed servers best first (probe answers decide the order) until one logs
  // the client in; s2 is gone by now.
  s2->stop();
  client.wiring.connect(std::nullopt);
  ASSERT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return e.identified_as_.size() == 2; }));
  EXPECT_EQ(client.events.identified_as_.back(), "S one");
  EXPECT_EQ(client.link.currentServer()->ip, s1->ip());
}

TEST_F(IndexServerTest, SearchFindsAnotherClientsFilesMinusTheFiltered) {
  auto s1 = server("127.0.0.10", "S one");
  FileRecordList files;  // before the rigs: their loops read it until they stop
  ClientRig publisher("dave", false);
  ClientRig searcher("erin", false);
  writeFile(searcher.dir.file("filters.txt"), text("Forbidden\n"));
  searcher.loop.post(EventCode::kLoadFilter, searcher.dir.file("filters.txt"));
  ASSERT_TRUE(publisher.loginTo(s1->ip(), s1->port()));
  ASSERT_TRUE(searcher.loginTo(s1->ip(), s1->port()));
  appendTo(files, file(1, "needle one.mp3"));
  appendTo(files, file(2, "needle forbidden.mp3"));
  appendTo(files, file(3, "haystack.mp3"));
  publish(publisher, files);
  ASSERT_EQ(searchUntil(searcher, "needle", 1), 1u);
  auto result = searcher.link.results().fileAt(0);
  EXPECT_EQ(result->name(), "needle one.mp3");
  EXPECT_EQ(result->hash(), MD4Hash(Bytes(16, 1).data()));
  EXPECT_EQ(result->size(), 1001u);
}

TEST_F(IndexServerTest, UserSearchListsClientsByName) {
  auto s1 = server("127.0.0.10", "S one");
  ClientRig wanted("lenamarie", false);
  ClientRig searcher("mike", false);
  ASSERT_TRUE(wanted.loginTo(s1->ip(), s1->port()));
  ASSERT_TRUE(searcher.loginTo(s1->ip(), s1->port()));
  searcher.link.results().startSearch(std::make_shared<Search>(std::make_unique<SN_String>("lenamarie")), true);
  ASSERT_TRUE(searcher.events.waitUntil([](RecordingEvents& e) { return e.client_lists_ == 1; }));
  EXPECT_EQ(searcher.events.client_results_, 1u);
  EXPECT_FALSE(searcher.link.results().lastWasFileList());
  u9_lock_guard guard(searcher.link.results().clients().lock());
  auto* found = static_cast<ClientRecord*>(searcher.link.results().clients().at(0));
  EXPECT_EQ(found->name(), "lenamarie");
  EXPECT_EQ(found->clientId(), wanted.prefs.clientId());
}

TEST_F(IndexServerTest, AutoConnectLogsInAtTheFirstIdlePass) {
  auto s1 = server("127.0.0.10", "S one");
  ClientRig client("nora", false);
  client.link.serverList().addIfNew(s1->ip(), s1->port());
  client.prefs.autoConnect = 1;
  EXPECT_TRUE(client.events.waitUntil([](RecordingEvents& e) { return !e.connected_.empty(); }));
}

TEST_F(IndexServerTest, ExtendsOneServerAtATimeThenSaysNoMore) {
  auto s1 = server("127.0.0.10", "S one");
  auto s2 = server("127.0.0.11", "S two");
  auto s3 = server("127.0.0.12", "S three");
  FileRecordList files;  // before the rigs: their loops read it until they stop
  ClientRig publisher("frank", false);
  ClientRig searcher("gina", false);
  ASSERT_TRUE(publisher.loginTo(s2->ip(), s2->port()));
  appendTo(files, file(7, "needle far.ogg"));
  publish(publisher, files);
  ASSERT_EQ(searchUntil(publisher, "needle", 1), 1u);  // s2 has indexed it

  for (auto* s : {s1.get(), s2.get(), s3.get()}) searcher.link.serverList().addIfNew(s->ip(), s->port());
  ASSERT_TRUE(searcher.loginTo(s1->ip(), s1->port()));
  EXPECT_EQ(searchUntil(searcher, "needle", 0), 0u);  // nothing on s1

  // The server in use (first in the list) is stepped over: s2 answers by datagram.
  ASSERT_TRUE(searcher.link.results().extendSearch());
  ASSERT_TRUE(searcher.events.waitUntil([](RecordingEvents& e) { return e.file_results_ == 1; }));
  EXPECT_EQ(searcher.link.results().fileAt(0)->name(), "needle far.ogg");
  ASSERT_TRUE(searcher.link.results().extendSearch());
  ASSERT_TRUE(searcher.events.waitUntil([](RecordingEvents& e) { return e.extended_.size() == 2; }));
  EXPECT_EQ(searcher.events.extended_, (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
  ASSERT_TRUE(searcher.link.results().extendSearch());
  EXPECT_TRUE(sink.waitFor("No more servers to extend to."));

  // A new search starts the extension again from the first server.
  searchUntil(searcher, "needle", 0);
  EXPECT_EQ(searcher.link.extensionCursor(), 0u);
  ASSERT_TRUE(searcher.link.results().extendSearch());
  ASSERT_TRUE(searcher.events.waitUntil([](RecordingEvents& e) { return e.extended_.size() == 3; }));
  EXPECT_EQ(searcher.events.extended_.back(), "127.0.0.11");
}

TEST_F(IndexServerTest, ProbesMeasureLiveServersAndRemoveDeadOnes) {
  auto s1 = server("127.0.0.10", "S one");
  ClientRig user("hank", false);
  ASSERT_TRUE(user.loginTo(s1->ip(), s1->port()));  // one user on s1

  ClientRig client("ivan", false);
  client.prefs.removeDeadServers = 1;
  uint32_t dead_ip = ipOf("127.0.0.29");
  uint16_t dead_port = support::freeServerPortPair("127.0.0.29");
  client.link.serverList().addIfNew(s1->ip(), s1->port());
  client.link.serverList().addIfNew(dead_ip, dead_port);
  for (int probe = 1; probe <= 6; ++probe) {
    client.link.tick(ServerRecord::kProbePeriodMs + 1);
    ASSERT_TRUE(eventually([&] {
      auto live = client.link.serverList().find(s1->ip(), s1->port());
      return live->failures() == 0 && live->users() == 1;
    })) << "probe " << probe << " failures " << client.link.serverList().find(s1->ip(), s1->port())->failures()
        << " users " << client.link.serverList().find(s1->ip(), s1->port())->users() << " logged in "
        << user.link.isLoggedIn();
  }
  auto live = client.link.serverList().find(s1->ip(), s1->port());
  EXPECT_GE(live->ping(), 1u);
  EXPECT_EQ(client.link.serverList().find(dead_ip, dead_port)->failures(), 6u);
  client.link.tick(ServerRecord::kProbePeriodMs + 1);
  EXPECT_FALSE(client.link.serverList().contains(dead_ip, dead_port));
  EXPECT_TRUE(client.link.serverList().contains(s1->ip(), s1->port()));
}

TEST_F(IndexServerTest, LowIdPeerIsReachedThroughACallback) {
  auto s1 = server("127.0.0.10", "S one");
  ClientRig open("judy", true);
  ClientRig firewalled("kurt", false);
  ASSERT_TRUE(open.loginTo(s1->ip(), s1->port()));
  ASSERT_TRUE(firewalled.loginTo(s1->ip(), s1->port()));
  uint32_t low_id = firewalled.prefs.clientId();
  ASSERT_TRUE(ClientRecord::isLowId(low_id));

  ClientRecord peer;
  peer.setClientId(low_id);
  peer.setServer(s1->ip(), s1->port());
  EXPECT_EQ(open.peers.connect(peer), PeerConnectionList::kCalling);
  EXPECT_TRUE(open.peers.hasPendingCall(peer));
  EXPECT_EQ(open.peers.connect(peer), PeerConnectionList::kCalling);  // one call at a time

  // The low-ID client calls back and says hello; the hello answer comes back to it.
  ASSERT_TRUE(open.events.waitUntil([&](RecordingEvents& e) {
    return !e.identified_.empty() && e.identified_[0].client_id == low_id && e.identified_[0].opcode == 0x01;
  }));
  ASSERT_TRUE(firewalled.events.waitUntil([&](RecordingEvents& e) {
    return !e.identified_.empty() && e.identified_[0].opcode == 0x4C;
  }));
  EXPECT_EQ(firewalled.events.identified_[0].client_id, open.prefs.clientId());
  std::shared_ptr<PeerConnection> found;
  EXPECT_EQ(open.peers.connect(peer, &found), PeerConnectionList::kConnected);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peer().name(), "kurt");
  EXPECT_FALSE(open.peers.hasPendingCall(peer));

  // Two low-ID clients cannot meet; a client does not call itself.
  ClientRecord other_low;
  other_low.setClientId(low_id + 1);
  other_low.setServer(s1->ip(), s1->port());
  EXPECT_EQ(firewalled.peers.connect(other_low), PeerConnectionList::kBothLowId);
  EXPECT_EQ(open.peers.connect(open.prefs.identity()), PeerConnectionList::kRefused);
}

TEST_F(IndexServerTest, CallbackThroughAnotherServerGoesByDatagram) {
  auto s1 = server("127.0.0.10", "S one");
  auto s2 = server("127.0.0.11", "S two");
  ClientRig open("olga", true);
  ClientRig firewalled("paul", false);
  ASSERT_TRUE(open.loginTo(s1->ip(), s1->port()));
  ASSERT_TRUE(firewalled.loginTo(s2->ip(), s2->port()));
  uint32_t low_id = firewalled.prefs.clientId();

  ClientRecord peer;
  peer.setClientId(low_id);
  peer.setServer(s2->ip(), s2->port());
  EXPECT_EQ(open.peers.connect(peer), PeerConnectionList::kCalling);
  ASSERT_TRUE(open.events.waitUntil([&](RecordingEvents& e) {
    return !e.identified_.empty() && e.identified_[0].client_id == low_id;
  }));
  ASSERT_TRUE(firewalled.events.waitUntil([](RecordingEvents& e) { return !e.identified_.empty(); }));

  // A low ID that s2 does not know: the server says so by datagram and the call is over.
  ClientRecord unknown;
  unknown.setClientId(low_id + 1000);
  unknown.setServer(s2->ip(), s2->port());
  EXPECT_EQ(open.peers.connect(unknown), PeerConnectionList::kCalling);
  ASSERT_TRUE(open.events.waitUntil([&](RecordingEvents& e) {
    return e.failed_callbacks_ == std::vector<uint32_t>{low_id + 1000};
  }));
  EXPECT_FALSE(open.peers.hasPendingCall(unknown));

  // Logging in elsewhere tells every connected peer the new ID and server (0x4D).
  open.wiring.connect(ServerAddress{s2->ip(), s2->port()});
  ASSERT_TRUE(firewalled.events.waitUntil([](RecordingEvents& e) {
    return !e.identified_.empty() && e.identified_.back().opcode == 0x4D;
  }));
  EXPECT_EQ(firewalled.events.identified_.back().client_id, ipOf("127.0.0.2"));
  std::shared_ptr<PeerConnection> back;
  EXPECT_TRUE(eventually([&] {
    ClientRecord asked;
    asked.setClientId(ipOf("127.0.0.2"));
    back = firewalled.peers.find(asked);
    return back && back->peerServerIp() == s2->ip();
  }));
}

}  // namespace
