#include "net/socket_pool.h"

#include <gtest/gtest.h>

#include "net/transfer_budget.h"
#include "net_test_util.h"

namespace {

// ---- the list changes between passes ----

TEST(SocketPoolLists, SameConnectionAddedTwiceBeforeAPassIsActiveOnce) {
  SteppedPool pool;
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  pool.add(c);
  pool.add(c);
  EXPECT_EQ(pool.connectionCount(), 1);
  pool.step();
  EXPECT_EQ(pool.activeCount(), 1u);
  EXPECT_EQ(pool.connectionCount(), 1);
}

TEST(SocketPoolLists, AddingAnActiveConnectionAgainIsLoggedAndTheCountCorrected) {
  LogCapture log;
  SteppedPool pool;
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  pool.add(c);
  pool.step();
  pool.add(c);
  EXPECT_EQ(pool.connectionCount(), 2);
  pool.step();
  EXPECT_EQ(log.text(), "ERROR: connection already on list\n");
  EXPECT_EQ(pool.activeCount(), 1u);
  EXPECT_EQ(pool.connectionCount(), 1);
}

TEST(SocketPoolLists, RemovalBeforeActivationStillClosesAndReleases) {
  SteppedPool pool;
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  std::weak_ptr<RecordingConnection> watch = c;
  pool.add(c);
  pool.remove(c);
  c.reset();
  pool.step();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.activeCount(), 0u);
  EXPECT_EQ(pool.connectionCount(), 0);
  // The far end sees the socket closed.
  EXPECT_EQ(pair.far_end->wait(U9_READABLE, 5000), U9_READABLE);
  char byte;
  EXPECT_EQ(pair.far_end->read(&byte, 1), -1);
}

TEST(SocketPoolLists, RemovingAConnectionThatWasNeverAddedClosesIt) {
  SteppedPool pool;
  auto c = std::make_shared<RecordingConnection>(loopbackIp(), 4661);
  pool.remove(c);
  pool.step();
  EXPECT_TRUE(c->ended);
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(pool.connectionCount(), 0);
}

TEST(SocketPoolLists, DestroyAllClosesActiveAndPendingConnectionsAndDropsJobs) {
  struct CountingJob : Job {
    explicit CountingJob(int& destroyed) : destroyed_(destroyed) {}
    ~CountingJob() override { ++destroyed_; }
    void run(socketpool&) override {}
    int& destroyed_;
  };
  SteppedPool pool;
  LoopbackPair a = pooledPair(), b = pooledPair();
  auto active = std::make_shared<RecordingConnection>(std::move(a.near_end), pool);
  auto pending = std::make_shared<RecordingConnection>(std::move(b.near_end), pool);
  pool.add(active);
  pool.step();
  pool.add(pending);
  int destroyed = 0;
  pool.queueJob(std::make_unique<CountingJob>(destroyed));
  pool.destroyAll();
  EXPECT_TRUE(active->ended);
  EXPECT_TRUE(pending->ended);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(pool.connectionCount(), 0);
  EXPECT_EQ(pool.takeJob(), nullptr);
}

// ---- byte budgets ----

TEST(TransferBudget, NoLimitGivesTheUnlimitedBudgetWhateverWasSpent) {
  TransferBudget budget;
  budget.setLimit(0);
  for (int pass = 0; pass < 3; ++pass) {
    budget.refill(20'000);
    EXPECT_EQ(budget.budget(), 0x0FFFFFFF);
    budget.spend(1'000'000);
    EXPECT_TRUE(budget.open());
  }
}

TEST(TransferBudget, RefillsElapsedTimesLimitWithSubMillisecondPrecision) {
  struct Row {
    const char* name;
    float limit;
    std::vector<uint64_t> passes_us;  // elapsed before each refill
    int32_t budget;
  };
  const Row rows[] = {
      {"5 KB/s for 20 ms", 5, {20'000}, 100},
      {"5 KB/s in 200 passes of 100 us", 5, std::vector<uint64_t>(200, 100), 100},
      {"125 KB/s in 3 passes of 1 us: fractions carry", 125, {1, 1, 1}, 0},
      {"125 KB/s in 8 passes of 1 us", 125, std::vector<uint64_t>(8, 1), 1},
      {"idle time is capped at the burst", 5, {10'000'000}, 5 * int32_t(TransferBudget::kBurstMs)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferBudget budget;
    budget.setLimit(row.limit);
    for (uint64_t us : row.passes_us) budget.refill(us);
    EXPECT_EQ(budget.budget(), row.budget);
  }
}

TEST(TransferBudget, SpendingTheBudgetClosesTheDirectionUntilAQuantumIsBack) {
  TransferBudget budget;
  budget.setLimit(5);
  budget.refill(20'000);
  ASSERT_TRUE(budget.open());
  budget.spend(105);  // 100 body bytes and a 5-byte header that no budget stops
  EXPECT_EQ(budget.budget(), 0);
  EXPECT_FALSE(budget.open());
  // The overspent header is owed: 5 ms give 25 bytes, minus the 5 owed.
  EXPECT_EQ(budget.msUntilOpen(), 6u);
  budget.refill(5'000);
  EXPECT_EQ(budget.budget(), 20);
  EXPECT_FALSE(budget.open());
  budget.refill(1'000);
  EXPECT_TRUE(budget.open());
}

// Two connections with a 300-byte message each and an upload limit of 5 KB/s.
class BudgetedPool : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_ = std::make_shared<FixedRateLimits>(5, 0);
    pool_.setRateLimits(limits_);
    for (int i = 0; i < 2; ++i) {
      LoopbackPair pair = pooledPair();
      far_[i] = std::move(pair.far_end);
      conn_[i] = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool_);
      Bytes body(300, uint8_t('a' + i));
      body[0] = 0x42;
      conn_[i]->send(packetOf(body));
      pool_.add(conn_[i]);
    }
  }

  std::shared_ptr<FixedRateLimits> limits_;
  SteppedPool pool_;
  std::unique_ptr<u9_socket> far_[2];
  std::shared_ptr<RecordingConnection> conn_[2];
};

TEST_F(BudgetedPool, TheBudgetIsSpentInConnectionOrderAndTheListRotates) {
  pool_.advanceMs(20);
  pool_.step();
  // 100 bytes of budget: the first sends its header and 100 body bytes, the second only
  // its header (headers are not budgeted).
  EXPECT_EQ(conn_[0]->bytesSent(), 105u);
  EXPECT_EQ(conn_[1]->bytesSent(), 5u);
  EXPECT_EQ(pool_.sendBudget(), 0);

  // The next 20 ms go to the second connection first. The 10 header bytes that went
  // beyond the budget are owed, so the pass has 90 bytes.
  pool_.advanceMs(20);
  pool_.step();
  EXPECT_EQ(conn_[1]->bytesSent(), 95u);
  EXPECT_EQ(conn_[0]->bytesSent(), 105u);

  Bytes got = readExactly(*far_[0], 105);
  ASSERT_EQ(got.size(), 105u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes({0xE3, 0x2C, 0x01, 0x00, 0x00, 0x42}));
}

TEST_F(BudgetedPool, WithoutLimitsBothBudgetsAreUnlimitedAfterEveryPass) {
  limits_->setUploadLimit(0);
  for (int i = 0; i < 3; ++i) {
    pool_.advanceMs(20);
    pool_.step();
    EXPECT_GE(pool_.sendBudget(), 0x0FFFFFFF - 2 * 305);
    EXPECT_EQ(pool_.receiveBudget(), 0x0FFFFFFF);
  }
  EXPECT_EQ(conn_[0]->bytesSent(), 305u);
  EXPECT_EQ(conn_[1]->bytesSent(), 305u);
}

// A download limit of 50 KB/s over a second of driven pool time, whatever the length of
// the passes and however many connections share it: the bytes taken in (headers included,
// as the budgets count them) are the limit times the time, short of at most the quantum
// that a direction waits to have again before it reads.
TEST(DownloadBudget, TheLimitHoldsOverPassesOfAnyLengthAndIsSharedByTheConnections) {
  constexpr float kLimit = 50;
  constexpr uint64_t kDrivenUs = 1'000'000;
  const double quantum = kLimit * TransferBudget::kQuantumMs;
  struct Row {
    const char* name;
    uint64_t pass_us;
    int connections;
  } rows[] = {
      {"passes of 5 ms, one connection", 5'000, 1},
      {"passes of 5.5 ms, one connection", 5'500, 1},
      {"passes of 7 ms, two connections", 7'000, 2},
      {"passes of 30.3 ms, three connections", 30'300, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SteppedPool pool;
    pool.setRateLimits(std::make_shared<FixedRateLimits>(0, kLimit));
    std::vector<std::unique_ptr<u9_socket>> far_ends;
    std::vector<std::shared_ptr<RecordingConnection>> receivers;
    for (int i = 0; i < row.connections; ++i) {
      LoopbackPair pair = pooledPair();
      // More than the whole second's allowance on every connection.
      writeAll(*pair.far_end, frame(0x46, Bytes(60'000, uint8_t(i))));
      far_ends.push_back(std::move(pair.far_end));
      receivers.push_back(std::make_shared<RecordingConnection>(std::move(pair.near_end), pool));
      pool.add(receivers.back());
    }
    uint64_t driven = 0;
    for (; driven + row.pass_us <= kDrivenUs; driven += row.pass_us) {
      pool.advanceUs(row.pass_us);
      pool.step();
    }
    double received = 0;
    for (const auto& receiver : receivers) {
      received += receiver->bytesReceived();
      if (row.connections > 1) {
        EXPECT_GT(receiver->bytesReceived(), 0u);
      }
    }
    const double allowed = kLimit * double(driven) / 1000.0;
    EXPECT_LE(received, allowed);
    EXPECT_GT(received, allowed - quantum);
  }
}

TEST(SocketPoolStatistics, TheRateStatisticsUpdateRunsAfterEach4000MsOfPoolTime) {
  SteppedPool pool;
  int updates = 0;
  pool.setRateStatisticsUpdate([&] { ++updates; });
  pool.wakeUp();  // each pass finds the wake-up and does not wait
  for (int i = 0; i < 40; ++i) {
    pool.advanceMs(100);
    pool.wakeUp();
    pool.step();
    if (i == 39) {
      EXPECT_EQ(updates, 0);  // exactly 4000 ms: not yet
    }
  }
  pool.advanceMs(1);
  pool.wakeUp();
  pool.step();
  EXPECT_EQ(updates, 1);
  for (int i = 0; i < 40; ++i) {
    pool.advanceMs(101);
    pool.wakeUp();
    pool.step();
  }
  EXPECT_EQ(updates, 2);
}

// ---- the pool thread ----

// A pool whose idle wait is 10 s long: a lost wake-up shows as a hang, not as a delay
// of 200 ms that a test cannot tell from scheduling noise.
class LongWaitPool : public stsocketpool {
 public:
  LongWaitPool() { setMaxWaitMs(10'000); }
};

TEST(SocketPoolThread, StopsWithinAPassAndCanStartAgain) {
  LongWaitPool pool;
  ASSERT_TRUE(pool.start());
  EXPECT_EQ(pool.state(), Task::Running);
  // The pool is in its idle wait, or about to be: either way the stop's wake-up ends it.
  pool.stop();
  // The stop's wake-up cut the wait short: no wait ran out its time.
  EXPECT_EQ(pool.timedOutWaitCount(), 0u);
  EXPECT_EQ(pool.state(), Task::Stopped);
  ASSERT_TRUE(pool.start());
  pool.stop();
}

TEST(SocketPoolThread, ASendFromAnotherThreadGoesOutWithoutWaitingForTheIdleTimeout) {
  stsocketpool pool;
  ASSERT_TRUE(pool.start());
  LoopbackPair pair = pooledPair();
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  pool.add(c);
  for (int i = 0; i < 20; ++i) {
    c->send(packetOf({0x10, uint8_t(i)}));
    Bytes got = readExactly(*pair.far_end, 7);
    ASSERT_EQ(got, frame(0x10, {uint8_t(i)}));
  }
  pool.stop();
  pool.destroyAll();
}

// Two connections of one pool joined back to back over loopback, as two clients that the
// pool serves both ends of.
struct PooledStream {
  explicit PooledStream(socketpool& pool) {
    LoopbackPair pair = pooledPair();
    pair.far_end->set_blocking(false);
    sender = std::make_shared<Connection>(std::move(pair.near_end), pool);
    receiver = std::make_shared<RecordingConnection>(std::move(pair.far_end), pool);
    pool.add(sender);
    pool.add(receiver);
  }
  std::shared_ptr<Connection> sender;
  std::shared_ptr<RecordingConnection> receiver;
};

TEST(SocketPoolThread, FramesQueuedFromAnotherThreadNeverWaitOutTheIdleLimit) {
  LongWaitPool pool;
  ASSERT_TRUE(pool.start());
  PooledStream stream(pool);
  // Each round starts with the pool idle in its wait, so that the sends' wake-ups race
  // with the pool draining the earlier ones.
  size_t total = 0;
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < 16; ++i) {
      Bytes body(200, uint8_t(i));
      body[0] = 0x33;
      stream.sender->send(packetOf(body));
    }
    total += 16;
    ASSERT_TRUE(eventually([&] { return stream.receiver->messageCount() == total; }))
        << "round " << round << ": " << stream.receiver->messageCount() << " of " << total;
  }
  EXPECT_EQ(pool.timedOutWaitCount(), 0u);
  pool.stop();
  pool.destroyAll();
}

TEST(SocketPoolThread, AConnectionBlockedOnAFullSocketBufferIsWaitedForNotSpunOn) {
  LongWaitPool pool;
  ASSERT_TRUE(pool.start());
  LoopbackPair pair = pooledPair();  // the far end never reads
  auto c = std::make_shared<RecordingConnection>(std::move(pair.near_end), pool);
  c->send(packetOf(Bytes(16u << 20, 0x44)));  // more than both socket buffers hold
  pool.add(c);
  // Once the buffers are full the pool sits in one wait: the count of waits stands still.
  uint64_t last = ~uint64_t(0);
  EXPECT_TRUE(eventually([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t now = pool.waitCount();
    bool still = now == last;
    last = now;
    return still;
  }));
  EXPECT_GT(c->bytesSent(), 0u);
  EXPECT_LT(c->bytesSent(), 16u << 20);
  EXPECT_EQ(c->queuedPackets(), 1u);
  pool.stop();
  pool.destroyAll();
}

}  // namespace

// A connection outside the byte budgets (a controller's) is served in full and spends
// nothing of them: the budgeted connections keep their whole share.
class UnbudgetedConnection : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  bool usesBudgets() const override { return false; }
};

// In both directions, with both limits at 5 KB/s: 100 bytes of allowance in each 20 ms.
// The exempt connection's 305 bytes are charged neither to the pass nor to the allowance
// carried to the next, which gives the budgeted connection its next 95 bytes (the 5-byte
// header it took beyond the first pass's 100 is owed).
TEST(BudgetExemption, AConnectionOutsideTheBudgetsMovesWholeAndLeavesTheAllowanceToTheOthers) {
  Bytes body(300, uint8_t('x'));
  body[0] = 0x42;
  const Bytes whole = frame(0x42, Bytes(body.begin() + 1, body.end()));
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sending" : "receiving");
    SteppedPool pool;
    pool.setRateLimits(std::make_shared<FixedRateLimits>(5, 5));
    LoopbackPair free_pair = pooledPair();
    LoopbackPair limited_pair = pooledPair();
    auto free = std::make_shared<UnbudgetedConnection>(std::move(free_pair.near_end), pool);
    auto limited = std::make_shared<RecordingConnection>(std::move(limited_pair.near_end), pool);
    for (const auto& c : {std::shared_ptr<RecordingConnection>(free), limited}) {
      if (sending) c->send(packetOf(body));
      pool.add(c);
    }
    if (!sending) {
      writeAll(*free_pair.far_end, whole);
      writeAll(*limited_pair.far_end, whole);
    }
    auto moved = [sending](Connection& c) { return sending ? c.bytesSent() : c.bytesReceived(); };
    pool.advanceMs(20);
    ASSERT_TRUE(pool.stepUntil([&] { return moved(*free) == 305u; }));
    EXPECT_EQ(moved(*limited), 105u);
    pool.advanceMs(20);
    pool.step();
    EXPECT_EQ(moved(*limited), 200u);
    if (sending) {
      EXPECT_EQ(readExactly(*free_pair.far_end, 305), whole);
    } else {
      EXPECT_EQ(free->messageCount(), 1u);
    }
  }
}
