// The user sessions on connections without sockets: who may send a text ("pmAllow"), the
// session states and the texts they show, the bounds a flooding peer meets, and which 0x4B
// lists are read (only those asked for, only with a count the bytes can hold).
#include "share/peer_sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "formats/peer_messages.h"
#include "formats/peer_opcodes.h"
#include "net/st_socket_pool.h"
#include "settings/preferences.h"
#include "share/peer_connection_list.h"
#include "share/peer_events.h"
#include "share/server_gateway.h"
#include "share/share_fixture.h"

namespace {

using share_test::Bytes;
using share_test::RecordingPeer;
using support::join;
using support::le16;
using support::le32;
using support::str16;
using support::text;

constexpr uint32_t kOwnId = 0x0900007F;  // 127.0.0.9
constexpr uint32_t kServer = 0x0A00007F;
constexpr uint32_t kLowId = 0x000123;

ClientRecord peerRecord(int n, uint32_t id = 0) {
  ClientRecord r;
  r.setClientId(id ? id : 0x0000007Fu | uint32_t(n / 256 + 1) << 16 | uint32_t(n % 256) << 24);
  r.setPort(4662);
  r.setServer(kServer, 4661);
  uint8_t hash[16] = {uint8_t(n), uint8_t(n >> 8), 0xCD};
  r.setUserHash(MD4Hash(hash));
  r.setOrAddSpecialString(SPECIAL_NAME, ("peer " + std::to_string(n)).c_str());
  return r;
}

// A stream over exactly `bytes`, as a handler gets it after the opcode.
struct Body {
  explicit Body(const Bytes& bytes) {
    if (!bytes.empty()) stream.write(bytes.data(), uint32_t(bytes.size()));
    stream.seek(0);
  }
  u9_memory_stream stream;
};

// The peer list's events go to the sessions, as the client core passes them.
struct ToSessions : PeerEvents {
  explicit ToSessions(PeerSessions& s) : sessions(s) {}
  void peerIdentified(PeerConnection& c, uint8_t opcode) override { sessions.peerIdentified(c, opcode); }
  void peerClosed(PeerConnection& c) override { sessions.peerClosed(c); }
  bool peerMessage(PeerConnection& c, uint8_t opcode, u9_memory_stream& body) override {
    bool handled = false;
    return sessions.peerMessage(c, opcode, body, handled);
  }
  PeerSessions& sessions;
};

// Call-back requests are always sent; none is ever answered.
struct QuietServer : ServerGateway {
  std::optional<Server> currentServer() override { return Server{kServer, 4661}; }
  bool requestCallback(uint32_t, uint16_t, uint32_t) override { return true; }
};

struct Told : PeerSessions::Events {
  void sessionText(uint32_t session, const std::string& line) override { texts.push_back(line); }
  void sessionState(uint32_t session) override { states.push_back(session); }
  void browsedFiles() override { ++browsed; }
  std::vector<std::string> texts;
  std::vector<uint32_t> states;
  int browsed = 0;
};

class PeerSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs.load(dir.str());
    prefs.setUserName("me");
    prefs.setClientId(kOwnId, kServer, 4661);
    peers.setEvents(&to_sessions);
    peers.start(pool, &server);
    sessions.setEvents(&told);
  }

  // A listed connection whose peer has answered the hello.
  std::shared_ptr<RecordingPeer> helloFrom(const ClientRecord& peer) {
    auto connection = std::make_shared<RecordingPeer>(peers, peer);
    peers.add(connection);
    Body answer(join({recordBytes(peer), le32(kServer), le16(4661)}));
    connection->handleMessage(OP_HELLO_ANSWER, answer.stream);
    return connection;
  }
  static Bytes recordBytes(const ClientRecord& peer) {
    u9_memory_stream out;
    peer.toNetwork(out);
    return Bytes(out.data(), out.data() + out.size());
  }
  void say(RecordingPeer& connection, const std::string& line) {
    Body body(str16(line));
    connection.handleMessage(OP_MESSAGE, body.stream);
  }
  void receive(RecordingPeer& connection, uint8_t opcode, const Bytes& payload) {
    Body body(payload);
    EXPECT_TRUE(connection.handleMessage(opcode, body.stream));
  }
  const PeerSessions::SessionView* sessionOf(const std::string& name) {
    views = sessions.sessions();
    for (const auto& view : views)
      if (view.peer_name == name) return &view;
    return nullptr;
  }
  static std::vector<std::string> linesOf(const PeerSessions::SessionView& view) {
    std::vector<std::string> out;
    for (const auto& line : view.lines) out.push_back(line.text);
    return out;
  }

  support::ScratchDir dir{"tn-sessions"};
  Preferences prefs;
  std::set<int> friends;  // peer numbers on the friend list
  stsocketpool pool;      // never started: no direct call leaves
  QuietServer server;
  PeerConnectionList peers{prefs};
  FileRecordList shared;
  PeerSessions sessions{prefs, peers, shared, [this](const MD4Hash& hash) {
                          for (int n : friends)
                            if (peerRecord(n).userHash() == hash) return true;
                          return false;
                        }};
  ToSessions to_sessions{sessions};
  Told told;
  std::vector<PeerSessions::SessionView> views;
};

TEST_F(PeerSessionsTest, WhoMaySendATextAsPmAllowSays) {
  struct Row {
    const char* name;
    uint32_t allow;
    bool is_friend;
    bool session_open;  // this client opened a session with the sender before
    bool admitted;
  };
  const Row rows[] = {
      {"0 admits a stranger", 0, false, false, true},
      {"1 refuses a stranger", 1, false, false, false},
      {"1 refuses a friend without a session", 1, true, false, false},
      {"1 admits an open session", 1, false, true, true},
      {"2 refuses a stranger", 2, false, false, false},
      {"2 admits a friend", 2, true, false, true},
      {"2 admits an open session", 2, false, true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    prefs.pmAllow = row.allow;
    if (row.is_friend) friends.insert(n);
    auto connection = helloFrom(peerRecord(n));
    if (row.session_open) {
      ASSERT_NE(sessions.open(peerRecord(n)), 0u);
    }
    connection->take();
    say(*connection, "hi there");
    const auto* view = sessionOf("peer " + std::to_string(n));
    if (row.admitted) {
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(view->state, PeerSessions::kConnected);
      EXPECT_EQ(view->lines.back().text, "hi there");
      EXPECT_EQ(view->lines.back().kind, PeerSessions::Line::Kind::kReceived);
      EXPECT_TRUE(connection->take().empty());
    } else {
      EXPECT_EQ(view, nullptr);
      EXPECT_EQ(connection->take(), (std::vector<Bytes>{{OP_NOT_ACCEPTING}}));
    }
  }
}

TEST_F(PeerSessionsTest, SessionStatesAndTheirTexts) {
  // A connected peer: state 0 at once; a text goes out as 0x4E and shows as sent.
  auto connection = helloFrom(peerRecord(1));
  const uint32_t one = sessions.open(peerRecord(1));
  const auto* view = sessionOf("peer 1");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->title, "peer 1 : Connected");
  EXPECT_EQ(linesOf(*view), std::vector<std::string>{"Making Connection. Please wait..."});
  connection->take();
  ASSERT_TRUE(sessions.send(one, "hello"));
  EXPECT_EQ(connection->take(), (std::vector<Bytes>{join({Bytes{OP_MESSAGE}, str16("hello")})}));
  // The peer refuses: state 3, "Is not accepting calls."; nothing more can be sent.
  receive(*connection, OP_NOT_ACCEPTING, {});
  view = sessionOf("peer 1");
  EXPECT_EQ(view->title, "peer 1 : Can't Connect");
  EXPECT_EQ(view->lines.back().text, "Is not accepting calls.");
  EXPECT_FALSE(sessions.send(one, "still there?"));
  // Opened again on the same connection, then the connection ends: "Disconnected.".
  EXPECT_EQ(sessions.open(peerRecord(1)), one);
  EXPECT_EQ(sessionOf("peer 1")->state, PeerSessions::kConnected);
  connection->requestClose();
  peers.remove(*connection);
  sessions.peerClosed(*connection);
  view = sessionOf("peer 1");
  EXPECT_EQ(view->state, PeerSessions::kClosed);
  EXPECT_EQ(view->lines.back().text, "Disconnected.");

  // A low-ID peer is called back through the server: Routing, then connected by its hello.
  const uint32_t two = sessions.open(peerRecord(2, kLowId));
  EXPECT_EQ(sessionOf("peer 2")->title, "peer 2 : Routing");
  auto callback = helloFrom(peerRecord(2, kLowId));
  EXPECT_EQ(sessionOf("peer 2")->state, PeerSessions::kConnected);
  EXPECT_TRUE(sessions.usesConnection(*callback));
  EXPECT_TRUE(sessions.close(two));
  EXPECT_EQ(sessionOf("peer 2"), nullptr);

  // A call-back that the server could not make, and one that never comes: Can't Connect.
  sessions.open(peerRecord(3, kLowId + 1));
  sessions.callbackFailed(ClientRecord::lowIdOf(kLowId + 1, kServer, 4661));
  view = sessionOf("peer 3");
  EXPECT_EQ(view->title, "peer 3 : Can't Connect");
  EXPECT_EQ(linesOf(*view), (std::vector<std::string>{"Making Connection. Please wait...", "Can't connect to other user."}));
  sessions.open(peerRecord(4, kLowId + 2));
  sessions.tick(PeerSessions::kWaitLimitMs);
  EXPECT_EQ(sessionOf("peer 4")->state, PeerSessions::kRouting);
  sessions.tick(1);
  EXPECT_EQ(sessionOf("peer 4")->state, PeerSessions::kClosed);
  // Every state change was told.
  EXPECT_FALSE(told.states.empty());
  EXPECT_EQ(told.texts.back(), "Can't connect to other user.");
}

TEST_F(PeerSessionsTest, AFloodingPeerIsBounded) {
  auto connection = helloFrom(peerRecord(1));
  const std::string long_text(5000, 'x');
  for (size_t i = 0; i < PeerSessions::kMaxLines + 50; ++i) say(*connection, std::to_string(i) + long_text);
  const auto* view = sessionOf("peer 1");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->lines.size(), PeerSessions::kMaxLines);
  // The oldest lines scrolled away; each kept one is cut to the shown length.
  EXPECT_EQ(view->lines.front().text.substr(0, 2), "50");
  for (const auto& line : view->lines) EXPECT_EQ(line.text.size(), kMaxMessageText);

  // Callers beyond the session bound are refused while every session is open; a closed
  // session gives way to a new caller.
  std::vector<std::shared_ptr<RecordingPeer>> callers;
  for (int n = 2; n <= int(PeerSessions::kMaxSessions) + 1; ++n) {
    callers.push_back(helloFrom(peerRecord(n)));
    callers.back()->take();
    say(*callers.back(), "me too");
  }
  EXPECT_EQ(sessions.sessions().size(), PeerSessions::kMaxSessions);
  EXPECT_EQ(callers.back()->take(), (std::vector<Bytes>{{OP_NOT_ACCEPTING}}));
  receive(*connection, OP_NOT_ACCEPTING, {});  // peer 1's session is closed now
  say(*callers.back(), "again");
  EXPECT_EQ(sessions.sessions().size(), PeerSessions::kMaxSessions);
  EXPECT_EQ(sessionOf("peer 1"), nullptr);
  ASSERT_NE(sessionOf("peer " + std::to_string(PeerSessions::kMaxSessions + 1)), nullptr);
}

TEST_F(PeerSessionsTest, SharedFileListsAreReadOnlyWhenAskedAndWhenTheirCountFits) {
  // One file record in the network form: hash, ID 0, port 0, tags "Name" and "Size".
  const Bytes file = join({Bytes(16, 0x42), le32(0), le16(0), le32(2), Bytes{2}, le16(1), Bytes{1}, str16("a.txt"),
                           Bytes{3}, le16(1), Bytes{2}, le32(5)});
  const Bytes good_list = join({le32(1), file});
  auto connection = helloFrom(peerRecord(1));
  connection->take();

  // Not asked: ignored.
  receive(*connection, OP_SHARED_FILES, good_list);
  EXPECT_FALSE(sessions.browsedFiles(peerRecord(1)).has_value());
  EXPECT_EQ(sessions.refusedLists(), 1u);

  struct Row {
    const char* name;
    Bytes payload;
  };
  const Row lies[] = {
      {"a count far beyond the bytes", join({le32(0xFFFFFFF0), file})},
      {"a count one beyond the bytes", join({le32(2), file})},
      {"no count", Bytes{1, 0}},
      {"a tag of no known type", join({le32(1), Bytes(16, 0x42), le32(0), le16(0), le32(1), Bytes{9}, le16(1), Bytes{1},
                                       Bytes(8, 0)})},
  };
  size_t refused = 1;
  for (const Row& row : lies) {
    SCOPED_TRACE(row.name);
    sessions.browse(peerRecord(1));
    EXPECT_EQ(connection->take(), (std::vector<Bytes>{{OP_ASK_SHARED_FILES}}));
    receive(*connection, OP_SHARED_FILES, row.payload);
    EXPECT_EQ(sessions.refusedLists(), ++refused);
    EXPECT_FALSE(sessions.browsedFiles(peerRecord(1)).has_value());
  }

  // Asked: taken once; the same answer again is not.
  sessions.browse(peerRecord(1));
  connection->take();
  receive(*connection, OP_SHARED_FILES, good_list);
  auto files = sessions.browsedFiles(peerRecord(1));
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name(), "a.txt");
  EXPECT_EQ((*files)[0].size(), 5u);
  EXPECT_EQ(told.browsed, 1);
  receive(*connection, OP_SHARED_FILES, join({le32(0)}));
  EXPECT_EQ(sessions.browsedFiles(peerRecord(1))->size(), 1u);
  EXPECT_EQ(sessions.refusedLists(), refused + 1);
}

TEST_F(PeerSessionsTest, AskForSharedFilesIsAnsweredWithTheSharedFiles) {
  {
    u9_lock_guard hold(shared.lock());
    auto record = std::make_unique<FileRecord>();
    record->setHash(MD4Hash(Bytes(16, 0x11).data()));
    record->setOrAddSpecialString(SPECIAL_NAME, "b.avi");
    record->setOrAddSpecialInt(SPECIAL_SIZE, 700);
    shared.append(std::move(record));
  }
  auto connection = helloFrom(peerRecord(1));
  connection->take();
  receive(*connection, OP_ASK_SHARED_FILES, {});
  const Bytes expected = join({Bytes{OP_SHARED_FILES}, le32(1), Bytes(16, 0x11), le32(0), le16(0), le32(2), Bytes{2},
                               le16(1), Bytes{1}, str16("b.avi"), Bytes{3}, le16(1), Bytes{2}, le32(700)});
  EXPECT_EQ(connection->take(), std::vector<Bytes>{expected});

  // A large share is answered with the first files that fit the answer's bound.
  const std::string long_name(60, 'n');
  {
    u9_lock_guard hold(shared.lock());
    for (int i = 0; i < 20000; ++i) {
      auto record = std::make_unique<FileRecord>();
      record->setOrAddSpecialString(SPECIAL_NAME, (long_name + std::to_string(i)).c_str());
      shared.append(std::move(record));
    }
  }
  receive(*connection, OP_ASK_SHARED_FILES, {});
  const std::vector<Bytes> answers = connection->take();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_LE(answers[0].size(), 1 + PeerSessions::kMaxSharedAnswerBytes);
  Body body(Bytes(answers[0].begin() + 1, answers[0].end()));
  FileRecordList list;
  ASSERT_TRUE(list.fromNetwork(body.stream));
  u9_lock_guard hold(list.lock());
  EXPECT_GT(list.count(), 5000u);
  EXPECT_LT(list.count(), 20001u);
  EXPECT_EQ(static_cast<const FileRecord&>(*list.at(0)).name(), "b.avi");
  EXPECT_EQ(body.stream.position(), body.stream.size());
}

}  // namespace
