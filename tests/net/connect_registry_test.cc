/*
 * Tests that ConnectRegistry accepts one outgoing attempt per address and port at a time, queues
 * each accepted attempt as a job on an stsocketpool, and forgets the attempt once its job
 * connects, fails or is dropped with its pool. Tests without workers take the queued job with
 * takeJob and run it on the test's thread. RunningNetwork instead starts the pool and a
 * WorkerTask, so that a client submitted to the process-wide registry reaches an EchoDoor on
 * loopback and messages go both ways. Those tests also change the process-wide local bind address,
 * which TearDown sets back to 0.
 */
#include "net/connect_registry.h"

#include <gtest/gtest.h>

#include "net/door.h"
#include "net/net_settings.h"
#include "net/worker_task.h"
#include "net_test_util.h"

namespace {

// An address nothing listens on: a port that was just given up.
uint16_t closedPort() {
  // The listener is destroyed on return, so nothing listens on the returned port when the caller
  // uses it.
  std::unique_ptr<u9_socket> listener = loopbackListener();
  return portOf(*listener);
}

TEST(ConnectRegistry, ASecondAttemptToTheSameAddressIsRefusedUntilTheFirstEnds) {
  ConnectRegistry registry;
  stsocketpool pool;  // no workers: the first attempt stays queued
  std::unique_ptr<u9_socket> listener = loopbackListener();
  uint16_t port = portOf(*listener);

  auto first = std::make_shared<RecordingConnection>(loopbackIp(), port);
  ASSERT_TRUE(registry.submit(pool, first));
  auto second = std::make_shared<RecordingConnection>(loopbackIp(), port);
  std::weak_ptr<RecordingConnection> watch = second;
  // A refused connection is not kept: the registry gives up its reference, so the weak pointer
  // below expires.
  EXPECT_FALSE(registry.submit(pool, std::move(second)));
  EXPECT_TRUE(watch.expired());
  // Only accepted attempts that have not yet ended are counted.
  EXPECT_EQ(registry.attempts(), 1u);

  // Another port of the same address is a different attempt.
  auto other = std::make_shared<RecordingConnection>(loopbackIp(), closedPort());
  EXPECT_TRUE(registry.submit(pool, other));
  EXPECT_EQ(registry.attempts(), 2u);

  // The first attempt runs (here on the test's thread) and succeeds.
  std::unique_ptr<Job> job = pool.takeJob();
  ASSERT_NE(job, nullptr);
  // Once the first attempt connects, it leaves the registry; the count drops from 2 to 1 because
  // the attempt to the closed port is still queued.
  job->run(pool);
  // The job is destroyed before the checks, which shows that destroying a job that already ran
  // does not report a failed attempt.
  job.reset();
  EXPECT_TRUE(first->connected);
  EXPECT_FALSE(first->connect_failed);
  EXPECT_EQ(pool.connectionCount(), 1);
  EXPECT_EQ(registry.attempts(), 1u);

  // The first attempt has ended, so the same address and port are accepted again.
  auto third = std::make_shared<RecordingConnection>(loopbackIp(), port);
  EXPECT_TRUE(registry.submit(pool, third));
  pool.destroyAll();
}

TEST(ConnectRegistry, TheEndOfARefusedConnectionIsReported) {
  ConnectRegistry registry;
  stsocketpool pool;
  uint16_t port = closedPort();
  // With no workers, this attempt stays queued, so the next attempt to the same port is refused.
  ASSERT_TRUE(registry.submit(pool, std::make_shared<RecordingConnection>(loopbackIp(), port)));
  auto refused = std::make_shared<RecordingConnection>(loopbackIp(), port);
  // A refused submission still ends and closes the connection it was given.
  EXPECT_FALSE(registry.submit(pool, refused));
  EXPECT_TRUE(refused->ended);
  EXPECT_TRUE(refused->closed());
  pool.destroyAll();
}

TEST(ConnectJob, FailuresCallOnConnectFailedAndLeaveTheRegistry) {
  struct Row {
    const char* name;
    uint32_t ip;
    uint16_t port;
  };
  const Row rows[] = {
      {"a low identifier is no address", 0x00001234, 4661},
      {"nothing listens", loopbackIp(), closedPort()},
  };
  // Each row gets a fresh registry and pool, so both counts start at zero.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectRegistry registry;
    stsocketpool pool;
    auto c = std::make_shared<RecordingConnection>(row.ip, row.port);
    ASSERT_TRUE(registry.submit(pool, c));
    pool.takeJob()->run(pool);
    EXPECT_TRUE(c->connect_failed);
    EXPECT_FALSE(c->connected);
    EXPECT_TRUE(c->ended);
    EXPECT_EQ(registry.attempts(), 0u);
    EXPECT_EQ(pool.connectionCount(), 0);
  }
}

// The registry outlives the pool, so the unrun job is destroyed with the pool; that must report a
// failure and clear the attempt.
TEST(ConnectJob, AJobDroppedWithItsPoolEndsAsAFailedAttempt) {
  ConnectRegistry registry;
  auto c = std::make_shared<RecordingConnection>(loopbackIp(), closedPort());
  {
    stsocketpool pool;
    ASSERT_TRUE(registry.submit(pool, c));
  }
  EXPECT_TRUE(c->connect_failed);
  EXPECT_EQ(registry.attempts(), 0u);
}

// ---- end to end: a worker connects, a door accepts, messages go both ways ----

// Answers every message with the same opcode plus one.
class EchoConnection : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  bool handleMessage(uint8_t opcode, u9_memory_stream& body) override {
    RecordingConnection::handleMessage(opcode, body);
    // The greeting 0x20 is answered with 0x21, which the client test expects.
    send(packetOf({uint8_t(opcode + 1)}));
    return true;
  }
};

class EchoDoor : public Door {
 public:
  using Door::Door;
  // Atomic because makeConnection increments it on the pool's thread while the test reads it.
  std::atomic<int> made{0};
  // The connection made last, or null: set on the pool thread, read by the test.
  std::shared_ptr<EchoConnection> last() EXCLUDES(lock_) {
    u9_lock_guard hold(lock_);
    return last_;
  }

 protected:
  // The connection is built outside the lock, and only the assignment to last_ is guarded.
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket,
                                             socketpool& pool) override EXCLUDES(lock_) {
    ++made;
    auto made_now = std::make_shared<EchoConnection>(std::move(socket), pool);
    u9_lock_guard hold(lock_);
    last_ = made_now;
    return made_now;
  }

 private:
  u9_mutex lock_;
  std::shared_ptr<EchoConnection> last_ GUARDED_BY(lock_);
};

// A client that greets on connect and records the answers.
class GreetingConnection : public RecordingConnection {
 public:
  using RecordingConnection::RecordingConnection;
  void onConnected() override {
    RecordingConnection::onConnected();
    send(packetOf({0x20, 'h', 'i'}));
  }
};

class RunningNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    setLocalBindAddress(loopbackIp());
    ASSERT_TRUE(pool_.start());
    ASSERT_TRUE(worker_.start());
  }
  void TearDown() override {
    // The worker stops before the pool so it does not keep submitting to a stopped pool;
    // destroyAll then frees what remains.
    worker_.stop();
    pool_.stop();
    pool_.destroyAll();
    setLocalBindAddress(0);
  }

  stsocketpool pool_;
  // Declared after pool_, so it is built after the pool it refers to and destroyed before it.
  WorkerTask worker_{pool_};
};

TEST_F(RunningNetwork, AnOutgoingConnectionReachesADoorAndTalks) {
  auto door = std::make_shared<EchoDoor>(0, pool_);
  ASSERT_TRUE(door->listen(500));
  auto client = std::make_shared<GreetingConnection>(loopbackIp(), door->listenPort());
  ASSERT_TRUE(theConnectRegistry().submit(pool_, client));
  ASSERT_TRUE(eventually([&] { return client->messageCount() == 1; }));
  EXPECT_TRUE(client->connected);
  EXPECT_EQ(client->messages[0].first, 0x21);
  EXPECT_EQ(door->made, 1);
  ASSERT_TRUE(eventually([&] {
    auto last = door->last();
    return last && last->messageCount() == 1;
  }));
  EXPECT_EQ(door->last()->messages[0], (std::pair<uint8_t, Bytes>(0x20, {'h', 'i'})));
  // The listening door, the connection it accepted and the client.
  EXPECT_EQ(pool_.connectionCount(), 3);  // the door and both ends
  // The client's attempt left the process-wide registry once it connected.
  EXPECT_EQ(theConnectRegistry().attempts(), 0u);
}

TEST_F(RunningNetwork, EveryEndUsesTheLocalBindAddress) {
  setLocalBindAddress(loopbackIp(2));
  auto door = std::make_shared<EchoDoor>(0, pool_);
  ASSERT_TRUE(door->listen(500));
  // The door binds to the configured address rather than to any address.
  EXPECT_EQ(door->localAddress()->ip(), loopbackIp(2));
  auto client = std::make_shared<GreetingConnection>(loopbackIp(2), door->listenPort());
  ASSERT_TRUE(theConnectRegistry().submit(pool_, client));
  ASSERT_TRUE(eventually([&] {
    auto last = door->last();
    return last && last->messageCount() == 1;
  }));
  // The door sees the client coming from the bound address.
  EXPECT_EQ(door->last()->ip(), loopbackIp(2));
}

}  // namespace
