// User sessions between two real clients logged in to a real index server on loopback:
// browsing the other's shared files, a text message each way, who may send one ("pmAllow"),
// a peer that cannot be reached, and friends (from a user search and from a session, no two
// with one user hash) that survive a restart in "friend.met".
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "clients_on_index.h"
#include "formats/search_expr.h"
#include "server/search.h"
#include "server/server_link.h"
#include "support/raw_peer.h"
#include "support/wire_bytes.h"

using namespace client_test;

namespace {

namespace fs = std::filesystem;
using server_test::eventually;
using support::Bytes;
using support::join;
using support::le16;
using support::le32;
using support::str16;
using View = PeerSessions::SessionView;

// What the core told a front end about the sessions and the friends.
class SessionListener : public UserInterface {
 public:
  // Keeps only the text and not the session number. Every member takes lock_, since notifications
  // and the test's reads may come on different threads.
  void peerMessage(uint32_t session, const std::string& text) override {
    std::lock_guard<std::mutex> hold(lock_);
    texts_.push_back(text);
  }
  void friendsRefresh() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++friends_refreshed_;
  }
  void peerFilesRefresh() override {
    std::lock_guard<std::mutex> hold(lock_);
    ++files_refreshed_;
  }
  // Returns a copy, so the caller reads it without holding the lock.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }
  int friendsRefreshed() {
    std::lock_guard<std::mutex> hold(lock_);
    return friends_refreshed_;
  }
  int filesRefreshed() {
    std::lock_guard<std::mutex> hold(lock_);
    return files_refreshed_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
  int friends_refreshed_ = 0;
  int files_refreshed_ = 0;
};

// The record another client knows this one by: its identity with the ID the server gave.
ClientRecord recordOf(RunningClient& client) { return client.client().prefs().identity(); }

// Copies the first session whose peer has this name, or returns nullopt when there is none.
std::optional<View> sessionWith(RunningClient& client, const std::string& name) {
  for (View& view : client.client().sessions())
    if (view.peer_name == name) return view;
  return std::nullopt;
}

// True only when the session exists, is in the given state and its last line is exactly this text.
// A session with no lines gives false.
bool showsLast(RunningClient& client, const std::string& name, int state, const std::string& line) {
  auto view = sessionWith(client, name);
  return view && view->state == state && !view->lines.empty() && view->lines.back().text == line;
}

// A connected session of `from` with `to`; its number.
uint32_t connectedSession(RunningClient& from, RunningClient& to, const std::string& to_name) {
  // Asks for the session, then waits until `from` lists one with to_name in kConnected. Returns 0
  // when that never happens, which callers either check or which makes later lookups fail.
  from.client().openSession(recordOf(to));
  std::optional<View> view;
  EXPECT_TRUE(eventually([&] { return (view = sessionWith(from, to_name)) && view->state == PeerSessions::kConnected; }));
  return view ? view->number : 0;
}

// Closes every session the client lists at the moment of the call.
void closeAll(RunningClient& client) {
  for (const View& view : client.client().sessions()) client.client().closeSession(view.number);
}

// The listeners outlive the clients (the fixture stops every client in TearDown, before its
// members go), so that no notification still on its way can reach a listener that is gone.
class UserSessionsEndToEnd : public ClientsOnIndex {
 protected:
  SessionListener listener;
};

TEST_F(UserSessionsEndToEnd, BrowsingShowsTheOtherClientsSharedFiles) {
  const fs::path shared_dir = dir.path() / "to share";
  fs::create_directories(shared_dir);
  support::writeFile(shared_dir / "first song.mp3", randomBytes(3000, 1));
  support::writeFile(shared_dir / "second film.avi", randomBytes(5000, 2));
  auto sharer = startClient("sharer");
  sharer->run("a " + shared_dir.string());
  // Hashing two files may take a while, hence the 60-second limit before connecting.
  ASSERT_TRUE(eventually([&] { return sharedCount(*sharer) == 2; }, std::chrono::seconds(60)));
  connect(*sharer);
  auto browser = startClient("browser");
  connect(*browser);
  browser->client().addInterface(&listener);

  // Drains the sink so that the take() below holds only lines from this browse.
  browser->sink().take();
  browser->client().browse(recordOf(*sharer));
  std::optional<std::vector<FileRecord>> files;
  // browsedFiles() has no value until the list arrives, which is what this wait polls for.
  ASSERT_TRUE(eventually([&] { return (files = browser->client().browsedFiles(recordOf(*sharer))).has_value(); }));
  std::set<std::pair<std::string, uint32_t>> seen;
  for (const FileRecord& file : *files) seen.insert({file.name(), file.size()});
  EXPECT_EQ(seen, (std::set<std::pair<std::string, uint32_t>>{{"first song.mp3", 3000}, {"second film.avi", 5000}}));
  // One list arrived, so there is exactly one refresh notification.
  EXPECT_EQ(listener.filesRefreshed(), 1);
  // The browser's own line, through the process-wide sink (the browser's, started last).
  const auto lines = browser->sink().take();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Asking sharer for file list."), lines.end())
      << ::testing::PrintToString(lines);
}

TEST_F(UserSessionsEndToEnd, MessagesGoBothWays) {
  auto alice = startClient("alice");
  connect(*alice);
  auto bob = startClient("bob");
  connect(*bob);
  // The fixture's listener, so it outlives bob.
  SessionListener& heard_by_bob = listener;
  bob->client().addInterface(&heard_by_bob);

  const uint32_t to_bob = connectedSession(*alice, *bob, "bob");
  // 0 means the session never reached kConnected.
  ASSERT_NE(to_bob, 0u);
  EXPECT_EQ(sessionWith(*alice, "bob")->title, "bob : Connected");
  ASSERT_TRUE(alice->client().sendMessage(to_bob, "hello bob"));
  ASSERT_TRUE(eventually([&] { return showsLast(*bob, "alice", PeerSessions::kConnected, "hello bob"); }));
  EXPECT_EQ(heard_by_bob.texts(), std::vector<std::string>{"hello bob"});

  // Bob's session with alice was opened by her incoming connection, not by bob.
  const uint32_t to_alice = sessionWith(*bob, "alice")->number;
  ASSERT_TRUE(bob->client().sendMessage(to_alice, "hi alice <b>&amp;</b>"));
  ASSERT_TRUE(eventually([&] { return showsLast(*alice, "bob", PeerSessions::kConnected, "hi alice <b>&amp;</b>"); }));
  const View view = *sessionWith(*alice, "bob");
  // The connecting note, alice's sent line and bob's reply, in that order.
  ASSERT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(view.lines[0].text, "Making Connection. Please wait...");
  EXPECT_EQ(view.lines[1].kind, PeerSessions::Line::Kind::kSent);
  EXPECT_EQ(view.lines[2].kind, PeerSessions::Line::Kind::kReceived);
}

TEST_F(UserSessionsEndToEnd, PmAllowDecidesWhoMaySend) {
  auto alice = startClient("alice");
  connect(*alice);
  auto bob = startClient("bob");
  connect(*bob);
  struct Row {
    const char* name;
    uint32_t allow;
    bool alice_is_friend;
    bool bob_has_session;
    bool admitted;
  };
  // Each row sets pmAllow and the friendship afresh. The second row shows that under 1 being a
  // friend does not admit a caller; only an open session on bob's side does.
  const Row rows[] = {
      {"0 admits anyone", 0, false, false, true},
      {"1 refuses a caller without a session", 1, true, false, false},
      {"1 admits a caller with an open session", 1, false, true, true},
      {"2 refuses a stranger", 2, false, false, false},
      {"2 admits a friend", 2, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sessions left from the previous row are closed first, so they cannot count as bob's open
    // session under pmAllow 1.
    closeAll(*alice);
    closeAll(*bob);
    bob->client().prefs().pmAllow = row.allow;
    if (row.alice_is_friend) {
      bob->client().addFriend(recordOf(*alice));
    } else {
      // Called even when alice is not a friend; its result is not checked.
      bob->client().removeFriend(recordOf(*alice).userHash());
    }
    // Bob opens his side first, so his session with alice exists before her call comes in.
    if (row.bob_has_session) connectedSession(*bob, *alice, "alice");
    const uint32_t to_bob = connectedSession(*alice, *bob, "bob");
    // The row's name doubles as the message text that bob must or must not receive.
    ASSERT_TRUE(alice->client().sendMessage(to_bob, row.name));
    if (row.admitted) {
      EXPECT_TRUE(eventually([&] { return showsLast(*bob, "alice", PeerSessions::kConnected, row.name); }));
    } else {
      // Refused: alice's session closes with bob's reason, and bob keeps no session with her.
      EXPECT_TRUE(eventually([&] { return showsLast(*alice, "bob", PeerSessions::kClosed, "Is not accepting calls."); }));
      EXPECT_EQ(sessionWith(*alice, "bob")->title, "bob : Can't Connect");
      EXPECT_FALSE(sessionWith(*bob, "alice").has_value());
    }
  }
}

TEST_F(UserSessionsEndToEnd, UnreachablePeerGivesCantConnect) {
  auto alice = startClient("alice");
  ClientRecord nobody;
  const uint32_t ip = ownLoopbackAddress();
  nobody.setClientId(ip);
  // The port was free when chosen, so the connection attempt has nothing to reach.
  nobody.setPort(support::freeTcpPort(ip));  // nothing listens there
  nobody.setOrAddSpecialString(SPECIAL_NAME, "nobody");
  alice->client().openSession(nobody);
  ASSERT_TRUE(eventually([&] { return showsLast(*alice, "nobody", PeerSessions::kClosed, "Can't connect to other user."); }));
  const View view = *sessionWith(*alice, "nobody");
  EXPECT_EQ(view.title, "nobody : Can't Connect");
  EXPECT_EQ(view.lines.front().text, "Making Connection. Please wait...");
  // A closed session takes no message.
  EXPECT_FALSE(alice->client().sendMessage(view.number, "anyone?"));
}

TEST_F(UserSessionsEndToEnd, FriendsFromAUserSearchAndASessionWithoutDuplicates) {
  auto carol = startClient("carol");
  connect(*carol);
  auto dave = startClient("dave");
  connect(*dave);
  carol->client().addInterface(&listener);

  auto search = std::make_shared<Search>();
  search->addTerm(std::make_unique<SN_String>("dave"));
  carol->client().serverLink().results().startSearch(search, true);
  ClientRecordList& found = carol->client().serverLink().results().clients();
  ASSERT_TRUE(eventually([&] {
    u9_lock_guard hold(found.lock());
    return found.count() == 1;
  }));
  // Index 0 is dave, the only result. A second add of him fails, and index 1 lies past the end of
  // the results.
  ASSERT_TRUE(carol->client().addFriendFromUserSearch(0));
  EXPECT_FALSE(carol->client().addFriendFromUserSearch(0));
  EXPECT_FALSE(carol->client().addFriendFromUserSearch(1));
  const uint32_t session = connectedSession(*carol, *dave, "dave");
  // The session's peer has the same user hash, so this counts as a duplicate.
  EXPECT_FALSE(carol->client().addFriendFromSession(session));  // dave is a friend already
  auto friends = carol->client().friendList();
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0].name, "dave");
  EXPECT_EQ(friends[0].user_hash, recordOf(*dave).userHash());
  // Only the successful add has notified so far; the failed adds did not.
  EXPECT_EQ(listener.friendsRefreshed(), 1);

  ASSERT_TRUE(carol->client().removeFriend(friends[0].user_hash));
  EXPECT_TRUE(carol->client().friendList().empty());
  EXPECT_TRUE(carol->client().addFriendFromSession(session));
  EXPECT_EQ(carol->client().friendList().size(), 1u);
  // Add, remove and add again make three notifications; the refused calls made none.
  EXPECT_EQ(listener.friendsRefreshed(), 3);
}

TEST(UserFriends, SurviveARestartInFriendMet) {
  support::ScratchDir dir("tn-friends");
  const std::string home = dir.str();
  writePrefs(home, 4662, "erin");
  const fs::path file = fs::path(home) / "friend.met";
  ClientRecord frank;
  frank.setClientId(0x0500007F);  // 127.0.0.5
  frank.setPort(4662);
  uint8_t hash[16];
  for (int i = 0; i < 16; ++i) hash[i] = uint8_t(0x10 + i);
  frank.setUserHash(MD4Hash(hash));
  frank.setOrAddSpecialString(SPECIAL_NAME, "frank");
  // Client ID, port, user hash, then the tag list: "Name" (type 2, wire name 1) "frank".
  const Bytes one_friend = join({Bytes{0x0E}, le32(1), le32(0x0500007F), le16(4662), Bytes(hash, hash + 16), le32(1),
                                 Bytes{0x02}, le16(1), Bytes{0x01}, str16("frank")});
  {
    Preferences prefs;
    RunningClient erin(home, true, nullptr, &prefs);
    ASSERT_TRUE(erin.loaded());
    ASSERT_TRUE(erin.client().addFriend(frank));
    // A second add with the same user hash fails and leaves the file with one record.
    EXPECT_FALSE(erin.client().addFriend(frank));
    // Saved at once, before any exit.
    EXPECT_EQ(support::readFile(file), one_friend);
  }
  {
    Preferences prefs;
    RunningClient erin(home, true, nullptr, &prefs);
    auto friends = erin.client().friendList();
    ASSERT_EQ(friends.size(), 1u);
    EXPECT_EQ(friends[0].name, "frank");
    EXPECT_EQ(friends[0].client_id, 0x0500007Fu);
    ASSERT_TRUE(erin.client().removeFriend(frank.userHash()));
    // The removal rewrites the file at once: the leading byte and a count of zero, with no
    // records.
    EXPECT_EQ(support::readFile(file), join({Bytes{0x0E}, le32(0)}));
  }
  Preferences prefs;
  RunningClient erin(home, true, nullptr, &prefs);
  // A start after the removal reads the empty list back.
  EXPECT_TRUE(erin.client().friendList().empty());
}

TEST(UserSessionsOnASocket, FileListsAreTakenOnlyWhenAskedAndWhenTheirCountFits) {
  support::ScratchDir dir("tn-browse");
  const uint16_t port = support::freeTcpPort("127.0.0.1");
  writePrefs(dir.str(), port, "alice");
  RunningClient alice(dir.str());
  ASSERT_TRUE(alice.loaded());
  PeerSessions& sessions = alice.client().sessionWiring()->sessions();

  // A low-ID peer says hello: user hash 7..., ID 7, port 4662, no tags, no server.
  support::RawPeer peer(dotted(ownLoopbackAddress()), alice.bindIp(), port);
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send(0x01, join({Bytes{0x10}, Bytes(16, 7), le32(7), le16(4662), le32(0), le32(0), le16(0)})));
  auto answer = peer.receive();
  ASSERT_TRUE(answer.has_value());
  // The test expects this opcode in reply to the hello before it sends anything else.
  EXPECT_EQ(answer->opcode, 0x4C);
  // The same user hash, ID and port the peer gave in its hello, so browse() and browsedFiles()
  // refer to this connection.
  ClientRecord record;
  record.setUserHash(MD4Hash(Bytes(16, 7).data()));
  record.setClientId(7);
  record.setPort(4662);

  // One file: hash, ID 0, port 0, the tags "Name" a.txt and "Size" 5.
  const Bytes file = join({Bytes(16, 0x42), le32(0), le16(0), le32(2), Bytes{2}, le16(1), Bytes{1}, str16("a.txt"),
                           Bytes{3}, le16(1), Bytes{2}, le32(5)});
  // Not asked for: ignored.
  ASSERT_TRUE(peer.send(0x4B, join({le32(1), file})));
  // A list nobody asked for is counted as refused and is not stored.
  ASSERT_TRUE(eventually([&] { return sessions.refusedLists() == 1; }));
  // Asked for, with a count far beyond the bytes that follow: dropped.
  alice.client().browse(record);
  answer = peer.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, 0x4A);
  // Only one record's bytes follow this count, so the list is refused and nothing is kept for the
  // record.
  ASSERT_TRUE(peer.send(0x4B, join({le32(0x7FFFFFFF), file})));
  ASSERT_TRUE(eventually([&] { return sessions.refusedLists() == 2; }));
  EXPECT_FALSE(alice.client().browsedFiles(record).has_value());
  // Asked again, answered honestly: taken, on the same connection.
  alice.client().browse(record);
  answer = peer.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->opcode, 0x4A);
  ASSERT_TRUE(peer.send(0x4B, join({le32(1), file})));
  std::optional<std::vector<FileRecord>> files;
  ASSERT_TRUE(eventually([&] { return (files = alice.client().browsedFiles(record)).has_value(); }));
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name(), "a.txt");
  // The accepted list did not raise the refused count.
  EXPECT_EQ(sessions.refusedLists(), 2u);
}

}  // namespace
