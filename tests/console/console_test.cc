// The trellisnode program end to end: a real index server child on loopback, a peer that
// publishes files to it, and the client driven through its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "console_process.h"

using namespace console_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// True when any line holds `part` anywhere in it, so a line with a prefix or trailing fields still
// matches; an empty list gives false.
bool contains(const Lines& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Each test gets its own index server child on address(1) and a free port, started before the body
// and stopped after it; startClient and pollUntil use the server_ip and port stored here.
class ConsoleEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the server must be listening, which its "index server" line shows, before
  // any client tries to connect. Its errors are merged into the lines read here. A failed ASSERT
  // returns from SetUp and gtest then skips the test body.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kIndex)) << kIndex;
    server_ip = address(1);
    port = support::freeServerPortPair(ipOf(server_ip));
    ASSERT_NE(port, 0);
    index = std::make_unique<ChildProcess>(
        Lines{kIndex, "--port", std::to_string(port), "--bind", server_ip, "--name", "Loop", "--desc", "Loopback index"},
        /*merge_errors=*/true);
    ASSERT_TRUE(index->started());
    ASSERT_TRUE(index->waitForLine([](const std::string& l) { return l.rfind("index server", 0) == 0; }));
  }
  // index stays null when SetUp stopped before creating it; the 10-second wait bounds the teardown
  // and its result is ignored.
  void TearDown() override {
    if (index) {
      index->signal(SIGTERM);
      index->wait(std::chrono::seconds(10));
    }
  }

  std::unique_ptr<ChildProcess> startClient(const std::string& dir, const std::string& bind, bool with_link) {
    Lines argv = {kClient, "--dir", dir, "--bind", bind, "--web-port", "0"};
    if (with_link) argv.push_back("tnd4://|server|" + server_ip + "|" + std::to_string(port) + "|");
    auto client = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(client->started());
    return client;
  }

  // Sends `command` until the transcript satisfies `done` (results arrive on their own time).
  static Lines pollUntil(ChildProcess& client, const std::string& command, const std::function<bool(const Lines&)>& done) {
    Lines lines;
    // Up to 100 tries 50 ms apart, about five seconds; the last transcript is returned even when
    // `done` never held, so the caller's ASSERT prints what was last seen.
    for (int i = 0; i < 100; ++i) {
      lines = client.transcript(command);
      if (done(lines)) break;
      usleep(50000);
    }
    return lines;
  }

  std::string server_ip;
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> index;
};

TEST_F(ConsoleEndToEnd, ConnectsSearchesAndKeepsItsStateAcrossARestart) {
  // The publisher logs in from address(2) and offers two files whose names both contain "trellis",
  // so one search finds both.
  Publisher publisher(ipOf(server_ip), port, ipOf(address(2)));
  ASSERT_TRUE(publisher.login("publisher"));
  ASSERT_TRUE(publisher.publish({{"trellis demo song.mp3", 5000, "Audio", 0x10},
                                 {"trellis notes.txt", 300, "Doc", 0x30}}));

  ScratchDir dir;
  auto client = startClient(dir.str(), address(3), true);
  // The lines before the connected line are collected in `seen`, which is how the two progress
  // messages below are found.
  client->send("c");
  Lines seen;
  ASSERT_TRUE(client->waitForLine([](const std::string& l) { return l.rfind("Trellisnode Connected To: ", 0) == 0; },
                                  &seen));
  EXPECT_TRUE(contains(seen, "Connecting to " + server_ip + " ...."));
  EXPECT_TRUE(contains(seen, "Placed on connection Queue."));

  // Connecting runs on the client's event loop: its answers come when they come.
  client->send("c");
  EXPECT_TRUE(client->waitForLine("Already Connected."));
  client->send("c 1");
  EXPECT_TRUE(client->waitForLine("Already connected to that server."));

  // The status reply is exactly three lines; the \d+ patterns accept any ID and any counts.
  Lines status = client->transcript("g");
  ASSERT_EQ(status.size(), 3u);
  EXPECT_TRUE(std::regex_match(status[0], std::regex(R"(ClientID: \d+ \(open\))"))) << status[0];
  EXPECT_EQ(status[1], "Connected to: Loopback index");
  EXPECT_TRUE(std::regex_match(status[2], std::regex(R"(   Users: \d+    Files: \d+)"))) << status[2];

  client->send("s trellis");
  // Search results arrive on their own time, so "vr" is asked again until it shows one line
  // followed by the two numbered results (1) and (2).
  Lines results = pollUntil(*client, "vr", [](const Lines& l) { return l.size() == 3; });
  ASSERT_EQ(results.size(), 3u) << ::testing::PrintToString(results);
  EXPECT_TRUE(contains(results, "trellis demo song.mp3\t"));
  EXPECT_TRUE(contains(results, "trellis notes.txt\t"));
  EXPECT_EQ(results[1].rfind("(1) ", 0), 0u);
  EXPECT_EQ(results[2].rfind("(2) ", 0), 0u);

  // "-Audio" keeps only the file of type Audio: one result line with name, size and type separated
  // by tabs.
  client->send("s trellis -Audio");
  results = pollUntil(*client, "vr", [](const Lines& l) { return l.size() == 2; });
  ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
  EXPECT_TRUE(contains(results, "trellis demo song.mp3\t5000\tAudio\t"));

  // The server in use is the only one listed.
  client->send("xs");
  EXPECT_TRUE(client->waitForLine("No more servers to extend to."));

  // vo always answers 15 lines here; the eighth is the door port.
  Lines options = client->transcript("vo");
  ASSERT_EQ(options.size(), 15u);
  std::string name = options[0];
  EXPECT_EQ(options[7], "Door Port:\t\t4662");
  EXPECT_EQ(client->transcript("space").size(), 3u);

  // "name" answers "ok.", then "q" and "y" confirm the quit; the exit must be 0 and leave all five
  // data files behind.
  EXPECT_EQ(client->transcript(std::string("name e2e-user")), Lines{"ok."});
  client->send("q");
  client->send("y");
  EXPECT_EQ(client->wait(std::chrono::seconds(20)), std::optional<int>(0));
  for (const char* file : {"pref.met", "known.met", "server.met", "friend.met", "share.dat"})
    EXPECT_TRUE(fs::exists(dir.file(file))) << file;
  Bytes pref = support::readFile(dir.file("pref.met"));
  // The file must be longer than 22 bytes so the slice compared at the end is in range.
  ASSERT_GT(pref.size(), 22u);

  // A restart keeps the preferences, the server list and the identity.
  auto again = startClient(dir.str(), address(3), false);
  // This run has no link, so the server listed by vm can only come from what the first run saved.
  EXPECT_EQ(again->transcript("vo")[0], "Name:\t\t\te2e-user");
  Lines servers = again->transcript("vm");
  ASSERT_FALSE(servers.empty());
  EXPECT_EQ(servers.back(), "\t" + server_ip + " : " + std::to_string(port));
  // A SIGTERM stop also exits with 0 and leaves pref.met to be read again.
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(std::chrono::seconds(20)), std::optional<int>(0));
  Bytes pref_after = support::readFile(dir.file("pref.met"));
  ASSERT_GT(pref_after.size(), 22u);
  // The user hash (after the client ID and the port) is the same.
  EXPECT_EQ(Bytes(pref.begin() + 6, pref.begin() + 22), Bytes(pref_after.begin() + 6, pref_after.begin() + 22));
}

TEST(ConsoleProgram, FirstRunWritesTheDataFilesAndEndOfInputKeepsItRunning) {
  ScratchDir dir;
  ChildProcess client({kClient, "--dir", dir.str(), "--bind", address(4), "--web-port", "0"});
  ASSERT_TRUE(client.started());
  EXPECT_EQ(client.transcript("vs"), Lines{"(1) " + dir.file("incoming")});
  // Closing standard input is end of input for the client; the 500 ms wait must time out with the
  // client still running.
  client.closeInput();
  // End of input is not a request to stop.
  EXPECT_EQ(client.wait(std::chrono::milliseconds(500)), std::nullopt);
  // SIGINT is an orderly stop: status 0, and the data files and both directories exist afterwards.
  client.signal(SIGINT);
  EXPECT_EQ(client.wait(std::chrono::seconds(20)), std::optional<int>(0));
  for (const char* file : {"pref.met", "known.met", "server.met", "friend.met", "share.dat"})
    EXPECT_TRUE(fs::exists(dir.file(file))) << file;
  EXPECT_TRUE(fs::is_directory(dir.file("incoming")));
  EXPECT_TRUE(fs::is_directory(dir.file("temp")));
}

// Each command is sent once, then SIGKILL ends the client with no orderly stop, so a second run
// can show a change only if it was already on disk when the command answered.
TEST(ConsoleProgram, SettingsAndListsChangedByCommandsSurviveAKill) {
  ScratchDir dir;
  fs::create_directories(dir.file("shared"));
  const std::string server = address(9);
  // Each command, and the line of `vo` or `vm` (or `vs`) that shows what it changed.
  struct Row {
    const char* name;
    std::string command;
    const char* view;
    std::string shown;
  };
  // "pass" and "dumax" appear in two rows each because each row checks a single shown line; the
  // command is simply sent again.
  const std::vector<Row> rows = {
      {"a listed server", "n " + server + " 4700", "vm", "\t" + server + " : 4700"},
      {"the admin name", "pass alice s3cret", "vo", "AdminName:\t\talice"},
      {"the admin password", "pass alice s3cret", "vo", "AdminPass:\t\ts3cret"},
      {"the download limit", "dumax 120 30", "vo", "Max Download Speed:\t120.00"},
      {"the upload limit", "dumax 120 30", "vo", "Max Upload Speed:\t30.00"},
      {"the name", "name kept-after-a-kill", "vo", "Name:\t\t\tkept-after-a-kill"},
      {"the connection limit", "mcon 77", "vo", "MaxConnections:\t\t77"},
      {"a shared directory", "a " + dir.file("shared"), "vs", "(2) " + dir.file("shared")},
  };
  {
    ChildProcess client({kClient, "--dir", dir.str(), "--bind", address(7), "--web-port", "0"});
    ASSERT_TRUE(client.started());
    // One line from "vs" shows the client has loaded before any command is sent.
    ASSERT_EQ(client.transcript("vs").size(), 1u);  // loaded
    for (const Row& row : rows) client.transcript(row.command);
    client.signal(SIGKILL);
    // Death by a signal is reported as 128 plus the signal number.
    EXPECT_EQ(client.wait(std::chrono::seconds(20)), std::optional<int>(128 + SIGKILL));
  }
  ChildProcess again({kClient, "--dir", dir.str(), "--bind", address(7), "--web-port", "0"});
  ASSERT_TRUE(again.started());
  // Each row passes when its exact line appears anywhere in the view's output.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Lines shown = again.transcript(row.view);
    EXPECT_TRUE(std::find(shown.begin(), shown.end(), row.shown) != shown.end()) << ::testing::PrintToString(shown);
  }
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(std::chrono::seconds(20)), std::optional<int>(0));
}

// The second client, on another address but the same directory, prints its notice and exits with
// 1, while the first keeps answering.
TEST(ConsoleProgram, ASecondClientOnTheSameDirectorySaysSoAndExitsWithOne) {
  ScratchDir dir;
  ChildProcess first({kClient, "--dir", dir.str(), "--bind", address(5), "--web-port", "0"});
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.transcript("vs").size(), 1u);  // loaded and holding the directory
  ChildProcess second({kClient, "--dir", dir.str(), "--bind", address(6), "--web-port", "0"}, true);
  ASSERT_TRUE(second.waitForLine("Trellisnode is already running: asked it to show itself."));
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), std::optional<int>(1));
  EXPECT_EQ(first.transcript("vs").size(), 1u) << "the first client runs on";
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(std::chrono::seconds(20)), std::optional<int>(0));
}

TEST(ConsoleProgram, AnswersHelpVersionAndBadArguments) {
  struct Row {
    const char* name;
    Lines args;
    int status;
    std::string first_line;
  };
  const std::vector<Row> rows = {
      {"help", {"--help"}, 0, "Usage: trellisnode [--dir DIR] [--bind ADDR] [--connect] [--no-browser] [--open] [--web-port N] [LINK]"},
      {"version", {"--version"}, 0, "trellisnode 0.1.0"},
      {"help among other options", {"--dir", "/nonexistent/dir", "--bind", "127.0.0.2", "--help"}, 0,
       "Usage: trellisnode [--dir DIR] [--bind ADDR] [--connect] [--no-browser] [--open] [--web-port N] [LINK]"},
      {"version after a link", {"tnd4://|server|127.0.0.1|4661|", "--version"}, 0, "trellisnode 0.1.0"},
      {"unknown option", {"--frobnicate"}, 2, ""},
      {"bind needs an address", {"--bind", "localhost"}, 2, ""},
      {"dir needs a value", {"--dir"}, 2, ""},
      {"web port needs a value", {"--web-port"}, 2, ""},
      {"web port past 65535", {"--web-port", "65536"}, 2, ""},
      {"web port not a number", {"--web-port=80a"}, 2, ""},
      {"web port negative", {"--web-port", "-1"}, 2, ""},
      {"unknown command", {"frobnicate"}, 2, ""},
  };
  // Each row runs a fresh process: the client path followed by the row's arguments. Help and
  // version exit 0 even after other options or a link; bad arguments exit 2.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lines argv = {kClient};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ChildProcess run(argv);
    ASSERT_TRUE(run.started());
    std::optional<std::string> first = run.readLine(std::chrono::seconds(10));
    EXPECT_EQ(run.wait(std::chrono::seconds(10)), std::optional<int>(row.status));
    // Rows with status 2 leave first_line empty, so their output is not compared.
    if (!row.first_line.empty()) {
      EXPECT_EQ(first.value_or(""), row.first_line);
    }
  }
}

}  // namespace

namespace {

// Texts from a server reach the terminal escaped: its message and its name carry terminal
// controls, and the console shows them as text, never as the raw bytes.
TEST(ConsoleProgram, TextsFromTheNetworkReachTheTerminalEscaped) {
  // The server's name carries an escape sequence ending in a BEL byte, and its message carries
  // escape sequences and a carriage return; the client connects at start through --connect and the
  // link.
  ScratchDir dir;
  const std::string server_ip = address(7);
  const uint16_t port = support::freeServerPortPair(ipOf(server_ip));
  ASSERT_NE(port, 0);
  ChildProcess index({kIndex, "--port", std::to_string(port), "--bind", server_ip, "--name", "Evil\x1b]0;owned\x07",
                      "--message", "\x1b[2J\x1b[Hhello\rthere"},
                     true);
  ASSERT_TRUE(index.started());
  ASSERT_TRUE(index.waitForLine([](const std::string& l) { return l.rfind("index server", 0) == 0; }));
  ChildProcess client({kClient, "--dir", dir.str(), "--bind", address(8), "--web-port", "0", "--connect",
                       "tnd4://|server|" + server_ip + "|" + std::to_string(port) + "|"});
  ASSERT_TRUE(client.started());
  Lines seen;
  // Each control byte must come out as text: ESC as \x1b, CR as \x0d, BEL as \x07.
  EXPECT_TRUE(client.waitForLine("\\x1b[2J\\x1b[Hhello\\x0dthere", &seen)) << ::testing::PrintToString(seen);
  EXPECT_TRUE(client.waitForLine(
      [](const std::string& l) { return l.find("Evil\\x1b]0;owned\\x07") != std::string::npos; }, &seen))
      << ::testing::PrintToString(seen);
  // No line seen may carry a raw ESC byte.
  for (const std::string& line : seen) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  client.signal(SIGTERM);
  EXPECT_EQ(client.wait(std::chrono::seconds(20)), std::optional<int>(0));
  index.signal(SIGTERM);
  index.wait(std::chrono::seconds(10));
}

}  // namespace
