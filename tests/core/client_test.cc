// The client core's start-up, load, save and shut-down: the data files it writes, the
// damaged files it survives, the peer door, and what a restart keeps.
#include "core/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client_fixture.h"
#include "settings/preferences.h"
#include "server/server_link.h"
#include "server/server_list.h"
#include "support/wait.h"

using namespace client_test;
namespace fs = std::filesystem;

namespace {

// The content every list file ("known.met", "friend.met", "server.met") holds when it has no
// entries, as the first test's exit shows; the damaged-file test also expects a rewritten file to
// equal it.
const Bytes kEmptyList = bytes({0x0E, 0x00, 0x00, 0x00, 0x00});

// A two-byte length, low byte first, followed by the text: "abc" gives 03 00 'a' 'b' 'c'. This is
// how "share.dat" stores its single directory in these tests.
Bytes encodedString(const std::string& s) {
  return join({bytes({int(s.size() & 0xFF), int(s.size() >> 8)}), text(s)});
}

// One "known.met" record: time 1, hash 01..10, no part hashes, "Name" a.txt, "Size" 3.
Bytes knownMetWithOneRecord() {
  Bytes record = bytes({0x01, 0, 0, 0});
  for (int i = 1; i <= 16; ++i) record.push_back(uint8_t(i));
  record = join({record, bytes({0x00, 0x00, 0x02, 0, 0, 0}), bytes({0x02, 0x01, 0x00, 0x01, 0x05, 0x00}),
                 text("a.txt"), bytes({0x03, 0x01, 0x00, 0x02, 0x03, 0, 0, 0})});
  return join({bytes({0x0E, 0x01, 0, 0, 0}), record});
}

// Whether a TCP connect to ip:port succeeds right now. The socket is closed on success and on
// failure alike, so repeated calls leave no descriptors behind.
bool canConnect(uint32_t ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip;
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The inner scope ends the client before the files are read, so everything its stop wrote is on
// disk when the checks run.
TEST(ClientFiles, FirstExitInAnEmptyDirectoryWritesTheDataFiles) {
  ScratchDir dir;
  {
    RunningClient running(dir.path().string());
    ASSERT_TRUE(running.loaded());
    EXPECT_TRUE(fs::is_directory(dir.path() / "incoming"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "temp"));
    running.stop();
    EXPECT_FALSE(running.client().running());
    EXPECT_TRUE(running.sink().alerts().empty());
  }
  EXPECT_EQ(readFile(dir.path() / "known.met"), kEmptyList);
  EXPECT_EQ(readFile(dir.path() / "friend.met"), kEmptyList);
  EXPECT_EQ(readFile(dir.path() / "server.met"), kEmptyList);
  EXPECT_EQ(readFile(dir.path() / "share.dat"), encodedString((dir.path() / "incoming").string()));
  EXPECT_GT(readFile(dir.path() / "pref.met").size(), 22u);
  EXPECT_EQ(readFile(dir.path() / "irc.dat").size(), 2u);  // the chat's two options
  // Nothing else is left behind: no temporary files of the saves (the lock file stays,
  // unlocked).
  size_t entries = size_t(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  // Nine entries: the six data files above, ".lock", "incoming" and "temp". A save that left a
  // temporary file behind would raise the count.
  EXPECT_EQ(entries, 9u);
  EXPECT_TRUE(fs::exists(dir.path() / ".lock"));
}

// The first client keeps the directory's lock for the whole test.
TEST(ClientFiles, OneClientPerDirectoryAndTheNextStartsWhenItStops) {
  ScratchDir dir;
  RunningClient first(dir.path().string());
  ASSERT_TRUE(first.loaded());
  {
    // With load false, the refused client does not reach postLoad or the wait for the load; its
    // only trace is the alert.
    RunningClient second(dir.path().string(), false);
    EXPECT_FALSE(second.started());
    EXPECT_EQ(second.sink().alerts(),
              std::vector<std::string>{"Trellisnode is already running in " + dir.path().string() + "."});
  }
  EXPECT_TRUE(first.client().running()) << "the refused start left the running client alone";
  first.stop();
  // The third start succeeds only because first.stop() gave the lock up.
  RunningClient third(dir.path().string());
  EXPECT_TRUE(third.started());
}

// Two alerts, because both the explicit save() and the save inside stop() try "server.met" and
// both fail on the directory in its place.
TEST(ClientFiles, AFileThatCannotBeSavedIsAlertedEveryTime) {
  ScratchDir dir;
  RunningClient running(dir.path().string());
  ASSERT_TRUE(running.loaded());
  // A directory with an entry stands where "server.met" goes: the rename over it fails.
  fs::create_directories(dir.path() / "server.met" / "in-the-way");
  const std::string alert = "Error saving: " + (dir.path() / "server.met").string();
  running.client().save();
  EXPECT_EQ(running.sink().alerts(), std::vector<std::string>{alert});
  running.stop();
  EXPECT_EQ(running.sink().alerts(), (std::vector<std::string>{alert, alert}));
}

// Each row gets a fresh directory with sound files and then overwrites one of them with damaged
// bytes, so exactly one "Error loading" alert is expected per row.
TEST(ClientFiles, DamagedListsAreAlertedEmptiedAndWrittenAnew) {
  struct Row {
    const char* name;
    const char* file;
    Bytes content;
  };
  const Bytes known = knownMetWithOneRecord();
  const std::vector<Row> rows = {
      {"friend list cut short", "friend.met", bytes({0x0E, 0x05, 0x00, 0x00, 0x00, 0x01})},
      {"friend list without marker", "friend.met", bytes({0x0F, 0x00, 0x00, 0x00, 0x00})},
      {"known files cut short", "known.met", Bytes(known.begin(), known.end() - 2)},
      {"server list cut short", "server.met", bytes({0x0E, 0x01, 0x00, 0x00, 0x00, 0x7F, 0x00})},
  };
  // Rows must stay independent, so the whole setup is repeated for each one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    // A directory the hasher can list: one it cannot would leave the shared list.
    const std::string shared = (dir.path() / "shared").string();
    fs::create_directory(shared);
    writeFile(dir.path() / "friend.met", kEmptyList);
    writeFile(dir.path() / "known.met", known);
    writeFile(dir.path() / "share.dat", encodedString(shared));
    writeFile(dir.path() / row.file, row.content);
    std::string path = (dir.path() / row.file).string();
    {
      RunningClient running(dir.path().string());
      ASSERT_TRUE(running.loaded());
      EXPECT_EQ(running.sink().alerts(), std::vector<std::string>{"Error loading: " + path});
      // The other lists still load.
      EXPECT_EQ(running.client().shareList().entries(),
                (std::vector<std::string>{shared, (dir.path() / "incoming").string()}));
      // When "known.met" is the damaged file it loads empty, so the one-record count is checked
      // only for the other rows.
      if (std::string(row.file) != "known.met") {
        KnownFileList& known = running.client().knownFiles();
        u9_lock_guard hold(known.lock());
        EXPECT_EQ(known.count(), 1u);
      }
    }
    // Written anew at the exit, without what was damaged.
    EXPECT_EQ(readFile(path), kEmptyList);
  }
}

// With load false the lists are never read, so the stop must not overwrite them with empty ones.
// "pref.met" and "server.met" are still written, and "server.met" ends up as the empty list.
TEST(ClientFiles, AStopBeforeTheLoadLeavesTheListFilesAlone) {
  ScratchDir dir;
  writeFile(dir.path() / "known.met", knownMetWithOneRecord());
  writeFile(dir.path() / "share.dat", encodedString("/shared"));
  writeFile(dir.path() / "friend.met", kEmptyList);
  {
    RunningClient running(dir.path().string(), /*load=*/false);
    ASSERT_TRUE(running.started());
  }
  EXPECT_EQ(readFile(dir.path() / "known.met"), knownMetWithOneRecord());
  EXPECT_EQ(readFile(dir.path() / "share.dat"), encodedString("/shared"));
  EXPECT_TRUE(fs::exists(dir.path() / "pref.met"));
  EXPECT_EQ(readFile(dir.path() / "server.met"), kEmptyList);
}

TEST(ClientDoor, ListensOnThePeerPortOnlyWithoutAProxy) {
  // Both cases share a port choice of their own and a fresh directory. With a proxy, doorPort() is
  // 0 and nothing accepts connections on the chosen port.
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "with a proxy" : "without a proxy");
    ScratchDir dir;
    uint32_t ip = ownLoopbackAddress();
    uint16_t port = support::freeTcpPort(ip);
    writePrefs(dir.path().string(), port, "door", [&](Preferences& prefs) {
      if (proxy) prefs.setProxy(ProxySettings{PROXY_SOCKS5, "127.0.0.1", 1, "", ""});
    });
    RunningClient running(dir.path().string());
    ASSERT_TRUE(running.loaded());
    EXPECT_EQ(running.client().doorPort(), proxy ? 0 : port);
    EXPECT_EQ(canConnect(running.bindIp(), port), !proxy);
    if (proxy) {
      // Later clients of this process start without one.
      running.client().prefs().setProxy(ProxySettings{});
    }
  }
}

TEST(ClientRestart, KeepsSettingsServersAndIdentity) {
  ScratchDir dir;
  MD4Hash identity;
  uint16_t port = support::freeTcpPort(ownLoopbackAddress());
  writePrefs(dir.path().string(), port, "before");
  const std::string films = (dir.path() / "films").string();
  fs::create_directory(films);
  {
    // The commands change the name, add a server, set the connection limit to 7 and add a shared
    // directory. Leaving the scope stops the client and saves all of it for the next start.
    RunningClient running(dir.path().string());
    ASSERT_TRUE(running.loaded());
    identity = running.client().prefs().userHash();
    EXPECT_FALSE(identity.isZero());
    running.run(std::vector<std::string>{"name keeper", "n 127.0.0.4 5000", "mcon 7", "a " + films});
  }
  RunningClient again(dir.path().string());
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(again.client().prefs().userHash(), identity);
  EXPECT_EQ(again.client().prefs().userName(), "keeper");
  EXPECT_EQ(again.client().prefs().maxConnections, 7u);
  // Only the last line of "vm" is compared; that line is the address row of the one server that
  // was added.
  EXPECT_EQ(again.run("vm").back(), "\t127.0.0.4 : 5000");
  // "incoming" is listed first and the directory added by "a" second.
  EXPECT_EQ(again.run("vs"), (std::vector<std::string>{"(1) " + (dir.path() / "incoming").string(), "(2) " + films}));
}

// Servers learnt from a server's list are in "server.met" within the save period, without
// a clean exit: a client killed then still knows them at its next start.
TEST(ClientRestart, ServersLearntAreSavedWithoutAStop) {
  ScratchDir dir;
  writePrefs(dir.path().string(), support::freeTcpPort(ownLoopbackAddress()), "learner");
  // A short save period, set before start() by the plug-in, so the periodic save comes round
  // quickly while the client is still running.
  RunningClient running(dir.path().string(), true, [](Client& client) { client.setServerSavePeriod(50); });
  ASSERT_TRUE(running.loaded());
  ServerList& list = running.client().serverLink().serverList();
  const std::string path = (dir.path() / "server.met").string();
  // Reads the file into a fresh ServerList on every poll. This way each check sees what the latest
  // periodic save wrote, never the live list.
  auto onDisk = [&](uint32_t ip, uint16_t port) {
    ServerList saved;
    return saved.loadFile(path) && saved.contains(ip, port);
  };
  const uint32_t first = support::ipv4("127.0.0.41"), second = support::ipv4("127.0.0.42");
  // Both servers are new to the list, so addFromServer counts 2.
  EXPECT_EQ(list.addFromServer({{first, 4661}, {second, 4662}}), 2u);
  EXPECT_TRUE(support::eventually([&] { return onDisk(first, 4661) && onDisk(second, 4662); }));
  // A server that goes is gone from the file too.
  list.remove(first, 4661);
  EXPECT_TRUE(support::eventually([&] { return !onDisk(first, 4661) && onDisk(second, 4662); }));
}

}  // namespace
