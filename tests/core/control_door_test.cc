// The remote-control door end to end: a running client on its own loopback address and a
// controller made of a plain socket that writes and reads the frames byte for byte.
#include "core/control_door.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "client_fixture.h"
#include "core/command_runner.h"
#include "core/download_wiring.h"
#include "downloads/download.h"
#include "server/server_link.h"
#include "server/server_list.h"
#include "settings/preferences.h"
#include "support/frame_peer.h"
#include "support/gate.h"
#include "support/scratch_dir.h"
#include "support/wire_bytes.h"

using namespace client_test;
using support::Bytes;
using support::bytes;
using support::frame;
using support::Frame;
using support::join;
using support::le16;
using support::le32;
using support::str16;
using support::text;

namespace {

// A controller: one TCP connection to the door from the client's own address, frames
// written and read as raw bytes.
class TestController : public support::FramePeer {
 public:
  TestController(uint32_t ip, uint16_t port) : FramePeer(ip, port, ip) {}
  // From `from_ip`: another address of the loopback range.
  TestController(uint32_t from_ip, uint32_t ip, uint16_t port) : FramePeer(ip, port, from_ip) {}

  void send(const Bytes& b) { ASSERT_TRUE(sendAll(b)); }
  void login(const std::string& name, const std::string& pass) { send(frame(0x64, join({str16(name), str16(pass)}))); }

  // The next frame of `opcode`, skipping others (collected in `skipped`).
  std::optional<Frame> nextOf(uint8_t opcode, std::vector<Frame>* skipped = nullptr, int timeout_ms = 10000) {
    for (;;) {
      std::optional<Frame> f = next(timeout_ms);
      if (!f || f->opcode == opcode) return f;
      if (skipped) skipped->push_back(*f);
    }
  }
  // The frames up to the answer of an options request sent now: everything the client sent
  // before it, since a connection's requests are answered in order.
  std::vector<Frame> roundTrip() {
    send(frame(0xE1));
    std::vector<Frame> before;
    EXPECT_TRUE(nextOf(0xC7, &before)) << "no options answer";
    return before;
  }
  // The 0xB4 texts among `frames`.
  static std::vector<std::string> printed(const std::vector<Frame>& frames) {
    std::vector<std::string> lines;
    for (const Frame& f : frames) {
      if (f.opcode != 0xB4 || f.payload.size() < 2) continue;
      lines.emplace_back(f.payload.begin() + 2, f.payload.end());
    }
    return lines;
  }
};

const Bytes kHash = bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
const Bytes kOtherHash = Bytes(16, 0x77);
const char* kLink = "dllink tnd4://|file|a.bin|1000|0123456789abcdef0123456789abcdef|";

// A client whose admin name and password are given, with the door on a free port.
class ControlDoorTest : public ::testing::Test {
 protected:
  void start(const std::string& name = "bob", const std::string& pass = "secret") {
    peer_port_ = support::freeTcpPort("127.0.0.1");
    door_port_ = support::freeTcpPort("127.0.0.1");
    const uint16_t door_port = door_port_;
    writePrefs(dir_.str(), peer_port_, "tester", [&](Preferences& prefs) {
      prefs.setAdmin(name, pass);
      prefs.adminDoorPort = door_port;
    });
    running_ = std::make_unique<RunningClient>(dir_.str());
    ASSERT_TRUE(running_->loaded());
    setCommandInterpreter(&running_->interpreter());
  }
  void TearDown() override {
    setCommandInterpreter(nullptr);
    running_.reset();
  }

  std::unique_ptr<TestController> controller() { return controllerFrom(running_->bindIp()); }
  std::unique_ptr<TestController> controllerFrom(uint32_t from_ip) {
    auto c = std::make_unique<TestController>(from_ip, running_->bindIp(), door_port_);
    EXPECT_TRUE(c->connected());
    return c;
  }
  // A controller logged in as bob with the right password.
  std::unique_ptr<TestController> loggedIn() {
    auto c = controller();
    c->login("bob", "secret");
    c->roundTrip();
    return c;
  }
  std::shared_ptr<ControlDoor> door() { return running_->client().controlDoor(); }
  std::shared_ptr<Download> theDownload() {
    auto list = running_->client().downloadWiring()->manager().downloads();
    return list.empty() ? nullptr : list.front();
  }
  void addDownload() {
    running_->run(kLink);
    ASSERT_TRUE(support::eventually([&] { return theDownload() != nullptr; }, std::chrono::seconds(10)));
  }

  support::ScratchDir dir_{"control"};
  uint16_t peer_port_ = 0;
  uint16_t door_port_ = 0;
  std::unique_ptr<RunningClient> running_;
};

TEST_F(ControlDoorTest, WhileTheNameOrThePasswordIsEmptyNobodyLogsIn) {
  struct Row {
    const char* name;
    std::string admin_name, admin_pass;
  };
  start();
  const std::vector<Row> rows = {
      {"both empty", "", ""},
      {"password empty", "bob", ""},
      {"name empty", "", "secret"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    running_->client().prefs().setAdmin(row.admin_name, row.admin_pass);
    // No waiting between the attempts: this test is about the empty credentials.
    door()->throttle().succeeded(running_->bindIp());
    auto c = controller();
    c->login(row.admin_name, row.admin_pass);
    c->send(frame(0xE1));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_TRUE(running_->sink().waitFor("Invalid name and pass\n"));
    running_->sink().clear();
  }
}

TEST_F(ControlDoorTest, TheDoorOpensWithThePassCommandAndNotBefore) {
  start("", "");
  EXPECT_EQ(door(), nullptr);
  running_->run("pass bob secret");
  ASSERT_NE(door(), nullptr);
  auto c = controller();
  c->login("bob", "secret");
  EXPECT_EQ(TestController::printed(c->roundTrip()), std::vector<std::string>{});
}

TEST_F(ControlDoorTest, AWrongNameOrPasswordIsRefusedAndTheConnectionDropped) {
  start();
  for (auto [name, pass] : std::vector<std::pair<std::string, std::string>>{{"bob", "secreT"}, {"bo", "secret"}, {"bob", "secret2"}}) {
    SCOPED_TRACE(name + "/" + pass);
    door()->throttle().succeeded(running_->bindIp());
    auto c = controller();
    c->login(name, pass);
    c->send(frame(0xE1));
    EXPECT_TRUE(c->closedByPeer());
    EXPECT_TRUE(running_->sink().waitFor("Invalid name and pass\n"));
    running_->sink().clear();
  }
  // Any other first message is refused as well.
  auto c = controller();
  c->send(frame(0xE1));
  EXPECT_TRUE(c->closedByPeer());
}

// The door's login times on a clock that only the test moves.
class HeldLoginTest : public ControlDoorTest {
 protected:
  void SetUp() override {
    start();
    door()->throttle().setClock([now = now_] { return LoginThrottle::Clock::time_point(std::chrono::milliseconds(now->load())); });
  }
  void at(int64_t ms) { now_->store(ms); }
  // A login with a wrong password from the test's address, refused at once.
  void failOnce() {
    auto c = controller();
    c->login("bob", "wrong");
    EXPECT_TRUE(c->closedByPeer());
  }
  // The held login's time left, once the door holds one.
  std::optional<std::chrono::milliseconds> waitForHeld() {
    std::optional<std::chrono::milliseconds> left;
    EXPECT_TRUE(support::eventually([&] { return (left = door()->nextRelease()).has_value(); }));
    return left;
  }
  size_t refusals() { return running_->sink().count("Invalid name and pass\n"); }

  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(0);
};

TEST_F(HeldLoginTest, TheRightPasswordTooSoonAfterAWrongOneIsHeldAndThenLogsIn) {
  failOnce();
  EXPECT_EQ(refusals(), 1u);
  at(400);
  auto c = controller();
  c->login("bob", "secret");
  c->send(frame(0xE1));  // sent right behind the login, answered after it
  EXPECT_EQ(waitForHeld(), std::chrono::milliseconds(600));
  // Not due yet: still held, nothing compared.
  at(999);
  door()->releaseDueLogins();
  EXPECT_EQ(door()->nextRelease(), std::chrono::milliseconds(1));
  EXPECT_EQ(door()->controller(), nullptr);
  at(1000);
  door()->releaseDueLogins();
  EXPECT_TRUE(c->nextOf(0xC7)) << "the held login and the request behind it are answered";
  EXPECT_NE(door()->controller(), nullptr);
  EXPECT_EQ(door()->nextRelease(), std::nullopt);
  EXPECT_EQ(refusals(), 1u);
  c->roundTrip();
  // The success starts the address afresh.
  EXPECT_EQ(door()->throttle().nextWait(running_->bindIp()), std::chrono::milliseconds(1000));
}

TEST_F(HeldLoginTest, AHeldWrongPasswordIsRefusedWhenDueAndTheWaitDoubles) {
  failOnce();
  at(500);
  auto c = controller();
  c->login("bob", "wrong again");
  waitForHeld();
  EXPECT_EQ(refusals(), 1u);
  at(1000);
  door()->releaseDueLogins();
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_EQ(refusals(), 2u);
  EXPECT_EQ(door()->throttle().waitLeft(running_->bindIp()), std::chrono::milliseconds(2000));
}

TEST_F(HeldLoginTest, OneAttemptPerAddressIsHeldAndItGoesWithItsConnection) {
  failOnce();
  auto first = controller();
  first->login("bob", "secret");
  waitForHeld();
  // A second attempt from the same address while the first waits: refused at once.
  auto second = controller();
  second->login("bob", "secret");
  EXPECT_TRUE(second->closedByPeer());
  EXPECT_EQ(refusals(), 1u);
  // The held attempt's connection closes: the attempt is dropped with it.
  first.reset();
  EXPECT_TRUE(support::eventually([&] { return door()->nextRelease() == std::nullopt; }));
  // Another connection's attempt is held in its place and logs in when due.
  auto third = controller();
  third->login("bob", "secret");
  waitForHeld();
  at(1000);
  door()->releaseDueLogins();
  third->roundTrip();
  EXPECT_NE(door()->controller(), nullptr);
}

TEST_F(HeldLoginTest, FramesPiledBehindAHeldLoginBeyondTheBoundDropTheConnection) {
  failOnce();
  auto c = controller();
  c->login("bob", "secret");
  waitForHeld();
  const Bytes command = frame(0x66, str16(std::string(0xFFF0, 'v')));
  for (size_t sent = 0; sent <= ControllerConnection::kHeldFrameBytes; sent += command.size() - 5) c->send(command);
  EXPECT_TRUE(c->closedByPeer());
  EXPECT_TRUE(support::eventually([&] { return door()->nextRelease() == std::nullopt; }));
}

TEST_F(ControlDoorTest, ASecondControllerIsRefusedWhileTheFirstStaysLoggedIn) {
  start();
  auto first = loggedIn();
  auto second = controller();
  second->login("bob", "secret");
  EXPECT_TRUE(second->closedByPeer());
  EXPECT_TRUE(running_->sink().waitFor("Another Control attempt\n"));
  first->roundTrip();
  // The slot is free again once the first goes.
  first.reset();
  ASSERT_TRUE(support::eventually([&] { return door()->controller() == nullptr; }, std::chrono::seconds(10)));
  auto third = loggedIn();
}

TEST_F(ControlDoorTest, ACommandLineRunsWithItsOutputSentToTheController) {
  start();
  auto c = loggedIn();
  running_->sink().clear();
  c->send(frame(0x66, str16("vd")));
  std::vector<std::string> lines = TestController::printed(c->roundTrip());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority");
  EXPECT_EQ(lines[1].rfind("Total: ", 0), 0u);
  // The command's output is the controller's own.
  EXPECT_FALSE(running_->sink().has(lines[0]));
  // The client's own messages reach the controller too, and still the console.
  messageSink().print("a line of the client");
  EXPECT_EQ(TestController::printed(c->roundTrip()), std::vector<std::string>{"a line of the client"});
  EXPECT_TRUE(running_->sink().has("a line of the client"));
}

// An interpreter whose unknown command "slow" notes whether it runs on the client's
// command thread, prints a line, waits at its gate until the test opens it and prints
// another.
class GatedInterpreter : public CommandInterpreter {
 public:
  explicit GatedInterpreter(Client& client) : CommandInterpreter(client), client_(client) {}
  // The test's end: a command still held is let go and has finished before the
  // interpreter goes.
  ~GatedInterpreter() override {
    gate.open();
    client_.commandRunner().runAndWait([] {});
  }

  void unrecognized(CommandContext& cx, const char* line) override {
    if (std::string(line) != "slow") return CommandInterpreter::unrecognized(cx, line);
    on_runner = client_.commandRunner().onRunnerThread();
    cx.out.print("slow started");
    gate.pass();
    cx.out.print("slow done");
  }

  support::Gate gate;
  std::atomic<bool> on_runner{false};  // set before the gate is reached

 private:
  Client& client_;
};

TEST_F(ControlDoorTest, ASlowCommandRunsOffThePoolWhichKeepsServingAndItsOutputKeepsItsPlace) {
  start();
  GatedInterpreter gated(running_->client());
  setCommandInterpreter(&gated);
  auto c = loggedIn();
  c->send(frame(0x66, str16("slow")));
  c->send(frame(0x66, str16("vd")));
  c->send(frame(0xE1));
  ASSERT_TRUE(gated.gate.waitReached());
  EXPECT_TRUE(gated.on_runner.load()) << "the command line ran off the client's command thread";

  // While it runs, the door answers: another login is refused, and the client's own lines
  // reach the controller. The command's output is held until it is done.
  auto second = controller();
  second->login("bob", "secret");
  EXPECT_TRUE(second->closedByPeer());
  EXPECT_TRUE(running_->sink().waitFor("Another Control attempt\n"));
  messageSink().print("while the command runs");
  std::vector<Frame> meanwhile;
  for (int i = 0; i < 2; ++i) {
    std::optional<Frame> f = c->next();
    ASSERT_TRUE(f);
    meanwhile.push_back(*f);
  }
  EXPECT_EQ(TestController::printed(meanwhile),
            (std::vector<std::string>{"Another Control attempt\n", "while the command runs"}));

  // Then the output of both commands, in order, and only then the answer to the request
  // sent after them.
  gated.gate.open();
  std::vector<Frame> before;
  ASSERT_TRUE(c->nextOf(0xC7, &before));
  std::vector<std::string> lines = TestController::printed(before);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "slow started");
  EXPECT_EQ(lines[1], "slow done");
  EXPECT_EQ(lines[2], "File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority");
  EXPECT_EQ(lines[3].rfind("Total: ", 0), 0u);
}

TEST_F(ControlDoorTest, AControllerWhoseRequestsPileUpBehindASlowCommandIsDropped) {
  start();
  GatedInterpreter gated(running_->client());
  setCommandInterpreter(&gated);
  auto c = loggedIn();
  c->send(frame(0x66, str16("slow")));
  ASSERT_TRUE(gated.gate.waitReached());
  Bytes pile;
  for (size_t i = 0; i <= ControlRequests::kMaxBacklog; ++i) pile = join({pile, frame(0xD4)});
  c->send(pile);
  EXPECT_TRUE(c->closedByPeer());
  ASSERT_TRUE(support::eventually([&] { return door()->controller() == nullptr; }, std::chrono::seconds(10)));
}

TEST_F(ControlDoorTest, TheInitialStateListsTheDownloads) {
  start();
  addDownload();
  auto c = controller();
  c->login("bob", "secret");
  std::vector<Frame> frames = c->roundTrip();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0xBC);
  const Bytes record = join({kHash, le32(0), le16(0), le32(2),                     // hash, id, port, tag count
                             bytes({0x02}), str16("\x01"), str16("a.bin"),         // "Name"
                             bytes({0x03}), str16("\x02"), le32(1000)});          // "Size"
  EXPECT_EQ(frames[0].payload, join({record, bytes({0x01})}));                    // priority normal
}

TEST_F(ControlDoorTest, WatchedDownloadsArePushedInTheirLayout) {
  start();
  addDownload();
  auto c = loggedIn();
  c->send(frame(0xDB));
  std::optional<Frame> status = c->nextOf(0xC5);
  ASSERT_TRUE(status);
  const DownloadSnapshot s = theDownload()->snapshot();
  ASSERT_EQ(s.sources, 0u);
  EXPECT_EQ(status->payload, join({le16(1), le16(0), bytes({s.status_id}), le32(0), le32(0), bytes({0, 0})}));
  // And again a period later, until the watch ends.
  ASSERT_TRUE(c->nextOf(0xC5));
  c->send(frame(0xDC));
  c->roundTrip();
  c->send(frame(0xD9));
  std::optional<Frame> uploads = c->nextOf(0xC6);
  ASSERT_TRUE(uploads);
  EXPECT_EQ(uploads->payload, le16(0));
}

TEST_F(ControlDoorTest, DownloadsArePausedResumedAndCancelledByHash) {
  start();
  addDownload();
  auto c = loggedIn();
  auto status = [&]() -> DownloadStatus { return theDownload() ? theDownload()->status() : DownloadStatus::done; };
  // An unknown hash changes nothing.
  c->send(frame(0xD0, kOtherHash));
  c->roundTrip();
  const DownloadStatus before = status();
  ASSERT_NE(before, DownloadStatus::paused);

  c->send(frame(0xD0, kHash));
  EXPECT_TRUE(support::eventually([&]() -> bool { return status() == DownloadStatus::paused; }, std::chrono::seconds(10)));
  c->send(frame(0xD1, kHash));
  EXPECT_TRUE(support::eventually([&]() -> bool { return status() != DownloadStatus::paused; }, std::chrono::seconds(10)));

  c->send(frame(0xD3, join({kHash, bytes({2})})));
  c->roundTrip();
  EXPECT_EQ(theDownload()->priority(), 2);
  // Priority 3 is not a priority: nothing changes.
  c->send(frame(0xD3, join({kHash, bytes({3})})));
  c->roundTrip();
  EXPECT_EQ(theDownload()->priority(), 2);

  c->send(frame(0xD2, kHash));
  EXPECT_TRUE(support::eventually([&] { return running_->client().downloadWiring()->manager().count() == 0; },
                                  std::chrono::seconds(10)));
}

TEST_F(ControlDoorTest, TheOptionsAnswerHasItsLayout) {
  start();
  auto c = controller();
  c->login("bob", "secret");
  c->send(frame(0xE1));
  std::optional<Frame> options = c->nextOf(0xC7);
  ASSERT_TRUE(options);
  const Bytes expected = join({le16(59), le32(0), le32(0), le16(peer_port_), le16(45), str16("tester"),
                               str16(dir_.file("temp")), str16(dir_.file("incoming")),
                               bytes({0, 1, 0, 1, 1}), le16(door_port_), le32(45)});
  EXPECT_EQ(options->payload, expected);
}

TEST_F(ControlDoorTest, ListsAreAnsweredAndServersChangedOnRequest) {
  start();
  auto c = loggedIn();
  c->send(frame(0xD7));
  std::optional<Frame> dirs = c->nextOf(0xAC);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->payload, join({le16(1), str16(dir_.file("incoming"))}));

  const uint32_t server_ip = ipOfDotted("127.0.0.9");
  c->send(frame(0xDE, join({le32(server_ip), le16(4661)})));
  c->send(frame(0xDF, join({le32(server_ip), le16(4661), bytes({7})})));  // not a preference
  c->roundTrip();
  EXPECT_TRUE(running_->client().serverLink().serverList().contains(server_ip, 4661));
  c->send(frame(0xD5));
  std::optional<Frame> servers = c->nextOf(0xAA);
  ASSERT_TRUE(servers);
  ASSERT_GE(servers->payload.size(), 4u);
  EXPECT_EQ(Bytes(servers->payload.begin(), servers->payload.begin() + 4), le32(1));
  c->send(frame(0xDD, join({le32(server_ip), le16(4661)})));
  c->roundTrip();
  EXPECT_FALSE(running_->client().serverLink().serverList().contains(server_ip, 4661));
}

TEST_F(ControlDoorTest, ServersChangedOnRequestAreOnDiskAtOnce) {
  start();
  auto c = loggedIn();
  const uint32_t server_ip = ipOfDotted("127.0.0.9");
  auto onDisk = [&] {
    ServerList saved;
    saved.loadFile(dir_.file("server.met"));
    return saved.contains(server_ip, 4661);
  };
  c->send(frame(0xDE, join({le32(server_ip), le16(4661)})));
  EXPECT_TRUE(support::eventually(onDisk)) << "an added server is saved";
  c->send(frame(0xDD, join({le32(server_ip), le16(4661)})));
  EXPECT_TRUE(support::eventually([&] { return !onDisk(); })) << "a removed server is saved";
}

TEST_F(ControlDoorTest, AMalformedRequestIsDroppedAndTheConnectionStays) {
  start();
  addDownload();
  auto c = loggedIn();
  const std::vector<std::pair<const char*, Bytes>> rows = {
      {"hash cut short", frame(0xD2, bytes({0x01, 0x23, 0x45}))},
      {"priority missing", frame(0xD3, kHash)},
      {"string longer than the body", frame(0x66, join({le16(40), text("vd")}))},
      {"address cut short", frame(0xDE, bytes({127, 0}))},
      {"file description cut short", frame(0xE2, join({kHash, le32(0)}))},
      {"search of nothing", frame(0xCA)},
  };
  for (const auto& [name, bytes_] : rows) {
    SCOPED_TRACE(name);
    c->send(bytes_);
    EXPECT_EQ(TestController::printed(c->roundTrip()), std::vector<std::string>{});
  }
  EXPECT_NE(theDownload(), nullptr) << "the cut cancel request cancelled nothing";
}

TEST_F(ControlDoorTest, AFrameAbove16MiBDropsTheController) {
  start();
  auto c = loggedIn();
  c->send(bytes({0xE3, 0x01, 0x00, 0x00, 0x01, 0x66}));  // 16 MiB + 1 announced
  EXPECT_TRUE(c->closedByPeer());
  ASSERT_TRUE(support::eventually([&] { return door()->controller() == nullptr; }, std::chrono::seconds(10)));
}

TEST_F(ControlDoorTest, ALoginFrameLargerThanALoginCanBeIsDroppedBeforeItsBody) {
  start();
  auto c = controller();
  // 131,074 bytes announced: one more than the opcode and two strings of 65,534 bytes.
  c->send(bytes({0xE3, 0x02, 0x00, 0x02, 0x00, 0x64, 0x03, 0x00, 'b', 'o', 'b'}));
  EXPECT_TRUE(c->closedByPeer());
  // The largest login that can be is read whole (and refused: the password is wrong).
  auto d = controller();
  d->send(join({bytes({0xE3, 0x01, 0x00, 0x02, 0x00, 0x64, 0x03, 0x00}), text("bob"), bytes({0xFE, 0xFF}),
                Bytes(0xFFFE, 'p'), Bytes(0xFFFE - 3, 'x')}));
  EXPECT_TRUE(running_->sink().waitFor("Invalid name and pass\n"));
  EXPECT_TRUE(d->closedByPeer());
}

TEST_F(HeldLoginTest, AConnectionThatDoesNotLogInInTimeIsClosed) {
  auto silent = controller();
  ASSERT_TRUE(support::eventually([&] { return door()->pendingLogins() == 1; }));
  at(ControlDoor::kLoginTimeout.count() - 1);
  door()->closeLateLogins();
  EXPECT_EQ(door()->pendingLogins(), 1u);
  // One that logs in in time stays past the time-out.
  auto prompt = controller();
  prompt->login("bob", "secret");
  prompt->roundTrip();
  at(ControlDoor::kLoginTimeout.count());
  door()->closeLateLogins();
  EXPECT_TRUE(silent->closedByPeer());
  EXPECT_TRUE(support::eventually([&] { return door()->pendingLogins() == 0; }));
  prompt->roundTrip();
  // A held login is not late: it is answered when its wait ends, whenever that is.
  prompt.reset();
  ASSERT_TRUE(support::eventually([&] { return door()->controller() == nullptr; }));
  failOnce();
  auto held = controller();
  held->login("bob", "secret");
  waitForHeld();
  at(3 * ControlDoor::kLoginTimeout.count());
  door()->closeLateLogins();
  door()->releaseDueLogins();
  held->roundTrip();
  EXPECT_NE(door()->controller(), nullptr);
}

TEST_F(ControlDoorTest, AControllerWhoseMessageStallsIsClosedWhenTheFrameClockPassesTheLimit) {
  start();
  const uint16_t port = support::freeTcpPort("127.0.0.1");
  running_->client().prefs().adminDoorPort = port;
  auto quick = std::make_shared<ControlDoor>(running_->client(), port, *door()->pool());
  quick->setStatusPeriod(std::chrono::milliseconds(20));
  auto now = std::make_shared<std::atomic<uint32_t>>(1000);
  quick->setFrameWatch(std::make_shared<FrameWatch>(ControlDoor::kFrameMemoryBytes, FrameWatch::kDefaultStallMs,
                                                    [now] { return now->load(); }));
  ASSERT_TRUE(quick->open());
  TestController c(running_->bindIp(), port);
  c.login("bob", "secret");
  c.roundTrip();
  // A command line of 100 bytes announced, 10 sent.
  c.send(join({bytes({0xE3, 0x64, 0x00, 0x00, 0x00, 0x66}), Bytes(9, 'v')}));
  ASSERT_TRUE(support::eventually([&] { return quick->frameWatch()->counts().held_bytes > 0; },
                                  std::chrono::seconds(10)));
  now->fetch_add(FrameWatch::kDefaultStallMs);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(quick->frameWatch()->counts().dropped_stalled, 1u);
  quick->shut();
  quick->requestClose();
}

TEST_F(ControlDoorTest, StrangersHoldingIdleConnectionsNeverKeepTheControllerOut) {
  struct Row {
    const char* name;
    size_t addresses;
    size_t connections_each;
    bool controller_first;  // the controller connects before the strangers, and logs in after
  };
  const std::vector<Row> rows = {
      {"one address, far past its bound", 1, 40, false},
      {"many addresses, each at its bound, past the door's", 10, ControlDoor::kPendingPerAddress, false},
      {"many addresses past the door's bound, after the controller came", 10, ControlDoor::kPendingPerAddress, true},
  };
  start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TestController> c;
    if (row.controller_first) {
      c = controllerFrom(ownLoopbackAddress());
      ASSERT_TRUE(support::eventually([&] { return door()->pendingLogins() == 1; }));
    }
    std::vector<uint32_t> strangers;
    std::vector<std::unique_ptr<TestController>> idle;
    for (size_t a = 0; a < row.addresses; ++a) {
      strangers.push_back(ownLoopbackAddress());
      for (size_t i = 0; i < row.connections_each; ++i) idle.push_back(controllerFrom(strangers.back()));
    }
    const size_t kept = std::min(row.addresses * std::min(row.connections_each, ControlDoor::kPendingPerAddress) +
                                     (c ? 1 : 0),
                                 size_t(ControlDoor::kPendingConnections));
    ASSERT_TRUE(support::eventually([&] { return door()->pendingLogins() == kept; })) << door()->pendingLogins();
    for (uint32_t ip : strangers) EXPECT_LE(door()->pendingLoginsFrom(ip), ControlDoor::kPendingPerAddress);
    // The controller, from an address of its own, gets in past them.
    if (!c) c = controllerFrom(ownLoopbackAddress());
    c->login("bob", "secret");
    c->roundTrip();
    EXPECT_NE(door()->controller(), nullptr);
    c.reset();
    idle.clear();
    ASSERT_TRUE(support::eventually([&] { return door()->controller() == nullptr && door()->pendingLogins() == 0; }));
  }
}

TEST_F(HeldLoginTest, FailedLoginsFromManyAddressesBeyondTheDoorsCeilingAreHeld) {
  const size_t ceiling = LoginThrottle::kDoorFailuresPerSecond;
  std::vector<std::unique_ptr<TestController>> guessers;
  for (size_t i = 0; i < ceiling + 10; ++i) {
    guessers.push_back(controllerFrom(ownLoopbackAddress()));
    guessers.back()->login("bob", "guess");
  }
  ASSERT_TRUE(support::eventually([&] { return refusals() == ceiling && door()->heldLogins() == 10; }))
      << refusals() << " refused, " << door()->heldLogins() << " held";
  // The right password from yet another address waits in the same line.
  auto admin = controllerFrom(ownLoopbackAddress());
  admin->login("bob", "secret");
  ASSERT_TRUE(support::eventually([&] { return door()->heldLogins() == 11; }));
  EXPECT_EQ(door()->nextRelease(), LoginThrottle::kDoorWindow);
  at(LoginThrottle::kDoorWindow.count() - 1);
  door()->releaseDueLogins();
  EXPECT_EQ(door()->heldLogins(), 11u);
  EXPECT_EQ(refusals(), ceiling);
  EXPECT_EQ(door()->controller(), nullptr);
  // The window has moved past the first failures: the held ones are compared.
  at(LoginThrottle::kDoorWindow.count());
  door()->releaseDueLogins();
  admin->roundTrip();
  EXPECT_NE(door()->controller(), nullptr);
  EXPECT_TRUE(support::eventually([&] { return refusals() == ceiling + 10; }));
  EXPECT_EQ(door()->heldLogins(), 0u);
}

// ---- the throttle and the comparison on their own ----

TEST(LoginThrottle, TheDoorAdmitsAtMostItsCeilingOfFailuresInAnyWindow) {
  using std::chrono::milliseconds;
  LoginThrottle throttle;
  int64_t now_ms = 0;
  throttle.setClock([&] { return LoginThrottle::Clock::time_point(milliseconds(now_ms)); });
  // One failure every 10 ms, each from an address of its own.
  const size_t ceiling = LoginThrottle::kDoorFailuresPerSecond;
  uint32_t ip = 0x0100007F;
  for (size_t i = 0; i < ceiling; ++i) {
    ASSERT_TRUE(throttle.admits(ip + 0x01000000));
    throttle.failed(ip += 0x01000000);
    now_ms += 10;
  }
  const uint32_t fresh = 0x0100017F;  // 127.1.0.1: never failed
  struct Row {
    const char* name;
    int64_t at_ms;
    bool admitted;
    int64_t wait_ms;
    size_t room;
  };
  const std::vector<Row> rows = {
      {"right after the last failure", int64_t(ceiling) * 10, false, 1000 - int64_t(ceiling) * 10, 0},
      {"just before the first one leaves the window", 999, false, 1, 0},
      {"the first one has left", 1000, true, 0, 1},
      {"two have left", 1010, true, 0, 2},
      {"all have left", 1000 + int64_t(ceiling) * 10, true, 0, ceiling},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    now_ms = row.at_ms;
    EXPECT_EQ(throttle.admits(fresh), row.admitted);
    EXPECT_EQ(throttle.waitLeft(fresh), milliseconds(row.wait_ms));
    EXPECT_EQ(throttle.doorRoom(), row.room);
  }
}

TEST(LoginThrottle, EachFailureDoublesTheWaitUpToAMinute) {
  LoginThrottle throttle;
  int64_t now_ms = 0;
  throttle.setClock([&] { return LoginThrottle::Clock::time_point(std::chrono::milliseconds(now_ms)); });
  const uint32_t ip = 0x0100007F;
  const std::vector<int64_t> waits = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t wait : waits) {
    SCOPED_TRACE(wait);
    ASSERT_TRUE(throttle.admits(ip));
    throttle.failed(ip);
    now_ms += wait - 1;
    EXPECT_FALSE(throttle.admits(ip));
    EXPECT_TRUE(throttle.admits(ip + 1)) << "other addresses do not wait";
    now_ms += 1;
  }
  throttle.succeeded(ip);
  throttle.failed(ip);
  now_ms += 1000;
  EXPECT_TRUE(throttle.admits(ip));
}

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual(std::string_view("secret\0", 7), "secret"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual("sec", "secret"));
}

}  // namespace
