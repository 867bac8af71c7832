// The index server's bounds on hostile input, without sockets: the frame receiver, the
// ledger of unfinished frames, the datagram answer limiter and the bounds on searches.
// Messages and expressions are literal bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "answer_limiter.h"
#include "candidate_cursor.h"
#include "fake_outputs.h"
#include "file_index.h"
#include "net/frame_ledger.h"
#include "frame_receiver.h"
#include "index_protocol.h"
#include "index_service.h"
#include "index_test_client.h"
#include "index_test_util.h"
#include "net/connection.h"

namespace {

// ---- frames ----

TEST(FrameReceiverTest, FramesAndNonFrames) {
  // Each row feeds one buffer to a fresh receiver. The header is a marker byte followed by a
  // four-byte little-endian body length. A wrong marker, a zero length or a length above 16 MiB is
  // Broken at once, while input that stops short is Pending.
  struct Row {
    const char* name;
    Bytes bytes;
    FrameReceiver::Result result;
    Bytes body;  // when Done
  } rows[] = {
      {"search frame", {0xE3, 0x02, 0x00, 0x00, 0x00, 0x16, 0x04}, FrameReceiver::Done, {0x16, 0x04}},
      {"one byte body", {0xE3, 0x01, 0x00, 0x00, 0x00, 0x21}, FrameReceiver::Done, {0x21}},
      {"wrong marker", {0xE4, 0x01, 0x00, 0x00, 0x00, 0x21}, FrameReceiver::Broken, {}},
      {"empty body", {0xE3, 0x00, 0x00, 0x00, 0x00}, FrameReceiver::Broken, {}},
      {"over 16 MiB", {0xE3, 0x01, 0x00, 0x00, 0x01}, FrameReceiver::Broken, {}},
      {"header cut short", {0xE3, 0x02, 0x00}, FrameReceiver::Pending, {}},
      {"body cut short", {0xE3, 0x03, 0x00, 0x00, 0x00, 0x16}, FrameReceiver::Pending, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameReceiver frame;
    size_t used = 0;
    // used is checked only for Done rows, where it must cover the whole buffer.
    EXPECT_EQ(frame.take(row.bytes.data(), row.bytes.size(), used), row.result);
    if (row.result == FrameReceiver::Done) {
      EXPECT_EQ(used, row.bytes.size());
      EXPECT_EQ(Bytes(frame.body(), frame.body() + frame.bodyLength()), row.body);
    }
  }
}

// take stops at the end of the first frame and reports 6 bytes used (a 5-byte header and a 1-byte
// body). The caller must reset the receiver and pass in the rest itself.
TEST(FrameReceiverTest, FollowingFrameIsLeftForTheNextCall) {
  const Bytes two = {0xE3, 0x01, 0x00, 0x00, 0x00, 0x21, 0xE3, 0x01, 0x00, 0x00, 0x00, 0x14};
  FrameReceiver frame;
  size_t used = 0;
  ASSERT_EQ(frame.take(two.data(), two.size(), used), FrameReceiver::Done);
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(frame.body()[0], 0x21);
  // reset drops the finished frame, so no bytes are held before the next one starts.
  frame.reset();
  EXPECT_EQ(frame.heldBytes(), 0u);
  ASSERT_EQ(frame.take(two.data() + used, two.size() - used, used), FrameReceiver::Done);
  EXPECT_EQ(frame.body()[0], 0x14);
}

TEST(FrameReceiverTest, MemoryFollowsTheBytesThatCameNotTheLengthAnnounced) {
  // Announces the largest body (16 MiB); sends it in 64 KiB pieces.
  const Bytes header = {0xE3, 0x00, 0x00, 0x00, 0x01};
  FrameReceiver frame;
  size_t used = 0;
  // After the header alone, only its 5 bytes are held, even though a 16 MiB body is announced.
  ASSERT_EQ(frame.take(header.data(), header.size(), used), FrameReceiver::Pending);
  EXPECT_EQ(frame.heldBytes(), 5u);
  const Bytes piece(64 * 1024, 0x55);
  // 240 pieces of 64 KiB make 15 MiB, one MiB short of the announced length, so every call stays
  // Pending.
  for (uint32_t sent = 0; sent < 15u * 1024 * 1024; sent += uint32_t(piece.size())) {
    ASSERT_EQ(frame.take(piece.data(), piece.size(), used), FrameReceiver::Pending);
    const size_t received = frame.bodyCount();
    // At most a quarter more than came (one step at the start), never more than announced.
    ASSERT_LE(frame.heldBytes(), 5 + std::max<size_t>(received + received / 4, FrameReceiver::kFirstStepBytes));
    ASSERT_LE(frame.heldBytes(), 5u + 16 * 1024 * 1024);
  }
  EXPECT_EQ(frame.bodyCount(), 15u * 1024 * 1024);
}

TEST(FrameLedgerTest, TheLargestUnfinishedFramesGoPastTheCeilingAndStalledOnesAfterTheLimit) {
  // A ceiling of 1000 held bytes and a stall limit of 30000 ms.
  FrameLedger ledger(1000, 30000);
  struct Step {
    const char* name;
    // update records a frame's current total size rather than adding to it: frame 1 going from 400
    // to 500 raises the total by only 100.
    char op;  // 'u' update, 'r' release, 's' stalled
    uint32_t key;
    size_t bytes;
    uint32_t now_ms;
    std::vector<uint32_t> dropped;
    uint64_t held_after;
  } steps[] = {
      {"first frame", 'u', 1, 400, 0, {}, 400},
      {"second frame", 'u', 2, 300, 0, {}, 700},
      {"first grows", 'u', 1, 500, 10, {}, 800},
      {"third passes the ceiling: the largest goes", 'u', 3, 400, 20, {1}, 700},
      {"a frame growing past the ceiling alone goes itself", 'u', 2, 700, 30, {2}, 400},
      {"a finished frame frees its bytes", 'r', 3, 0, 40, {}, 0},
      {"a new frame", 'u', 4, 100, 50, {}, 100},
      {"another, later", 'u', 5, 100, 20000, {}, 200},
      {"just under the stall limit", 's', 0, 0, 30049, {}, 200},
      {"the older one stalls", 's', 0, 0, 30050, {4}, 100},
      {"then the other", 's', 0, 0, 50000, {5}, 0},
      {"progress recorded after the caller read its clock", 'u', 6, 50, 60010, {}, 50},
      {"is not taken for an old one", 's', 0, 0, 60000, {}, 50},
      {"and ends", 'r', 6, 0, 60020, {}, 0},
  };
  // At the third frame the total would be 500 + 300 + 400 = 1200, over 1000, so the largest frame
  // (1, at 500) goes and 700 remains; that 1200 is the peak checked below. A frame stalls once
  // 30000 ms have passed since its last update: frame 4, updated at 50, survives at 30049 and goes
  // at 30050.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<uint32_t> dropped;
    if (step.op == 'u') dropped = ledger.update(step.key, step.bytes, step.now_ms);
    if (step.op == 'r') ledger.release(step.key);
    // Frame 6 was updated at 60010, after the clock passed to stalled (60000). It must not be
    // taken as 30000 ms old, so it survives.
    if (step.op == 's') dropped = ledger.stalled(step.now_ms);
    EXPECT_EQ(dropped, step.dropped);
    EXPECT_EQ(ledger.counts().held_bytes, step.held_after);
  }
  // Frames 1 and 2 went over the ceiling and frames 4 and 5 stalled; all others were released.
  const FrameLedger::Counts c = ledger.counts();
  EXPECT_EQ(c.dropped_over_ceiling, 2u);
  EXPECT_EQ(c.dropped_stalled, 2u);
  EXPECT_EQ(c.peak_held_bytes, 1200u);
  EXPECT_EQ(c.unfinished_frames, 0u);
}

// ---- narrowing ----

TEST(CursorBudgetTest, AWordWhoseLookUpPassesTheBudgetNarrowsNothing) {
  // 'song' appears in the text of files 0 and 2, and 'ta' only in file 1.
  WordIndex words;
  words.addText(0, "alpha song");
  words.addText(1, "beta");
  words.addText(2, "song gamma");
  // When narrowing costs more than the budget, the cursor gives up, offers every file, and reports
  // the whole budget as spent.
  struct Row {
    const char* name;
    const char* text;
    uint64_t budget;
    std::vector<uint32_t> offered;
    uint64_t spent;
  } rows[] = {
      // "song": one word holds its trigrams (8 units), with 2 postings (2 units).
      {"within the budget", "song", 10, {0, 2}, 10},
      {"postings past the budget", "song", 9, {0, 1, 2}, 9},
      {"look-up past the budget", "song", 7, {0, 1, 2}, 7},
      // A token of two bytes looks at every word (4, 32 units), then reads the postings of
      // those holding it: "ta" is in "beta" only.
      {"short token", "ta", 33, {1}, 33},
      {"short token past the budget", "ta", 32, {0, 1, 2}, 32},
      {"an absent word still narrows to nothing", "zzzz", 0, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CursorBudget budget;
    budget.left = row.budget;
    std::unique_ptr<CandidateCursor> cursor = makeTextCursor(row.text, words, 3, budget);
    std::vector<uint32_t> offered;
    // Seeks one past each offered file until the cursor returns kEnd, collecting every file it
    // offers in order.
    for (uint32_t f = cursor->seek(0); f != CandidateCursor::kEnd; f = cursor->seek(f + 1)) offered.push_back(f);
    EXPECT_EQ(offered, row.offered);
    EXPECT_EQ(budget.spent, row.spent);
  }
}

// ---- datagram answers ----

TEST(AnswerLimiterTest, AnswersPerSourceStayWithinTenTimesWhatItSentOrTheGrant) {
  // Within one window, answers to a source may total ten times the bytes it sent, or the 100-byte
  // grant if that is larger, but never more than 500. Only two sources are remembered at a time.
  AnswerLimiter::Limits limits;
  limits.window_ms = 60000;
  limits.ratio = 10;
  limits.grant_bytes = 100;
  limits.max_bytes = 500;
  limits.max_sources = 2;
  AnswerLimiter limiter(limits);
  const uint32_t a = textToIp("127.0.0.2"), b = textToIp("127.0.0.3"), c = textToIp("127.0.0.4");
  struct Step {
    const char* name;
    bool is_answer;
    uint32_t ip;
    uint32_t bytes;
    uint32_t now_ms;
    bool allowed;
  } steps[] = {
      {"a request of 5 bytes", false, a, 5, 0, true},
      {"an answer within the grant", true, a, 60, 0, true},
      {"past the grant", true, a, 50, 1, false},
      {"10 bytes more received", false, a, 10, 2, true},
      {"now within ten times 15", true, a, 50, 3, true},
      {"a large flood", false, a, 1000, 4, true},
      {"capped by the window's most", true, a, 400, 5, false},
      {"up to it", true, a, 390, 6, true},
      {"another source has its own window", true, b, 100, 7, true},
      {"a new window starts after a minute", true, a, 100, 60000, true},
      {"a third source forgets the longest silent", true, c, 100, 60001, true},
      {"b starts over", true, b, 100, 60002, true},
  };
  // For source a: after 5 bytes the grant of 100 applies, so 60 passes and a further 50 (total
  // 110) is refused. After 10 more bytes the allowance is 10 × 15 = 150, so the 50 passes. After
  // the flood the cap of 500 applies: with 110 used, 400 is refused and 390 fills it exactly.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.is_answer) {
      EXPECT_EQ(limiter.allow(step.ip, step.bytes, step.now_ms), step.allowed);
    } else {
      limiter.received(step.ip, step.bytes, step.now_ms);
    }
  }
  // The refused bytes are 50 + 400. Source c's arrival forgets b, which was silent longest, and
  // b's return forgets a, leaving two sources.
  const AnswerLimiter::Counts counts = limiter.counts();
  EXPECT_EQ(counts.answers_refused, 2u);
  EXPECT_EQ(counts.bytes_refused, 450u);
  EXPECT_EQ(counts.answers_sent, 7u);
  EXPECT_EQ(counts.bytes_sent, 60u + 50 + 390 + 100 + 100 + 100 + 100);
  EXPECT_EQ(counts.sources, 2u);
  EXPECT_EQ(counts.sources_forgotten, 2u);
}

// ---- searches ----

// Expressions as the wire has them: a word is 01, u16 length, bytes; a boolean node is
// 00, the operator (00 and, 01 or), then both children.
Bytes wordNode(const std::string& w) { return join({{0x01}, le16(uint16_t(w.size())), text(w)}); }
Bytes andNode(const Bytes& l, const Bytes& r) { return join({{0x00, 0x00}, l, r}); }
Bytes orNode(const Bytes& l, const Bytes& r) { return join({{0x00, 0x01}, l, r}); }

// `n` words joined by `join` into a balanced tree.
Bytes balanced(int n, Bytes (*join)(const Bytes&, const Bytes&), const std::string& w = "w") {
  // n must be at least 1. n / 2 words go left and the rest go right, so 65 splits into 32 and 33.
  if (n == 1) return wordNode(w);
  return join(balanced(n / 2, join, w), balanced(n - n / 2, join, w));
}
// `n` words in a left-deep chain (as a client joins typed words): depth n.
Bytes chain(int n) {
  // Each new word becomes the right child of a fresh AND over the tree so far.
  Bytes tree = wordNode("w");
  for (int i = 1; i < n; ++i) tree = andNode(tree, wordNode("w"));
  return tree;
}

class SearchBoundsTest : public ::testing::Test {
 protected:
  // These bounds serve most tests; the work limit is high enough that none of the 100-file
  // searches in these tests is cut.
  static IndexConfig config() {
    IndexConfig c;
    c.max_search_bytes = 4096;
    c.max_search_terms = 64;
    c.max_search_depth = 32;
    c.max_udp_results = 20;
    c.limits.max_work = 10000000;
    return c;
  }

  // Opens a session, logs in and discards the login's frames. It then publishes 100 files whose
  // names all hold the words w and song, so an accepted search for either word finds all 100.
  explicit SearchBoundsTest(IndexConfig c = config()) : service_(c) {
    key_ = service_.openSession(textToIp("127.0.0.2"), textToIp("127.0.0.1"), &session_, 0);
    send(0x01, loginPayload(hashOf(0xAA), 0, "asker"));
    session_.take();
    // 100 files named "w song N".
    std::vector<std::unique_ptr<Meta>> tags;
    std::vector<std::pair<MD4Hash, const Meta*>> files;
    for (int i = 0; i < 100; ++i) {
      tags.push_back(fileTags(("w song " + std::to_string(i)).c_str(), uint32_t(1000 + i)));
      files.emplace_back(hashOf(0x10, uint8_t(i)), tags.back().get());
    }
    EXPECT_FALSE(send(0x15, publishPayload(files)).drop);
  }

  IndexService::Outcome send(uint8_t opcode, const Bytes& payload) {
    // The payload is copied into a stream the handler reads from, then handled as a message
    // arriving on the session.
    Bytes copy = payload;
    u9_memory_stream body(copy.data(), uint32_t(copy.size()));
    makeReadable(body);
    return service_.handleMessage(key_, opcode, body);
  }

  // The result count of a 0x16 search's 0x33 answer.
  uint32_t searchCount(const Bytes& tree) {
    EXPECT_FALSE(send(0x16, tree).drop);
    std::vector<Bytes> frames = session_.take();
    EXPECT_EQ(frames.size(), 1u);
    // The answer frame is a 5-byte header, the opcode at byte 5 and the little-endian count at
    // bytes 6 to 9. Any other shape returns 0xFFFFFFFF, so the count check fails.
    if (frames.size() != 1 || frames[0].size() < 10 || frames[0][5] != 0x33) return 0xFFFFFFFF;
    return uint32_t(frames[0][6]) | uint32_t(frames[0][7]) << 8 | uint32_t(frames[0][8]) << 16 |
           uint32_t(frames[0][9]) << 24;
  }

  FakeSession session_;
  IndexService service_;
  uint32_t key_ = 0;
};

TEST_F(SearchBoundsTest, ExpressionsOverABoundAreAnsweredEmptyWithoutBeingRun) {
  struct Row {
    const char* name;
    Bytes tree;
    bool refused;
  } rows[] = {
      {"one word", wordNode("w"), false},
      {"64 terms, balanced (the most allowed)", balanced(64, orNode), false},
      {"32 terms chained (the deepest allowed)", chain(32), false},
      {"65 terms", balanced(65, orNode), true},
      {"33 terms chained: too deep", chain(33), true},
      {"a word of 4 KiB", wordNode(std::string(4094, 'w')), true},
      {"a million terms (bytes over the bound, never parsed)", Bytes(4097, 0x04), true},
  };
  // A refused expression is still answered, with a count of 0, and adds one to searches_refused;
  // an accepted one returns all 100 files. The 4094-letter word makes a 1 + 2 + 4094 = 4097-byte
  // expression, one byte over the bound.
  uint64_t refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t n = searchCount(row.tree);
    refused += row.refused;
    EXPECT_EQ(n, row.refused ? 0u : 100u);
    EXPECT_EQ(service_.counts().searches_refused, refused);
  }
}

TEST_F(SearchBoundsTest, UserSearchesAreBoundedToo) {
  // A user search over the bound gets a frame with a 5-byte body: opcode 0x43 and a count of zero.
  EXPECT_FALSE(send(0x1A, balanced(65, orNode, "asker")).drop);
  std::vector<Bytes> frames = session_.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], join({{0xE3}, le32(5), {0x43}, le32(0)}));
  EXPECT_EQ(service_.counts().searches_refused, 1u);
}

class SearchWorkTest : public SearchBoundsTest {
 protected:
  static IndexConfig tight() {
    IndexConfig c = config();
    // Narrowing by "song" looks at 1 word (8) and reads its 100 postings (100): 108 units.
    // Each file the tree runs on then costs 4 + 4 (candidate, one required text) + 1000 +
    // 25 (one node): 1033, so 30 files fit 108 + 30990 units.
    c.limits.max_work = 31098;
    c.max_user_search_work = 1025;
    return c;
  }
  SearchWorkTest() : SearchBoundsTest(tight()) {}
};

TEST_F(SearchWorkTest, ASearchStopsAtItsWorkBudgetWithWhatItFound) {
  // The search is cut with 30 results and counted once in searches_cut.
  EXPECT_EQ(searchCount(wordNode("song")), 30u);
  EXPECT_EQ(service_.counts().searches_cut, 1u);
  // The more flag tells the client more may match.
  EXPECT_EQ(send(0x16, wordNode("song")).drop, false);
  std::vector<Bytes> frames = session_.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].back(), 1);
  // A user search costs 1000 + 25 per node for each logged-in session: with two sessions,
  // 1025 units cover one.
  FakeSession other;
  const uint32_t second = service_.openSession(textToIp("127.0.0.3"), textToIp("127.0.0.1"), &other, 0);
  Bytes login = loginPayload(hashOf(0xBB), 0, "asker too");
  u9_memory_stream body(login.data(), uint32_t(login.size()));
  makeReadable(body);
  ASSERT_FALSE(service_.handleMessage(second, 0x01, body).drop);
  EXPECT_FALSE(send(0x1A, wordNode("asker")).drop);
  frames = session_.take();
  ASSERT_EQ(frames.size(), 1u);
  // Bytes 5 to 9 of the answer hold the opcode and the count: one user was found before the cut.
  EXPECT_EQ(Bytes(frames[0].begin() + 5, frames[0].begin() + 10), join({{0x43}, le32(1)}));
  EXPECT_EQ(service_.counts().searches_cut, 3u);  // both file searches and this one
}

TEST_F(SearchBoundsTest, DatagramSearchesSendAtMostTheirResultLimitAndStopWhenRefused) {
  FakeDatagrams out;
  const Bytes request = join({{0xE3, 0x98}, wordNode("song")});
  ASSERT_TRUE(service_.handleDatagram(textToIp("127.0.0.5"), 4672, request.data(), uint32_t(request.size()), out));
  // Of the 100 matches, only 20 datagrams are sent, the result limit, and the cut is counted once.
  EXPECT_EQ(out.sent.size(), 20u);
  EXPECT_EQ(service_.counts().udp_results_cut, 1u);
  for (const Bytes& d : out.sent) EXPECT_EQ(Bytes(d.begin(), d.begin() + 2), (Bytes{0xE3, 0x99}));

  FakeDatagrams refusing;
  refusing.accept = 3;
  ASSERT_TRUE(
      service_.handleDatagram(textToIp("127.0.0.5"), 4672, request.data(), uint32_t(request.size()), refusing));
  // With the fake accepting three, exactly three are recorded as sent and a single refusal is
  // counted.
  EXPECT_EQ(refusing.sent.size(), 3u);
  EXPECT_EQ(service_.counts().udp_answers_refused, 1u);  // the first refused ends the answer

  // Over-bound expressions get no answer at all.
  const Bytes wide = join({{0xE3, 0x98}, balanced(65, orNode)});
  FakeDatagrams none;
  ASSERT_TRUE(service_.handleDatagram(textToIp("127.0.0.5"), 4672, wide.data(), uint32_t(wide.size()), none));
  EXPECT_TRUE(none.sent.empty());
  // A 65-term tree in a datagram is refused as on a session, and counted in the same
  // searches_refused.
  EXPECT_EQ(service_.counts().searches_refused, 1u);
}

}  // namespace
