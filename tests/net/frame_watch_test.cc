#include "net/frame_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/door.h"
#include "net/net_settings.h"
#include "net_test_util.h"

namespace {

// Connections that are never on a pool: what the watch asks of them is a close request.
std::shared_ptr<RecordingConnection> idleConnection(int n) {
  return std::make_shared<RecordingConnection>(loopbackIp(n), 4662);
}

TEST(FrameWatch, PastTheCeilingTheLargestUnfinishedFramesAreDropped) {
  LogCapture log;
  uint32_t now = 0;
  FrameWatch watch(1000, 30000, [&] { return now; });
  auto a = idleConnection(1), b = idleConnection(2), c = idleConnection(3);
  const uint32_t ka = watch.join(a), kb = watch.join(b), kc = watch.join(c);
  EXPECT_TRUE(watch.progress(ka, 500));
  EXPECT_TRUE(watch.progress(kb, 300));
  // 1,100 bytes: the largest (a) goes, c stays.
  EXPECT_TRUE(watch.progress(kc, 300));
  EXPECT_TRUE(a->closeRequested());
  EXPECT_FALSE(b->closeRequested() || c->closeRequested());
  EXPECT_EQ(watch.counts().held_bytes, 600u);
  // The one whose frame is now the largest past the ceiling is told to go itself; it is not
  // asked to close (its caller drops it).
  EXPECT_FALSE(watch.progress(kb, 800));
  EXPECT_FALSE(b->closeRequested());
  EXPECT_EQ(watch.counts().held_bytes, 300u);
  EXPECT_EQ(watch.counts().dropped_over_ceiling, 2u);
  EXPECT_EQ(log.text(), "Unfinished messages past 1000 bytes: 1 connection(s) with the largest dropped\n"
                        "Unfinished messages past 1000 bytes: 1 connection(s) with the largest dropped\n");
  // A finished frame holds nothing; a closed connection leaves the watch.
  watch.ended(kc);
  EXPECT_EQ(watch.counts().held_bytes, 0u);
  watch.left(ka);
  watch.left(kb);
  watch.left(kc);
  EXPECT_EQ(watch.connections(), 0u);
}

TEST(FrameWatch, AFrameWithoutProgressForTheStallLimitIsDroppedOnTheInjectedClock) {
  uint32_t now = 5000;
  FrameWatch watch(1 << 20, 30000, [&] { return now; });
  auto slow = idleConnection(1), done = idleConnection(2), moving = idleConnection(3);
  const uint32_t ks = watch.join(slow), kd = watch.join(done), km = watch.join(moving);
  watch.progress(ks, 100);
  watch.progress(kd, 100);
  watch.progress(km, 100);
  watch.ended(kd);  // its frame completed: nothing to stall
  now += 20000;
  watch.progress(km, 200);
  now += 9999;
  EXPECT_EQ(watch.dropStalled(), 0u) << "one millisecond short of the limit";
  now += 1;
  EXPECT_EQ(watch.dropStalled(), 1u);
  EXPECT_TRUE(slow->closeRequested());
  EXPECT_FALSE(done->closeRequested() || moving->closeRequested());
  EXPECT_EQ(watch.counts().dropped_stalled, 1u);
  EXPECT_EQ(watch.dropStalled(), 0u) << "never named twice";
}

class WatchedDoor : public Door {
 public:
  using Door::Door;
  std::vector<std::shared_ptr<RecordingConnection>> made;

 protected:
  std::shared_ptr<Connection> makeConnection(std::unique_ptr<u9_socket> socket, socketpool& pool) override {
    made.push_back(std::make_shared<RecordingConnection>(std::move(socket), pool));
    return made.back();
  }
};

// A door whose connections' frames are watched, on loopback, with a pool and a clock that
// the test drives.
class WatchedDoorTest : public ::testing::Test {
 protected:
  void SetUp() override { setLocalBindAddress(loopbackIp()); }
  void TearDown() override { setLocalBindAddress(0); }

  std::shared_ptr<WatchedDoor> open(size_t ceiling) {
    auto door = std::make_shared<WatchedDoor>(0, pool_);
    door->setFrameWatch(std::make_shared<FrameWatch>(ceiling, 30000, [this] { return now_.load(); }));
    EXPECT_TRUE(door->listen(500));
    return door;
  }
  std::unique_ptr<u9_socket> knock(const Door& door) {
    auto client = std::make_unique<u9_socket>();
    EXPECT_TRUE(client->create(U9_STREAM));
    EXPECT_TRUE(client->connect(u9_address(loopbackIp(), door.listenPort())));
    return client;
  }
  // True once the door's side has closed `client`'s connection.
  bool closedByDoor(u9_socket& client) {
    if (client.wait(U9_READABLE, 0) == 0) return false;
    char byte;
    return client.read(&byte, 1) < 0;
  }
  // Sends `bytes` on `client` as the door's side takes them, running the pool meanwhile;
  // false when the door's side broke the connection first.
  bool feed(u9_socket& client, const Bytes& bytes) {
    size_t sent = 0;
    bool broken = false;
    pool_.stepUntil([&] {
      const ssize_t n =
          ::send(client.handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
      return broken || sent == bytes.size();
    });
    return !broken;
  }

  LogCapture log_;
  SteppedPool pool_;
  std::atomic<uint32_t> now_{1000};
};

TEST_F(WatchedDoorTest, UnfinishedFramesOfAllConnectionsStayWithinTheCeilingAndTheRestAreServed) {
  constexpr size_t kCeiling = 2u << 20;
  auto door = open(kCeiling);
  // Eight connections announce 16 MiB and send 768 KiB each: 6 MiB against a 2 MiB ceiling.
  std::vector<std::unique_ptr<u9_socket>> hostile;
  const Bytes piece = join({Bytes{0xE3, 0x00, 0x00, 0x00, 0x01, 0x46}, Bytes(768 * 1024 - 1, 0x5A)});
  for (int i = 0; i < 8; ++i) hostile.push_back(knock(*door));
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made.size() == 8; }));
  for (auto& h : hostile) feed(*h, piece);
  // Every connection has taken in all it was sent, or was dropped.
  ASSERT_TRUE(pool_.stepUntil([&] {
    for (auto& c : door->made) {
      if (!c->closed() && c->bytesReceived() != piece.size()) return false;
    }
    return true;
  }));
  const FrameLedger::Counts counts = door->frameWatch()->counts();
  EXPECT_LE(counts.held_bytes, kCeiling);
  EXPECT_LE(counts.peak_held_bytes, kCeiling + Packet::kMaxReceiveStep + 5);
  EXPECT_GE(counts.dropped_over_ceiling, 5u) << "6 MiB cannot fit in 2";
  // A connection with small messages is still served meanwhile.
  auto honest = knock(*door);
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made.size() == 9; }));
  ASSERT_TRUE(feed(*honest, frame(0x4F, Bytes(16, 0x11))));
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made.back()->messageCount() == 1; }));
  EXPECT_FALSE(door->made.back()->closeRequested());
}

TEST_F(WatchedDoorTest, AConnectionWhoseFrameStallsIsDroppedWhenTheClockPassesTheLimit) {
  auto door = open(64u << 20);
  auto slow = knock(*door);
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made.size() == 1; }));
  ASSERT_TRUE(feed(*slow, Bytes{0xE3, 0x10, 0x00, 0x00, 0x00, 0x46, 0x01}));
  ASSERT_TRUE(pool_.stepUntil([&] { return door->made[0]->bytesReceived() == 7; }));
  now_ += 29999;
  EXPECT_EQ(door->frameWatch()->dropStalled(), 0u);
  now_ += 1;
  EXPECT_EQ(door->frameWatch()->dropStalled(), 1u);
  ASSERT_TRUE(pool_.stepUntil([&] { return closedByDoor(*slow); }));
  EXPECT_EQ(door->frameWatch()->counts().held_bytes, 0u);
  EXPECT_EQ(door->frameWatch()->connections(), 0u);
}

}  // namespace
