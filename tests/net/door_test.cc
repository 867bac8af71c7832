/*
 * Tests a listening Door on loopback, driven step by step by a SteppedPool: the accept rule
 * against a connection limit, acceptance with no limit, what a failed listen shows the user and
 * does to the pool, and a second listen call. A subclass counts the connections the door makes
 * from accepted sockets, and the fixture collects shown messages and log text.
 */
#include "net/door.h"

#include <gtest/gtest.h>

#include "net/net_settings.h"
#include "net_test_util.h"

namespace {

// Reports fixed open and maximum counts, so each row sets exactly where the door stands against
// its limit.
class FixedLimit : public ConnectionLimit {
 public:
  FixedLimit(int open, int max) : open_(open), max_(max) {}
  int openConnections() const override { return open_; }
  int maxConnections() const override { return max_; }

 private:
  int open_, max_;
};

class CountingDoor : public Door {
 public:
  using Door::Door;
  int made = 0;

 protected:
  // Counted once per accepted socket turned into a connection; a refused socket never reaches
  // this, so made stays 0.
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket,
                                             socketpool& pool) override {
    ++made;
    return std::make_shared<RecordingConnection>(std::move(socket), pool);
  }
};

// Doors listen on loopback only, through the local bind address.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLocalBindAddress(loopbackIp());
    // The handler is a plain function, so shown lines go to a static vector, cleared here so tests
    // never see each other's lines.
    setNetMessageHandler(&DoorTest::record);
    shown().clear();
  }
  void TearDown() override {
    // Handler and bind address are process-wide settings; resetting them keeps later tests from
    // inheriting them.
    setNetMessageHandler(nullptr);
    setLocalBindAddress(0);
  }
  static std::vector<std::string>& shown() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void record(const char* text) { shown().push_back(text); }

  // A client socket connected to the door.
  std::unique_ptr<u9_socket> knock(const Door& door) {
    auto client = std::make_unique<u9_socket>();
    EXPECT_TRUE(client->create(U9_STREAM));
    EXPECT_TRUE(client->connect(u9_address(loopbackIp(), door.listenPort())));
    return client;
  }

  LogCapture log_;
  SteppedPool pool_;
};

TEST_F(DoorTest, TheAcceptRuleAgainstTwiceTheMaximumConnections) {
  struct Row {
    const char* name;
    int open;
    bool accepted;
  };
  // With a maximum of 10, twice the maximum is 20: 20 open is refused and 19 accepted, the
  // boundary of the rule.
  const Row rows[] = {
      {"20 open of 10 allowed: closed at once", 20, false},
      {"19 open of 10 allowed: a new connection", 19, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto door = std::make_shared<CountingDoor>(0, pool_);
    door->setConnectionLimit(std::make_shared<FixedLimit>(row.open, 10));
    ASSERT_TRUE(door->listen(500));
    EXPECT_EQ(door->acceptsConnections(), row.accepted);
    // Taken after listen, so the door's own pool entry is already counted and only an accepted
    // connection adds one.
    int32_t before = pool_.connectionCount();
    std::unique_ptr<u9_socket> client = knock(*door);
    if (row.accepted) {
      ASSERT_TRUE(pool_.stepUntil([&] { return door->made == 1; }));
      EXPECT_EQ(pool_.connectionCount(), before + 1);
    } else {
      // The refused socket is closed: the client reads the end of the stream.
      ASSERT_TRUE(pool_.stepUntil([&] { return client->wait(U9_READABLE, 0) != 0; }));
      char byte;
      EXPECT_EQ(client->read(&byte, 1), -1);
      EXPECT_EQ(door->made, 0);
      EXPECT_EQ(pool_.connectionCount(), before);
    }
    // Each row's door is closed before the next opens, so no listening door carries over into the
    // next row's count.
    door->requestClose();
    ASSERT_TRUE(pool_.stepUntil([&] { return door->closed(); }));
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(DoorTest, ADoorWithoutALimitAcceptsEveryConnection) {
  auto door = std::make_shared<CountingDoor>(0, pool_);
  ASSERT_TRUE(door->listen(500));
  std::unique_ptr<u9_socket> a = knock(*door), b = knock(*door);
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made == 2; }));
  // Three is the listening door's own entry plus the two accepted connections.
  EXPECT_EQ(pool_.connectionCount(), 3);
}

TEST_F(DoorTest, AFailedListenTellsTheUserAndLeavesTheDoorOffThePool) {
  auto first = std::make_shared<CountingDoor>(0, pool_);
  ASSERT_TRUE(first->listen(500));
  // Binds the first door's port, so the listen fails with the address already in use.
  auto second = std::make_shared<CountingDoor>(first->listenPort(), pool_);
  EXPECT_FALSE(second->listen(500));
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[0],
            "Can't Listen for connections. Please adjust your proxy settings in the options tab.");
  EXPECT_EQ(shown()[1], "Listening on port " + std::to_string(first->listenPort()) + " failed: Address already in use.");
  // Only the first door is counted; the failed one never joined the pool.
  EXPECT_EQ(pool_.connectionCount(), 1);
}

TEST_F(DoorTest, ListeningTwiceKeepsTheFirstSocket) {
  auto door = std::make_shared<CountingDoor>(0, pool_);
  ASSERT_TRUE(door->listen(500));
  uint16_t port = door->listenPort();
  // A second listen succeeds without opening a new socket: the port is unchanged and the pool
  // still holds one entry.
  EXPECT_TRUE(door->listen(500));
  EXPECT_EQ(door->listenPort(), port);
  EXPECT_EQ(pool_.connectionCount(), 1);
}

}  // namespace
