// Console transcripts: command lines in, the exact messages out, against a client started
// in a scratch directory on a loopback address of its own.
#include "core/command_interpreter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "client_fixture.h"
#include "formats/meta_tag.h"
#include "records/file_record.h"
#include "settings/string_table.h"

using namespace client_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// Many commands answer an unknown or malformed line with this text, end of line included, so tests
// compare against it whole.
const std::string kUnrecognized = "Unrecognized command. type ? for help\n";

// Each test gets a fresh client in its own scratch directory, so no state such as servers, shared
// directories or a search carries from one test to the next.
class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t ip = ownLoopbackAddress();
    // The preferences are written before the client is built on the directory, so it starts with
    // the name "tester" and a free peer port on its own loopback address; the options view test
    // expects exactly these.
    writePrefs(dir.path().string(), support::freeTcpPort(ip), "tester");
    client = std::make_unique<RunningClient>(dir.path().string());
    ASSERT_TRUE(client->started());
    ASSERT_TRUE(client->loaded());
  }

  Lines run(const Lines& lines) { return client->run(lines); }
  // Each call returns the lines the commands printed, in order; a command may print nothing, so an
  // empty result is a real answer.
  Lines run(const std::string& line) { return client->run(line); }
  // The default incoming directory lies under the client's home, and it is shared from the start,
  // as the directory tests expect.
  std::string incoming() { return (dir.path() / "incoming").string(); }
  // The line of `vo` that starts with `key`.
  std::string option(const std::string& key) {
    // `rfind(key, 0) == 0` is a prefix test. The first match wins, and the empty string stands for
    // no such line, so a check against a missing key fails with a readable difference.
    for (const std::string& line : run("vo"))
      if (line.rfind(key, 0) == 0) return line;
    return "";
  }

  ScratchDir dir;
  std::unique_ptr<RunningClient> client;
};

TEST_F(Transcript, HelpIsTheSixtyLinesInOrder) {
  const Lines expected = {
      "Commands: (optional arguments)", "add new server: n servername", "\tExample: n 192.0.2.34",
      "b # : remove server", "\tExample: b 2", "connect: c (#) [# is the number displayed in the server view]",
      "\tExample: c", "\tExample: c 2", "search: s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])",
      "\tExample: s fat day -Audio", "view results: vr", "extend search: xs",
      "space: show space available and the amount of space needed by downloads", "download: d # ",
      "\tExample: d 5", "view downloads: vd",
      "change download: m # [option] [# is the number displayed in the download view]",
      "\toptions: c -cancel the download", "\toptions: p -pause the download", "\toptions: r -resume the download",
      "\toptions: l -change download priority to low", "\toptions: n -change download priority to normal",
      "\toptions: h -change download priority to high", "\toptions: v -view the details of the download",
      "g\t\t: get server stats", "name [desired name]\t: change your user name",
      "temp [dirname]\t: sets the temp directory.", "in [dirname]\t: sets the incoming directory.",
      "lang [string table name]\t: changes the string table used.",
      "dumax # #\t: sets the maximum download and upload bandwidth.(in KB/sec)",
      "line #\t: Sets the maximum possible download speed of your line.(in KB/sec)",
      "auto (-)\t: sets auto connect on or off(-).", "save (-)\t: sets 'save corrupted complete downloads' on or off(-).",
      "asr (-)\t: sets 'automatically remove dead servers' on or off(-).",
      "mcon #\t: sets max. number of connections from peers allowed to your machine.",
      "dllink\t: starts a download from an tnd4-link - usage:", "dllink tnd4://|file|<filename>|<size in bytes>|<hash>|",
      "pass (name password)\t: sets the name and password to allow a remote controller",
      "\t\t\t of this client. If name ans password are left blank then the username",
      "\t\t\t and password are cleared. While either is empty no controller can log in.",
      "\tExample: pass bob bobpass",
      "verbose (-)\t: sets debugging messages on or off(-).",
      "port #\t: sets the port that you listen for other clients on. Takes effect upon restart.",
      "aport #\t: sets the port that you listen for controllers on. Takes effect upon restart.",
      "vo\tview options", "vu\tView Uploads", "vq\tView Upload Queue", "vm\tview servers", "vf\tview shared files",
      "vs\tview shared directories", "vp\tview connections to other clients", "a dirname\t:add shared directory.",
      "\tExample: a usr/movies", "a+ dirname\t:add shared directory include subdirectories",
      "\tExample: a+ c:\\program files", "unshared directory: u # ", "\tExample: u 7", "disconnect: x", "quit: q",
      "\nTrellisnode on the web: https://trellisnode.org/"};
  // The count is checked on the literal itself, so a line dropped or doubled in the list fails
  // here before the comparison with the client's output.
  ASSERT_EQ(expected.size(), 60u);
  EXPECT_EQ(run("?"), expected);
}

TEST_F(Transcript, UnmatchedLinesAreUnrecognized) {
  // Case matters ("VD", "Vo"), an empty or separator-only line has no command word, and "a+b"
  // shows that a command word must be followed by a separator.
  for (const char* line : {"", "  ,\t\"", "VD", "Vo", "foo", "vx", "a+b"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(run(line), Lines{kUnrecognized});
  }
  // Separators around the command word still match it.
  EXPECT_EQ(run(" ,vc"), Lines{});
  // A known command may print nothing at all; only unmatched words get the unrecognized text.
  EXPECT_EQ(run("t"), Lines{});
}

TEST_F(Transcript, OptionsViewShowsEverySetting) {
  // These are the defaults of a fresh client; only the name and the door port come from the
  // written preferences.
  EXPECT_EQ(run("vo"), (Lines{"Name:\t\t\ttester", "AdminName:\t\t", "AdminPass:\t\t", "AdminPort:\t\t4663",
                              "Max Download Speed:\t0.00", "Max Upload Speed:\t0.00", "Line Speed Down:\t0.00",
                              "Door Port:\t\t" + std::to_string(client->client().prefs().port()),
                              "AutoConnect:\t\t0", "Verbose:\t\t0", "SaveCorrupted:\t\t1",
                              "AutoServerRemove:\t1", "MaxConnections:\t\t45", "BannerLibrary:\t\t",
                              "WebHosts:\t\t"}));
}

TEST_F(Transcript, SettingCommandsAnswerAndChangeTheOptions) {
  struct Row {
    const char* name;
    Lines in;
    Lines out;
    std::string key;       // the vo line to check afterwards ("" for none)
    std::string expected;  // that line
  };
  // Seventy characters, where the expected name keeps only the first 64.
  const std::string longName(70, 'n');
  // Rows run in this order on one client and each keeps what the rows before it set; "dumax 3x"
  // sends nothing and checks what "dumax 10 2" left. After "dumax 40 7" the download shows 28.00,
  // and after "dumax 10 2" it shows 6.00, not 10.00.
  const std::vector<Row> rows = {
      {"name missing", {"name"}, {"Invalid arguments."}, "Name:", "Name:\t\t\ttester"},
      {"name cut to 64", {"name " + longName}, {"ok."}, "Name:", "Name:\t\t\t" + std::string(64, 'n')},
      {"name first word", {"name al bo"}, {"ok."}, "Name:", "Name:\t\t\tal"},
      {"dumax missing", {"dumax", "dumax 10"}, {"Invalid arguments.", "Invalid arguments."}, "", ""},
      {"dumax small upload caps download", {"dumax 40 7"}, {"Done."}, "Max Download", "Max Download Speed:\t28.00"},
      {"dumax upload set", {"dumax 10 2"}, {"Done."}, "Max Upload", "Max Upload Speed:\t2.00"},
      {"dumax 3x", {}, {}, "Max Download", "Max Download Speed:\t6.00"},
      {"dumax free", {"dumax 0 0"}, {"Done."}, "Max Download", "Max Download Speed:\t0.00"},
      {"port missing or 0", {"port", "port 0", "port x"}, {"Invalid arguments.", "Invalid arguments.", "Invalid arguments."}, "", ""},
      {"port", {"port 5123"}, {"Port will change when you restart."}, "Door Port", "Door Port:\t\t5123"},
      {"aport", {"aport 0", "aport 6001"}, {"Invalid arguments.", "Port will change when you restart."}, "AdminPort", "AdminPort:\t\t6001"},
      {"pass", {"pass bob bobpass"}, {}, "AdminPass", "AdminPass:\t\tbobpass"},
      {"pass half clears", {"pass bob"}, {}, "AdminName", "AdminName:\t\t"},
      {"line missing", {"line"}, {"Invalid arguments."}, "", ""},
      {"line", {"line 300"}, {"Done."}, "Line Speed", "Line Speed Down:\t300.00"},
      {"auto on", {"auto"}, {}, "AutoConnect", "AutoConnect:\t\t1"},
      {"auto off", {"auto -"}, {}, "AutoConnect", "AutoConnect:\t\t0"},
      {"auto any word", {"auto yes"}, {}, "AutoConnect", "AutoConnect:\t\t1"},
      {"verbose", {"verbose"}, {}, "Verbose", "Verbose:\t\t1"},
      {"verbose off", {"verbose -x"}, {}, "Verbose", "Verbose:\t\t0"},
      {"save off", {"save -"}, {}, "SaveCorrupted", "SaveCorrupted:\t\t0"},
      {"asr off", {"asr -"}, {}, "AutoServerRemove", "AutoServerRemove:\t0"},
      {"mcon refuses", {"mcon 12x", "mcon", "mcon -3"}, {}, "MaxConnections", "MaxConnections:\t\t45"},
      {"mcon", {"mcon 12"}, {"Done."}, "MaxConnections", "MaxConnections:\t\t12"},
      {"banner missing", {"banner"}, {"Usage: banner /path/of/the/library.so, or banner - for the install's library."},
       "BannerLibrary", "BannerLibrary:\t\t"},
      {"banner relative", {"banner lib/banner.so"}, {"The banner library must be an absolute path: lib/banner.so"},
       "BannerLibrary", "BannerLibrary:\t\t"},
      {"banner", {"banner /opt/my banner/banner.so"},
       {"Banner library is now: /opt/my banner/banner.so (loaded at the next start)."}, "BannerLibrary",
       "BannerLibrary:\t\t/opt/my banner/banner.so"},
      {"banner back to the install's", {"banner -"}, {"Banner library: the install's (loaded at the next start)."},
       "BannerLibrary", "BannerLibrary:\t\t"},
      {"webhosts missing", {"webhosts"},
       {"Usage: webhosts NAME..., the names of this machine the page answers to, or webhosts - for none."}, "WebHosts",
       "WebHosts:\t\t"},
      {"webhosts refuses what is not a host", {"webhosts nas evil/x", "webhosts -x"}, {"Not a host name: evil/x", "Not a host name: -x"},
       "WebHosts", "WebHosts:\t\t"},
      {"webhosts", {"webhosts nas.home.arpa 127.0.0.7"},
       {"Web page host names are now: nas.home.arpa 127.0.0.7 (from the next start)."}, "WebHosts",
       "WebHosts:\t\tnas.home.arpa 127.0.0.7"},
      {"webhosts none", {"webhosts -"}, {"Web page host names are now: none (from the next start)."}, "WebHosts", "WebHosts:\t\t"},
  };
  // A row with an empty key checks only the answer; SCOPED_TRACE names the row in any failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.in), row.out);
    if (!row.key.empty()) {
      EXPECT_EQ(option(row.key), row.expected);
    }
  }
}

TEST_F(Transcript, DirectoryCommandsTakeTheRestOfTheLine) {
  // The hasher walks the shared directories on its own time, says so and drops the ones it
  // cannot read: the directories exist, and its two lines are not a command's output.
  auto out = [&](const Lines& lines) {
    Lines kept;
    // The hasher's two progress lines may come between any two commands, so they are filtered out
    // rather than expected at fixed places.
    for (const std::string& line : run(lines))
      if (line != "Loading shared files..." && line != "Done loading shared files.") kept.push_back(line);
    return kept;
  };
  auto out1 = [&](const std::string& line) { return out(Lines{line}); };
  const std::string band = (dir.path() / "music" / "Some Band").string();
  const std::string other_band = (dir.path() / "Music" / "Some Band").string();
  // "music" and "Music" are created as two separate directories; the view lists both, so the names
  // are compared with their case.
  fs::create_directories(band);
  fs::create_directories(other_band);
  EXPECT_EQ(out1("vs"), Lines{"(1) " + incoming()});
  // No argument: nothing at all.
  EXPECT_EQ(out(Lines{"a", "a ", "temp", "temp ", "in", "a+"}), Lines{});
  // Adding `band` a second time changes nothing: the view that follows lists it once.
  EXPECT_EQ(out(Lines{"a " + band, "a " + other_band, "a " + band}), Lines{});
  EXPECT_EQ(out1("vs"), (Lines{"(1) " + incoming(), "(2) " + band, "(3) " + other_band}));

  // A missing, zero or non-numeric number gets the message, while a number out of range (9, -1) is
  // ignored in silence.
  EXPECT_EQ(out(Lines{"u", "u 0", "u x"}), (Lines{"Invalid Directory number.\n", "Invalid Directory number.\n",
                                                 "Invalid Directory number.\n"}));
  EXPECT_EQ(out(Lines{"u 9", "u -1"}), Lines{});
  // The incoming directory cannot be unshared: it moves to the end.
  EXPECT_EQ(out1("u 1"), Lines{});
  EXPECT_EQ(out1("vs"), (Lines{"(1) " + band, "(2) " + other_band, "(3) " + incoming()}));
  EXPECT_EQ(out1("u 2"), Lines{});
  EXPECT_EQ(out1("vs"), (Lines{"(1) " + band, "(2) " + incoming()}));

  fs::create_directories(dir.path() / "tree" / "b");
  fs::create_directories(dir.path() / "tree" / ".git" / "objects");
  std::string tree = (dir.path() / "tree").string();
  // "a+" adds the tree and its subdirectory "b" but not ".git" or anything under it; the missing
  // subdirectory adds nothing and prints nothing.
  EXPECT_EQ(out(Lines{"a+ " + tree, "a+ " + tree + "/missing"}), Lines{});
  EXPECT_EQ(out1("vs"), (Lines{"(1) " + band, "(2) " + incoming(), "(3) " + tree, "(4) " + tree + "/b"}));

  std::string temp = (dir.path() / "other temp").string();
  // A directory that does not exist yet is created, as the `is_directory` check after it shows.
  EXPECT_EQ(out1("temp " + temp), Lines{"Temp directory is now: " + temp});
  EXPECT_TRUE(fs::is_directory(temp));
  std::string in = (dir.path() / "in2").string();
  EXPECT_EQ(out1("in " + in), Lines{"Incoming directory is now: " + in});
  EXPECT_TRUE(fs::is_directory(in));
  // The new incoming directory is shared and listed last, after the old one, which stays.
  EXPECT_EQ(out1("vs").back(), "(5) " + in);
}

TEST_F(Transcript, DownloadDirectoriesAmongTheClientsOwnFilesAreRefused) {
  // The hasher's own two lines may come between any two commands: they are no answer.
  auto out = [&](const std::string& line) {
    Lines kept;
    for (const std::string& shown : run(line))
      if (shown != "Loading shared files..." && shown != "Done loading shared files.") kept.push_back(shown);
    return kept;
  };
  const std::string base = dir.path().string();
  // The refusal names the canonical path, so a scratch directory reached through a symbolic link
  // still matches the expected text.
  const std::string real_base = fs::canonical(dir.path()).string();
  // A symbolic link into the client's home must be refused like the home itself.
  fs::create_directory_symlink(dir.path(), dir.path() / "link to client");
  const std::string own = "it is the client's own directory " + real_base + ", whose files the client loads";
  struct Door {
    const char* command;
    const char* what;
    std::function<std::string()> current;
  };
  Preferences& prefs = client->client().prefs();
  // Each door is the same check on a different setting; `current` reads the setting back, so a
  // refusal can be checked to have left it as it was.
  const std::vector<Door> doors = {{"in", "incoming", [&] { return prefs.incomingDir(); }},
                                   {"temp", "temporary", [&] { return prefs.tempDir(); }}};
  struct Row {
    const char* name;
    std::string dir;
    std::string reason;
  };
  // Every row resolves to the client's home or to a directory above it, whether given plainly,
  // through a link or with "..", even through a directory that does not exist.
  const std::vector<Row> rows = {
      {"the client's directory", base, own},
      {"its parent", dir.path().parent_path().string(),
       "it contains the client's own directory " + real_base + ", whose files the client loads"},
      {"through a symbolic link", (dir.path() / "link to client").string(), own},
      {"a .. path", base + "/incoming/..", own},
      {"a .. path through a folder not made yet", base + "/not yet/..", own},
  };
  for (const Door& door : doors) {
    // Taken before the rows, so the "It stays" text and the check after each refusal both use the
    // value the refusals must keep.
    const std::string before = door.current();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(door.command) + ": " + row.name);
      EXPECT_EQ(out(std::string(door.command) + " " + row.dir),
                Lines{"Can't use " + row.dir + " as the " + door.what + " directory: " + row.reason + ". It stays " +
                      before + "."});
      EXPECT_EQ(door.current(), before);
    }
    // "base/not yet/.." is refused before anything is made, so the directory named in it never
    // appears.
    EXPECT_FALSE(fs::exists(dir.path() / "not yet")) << "a refused directory is not made";
  }
  EXPECT_EQ(out("vs"), Lines{"(1) " + incoming()}) << "the shared incoming directory stays";

  // A fine directory is taken.
  const std::string fine = base + "/downloads/done";
  // A path below the home but outside the client's own directory is accepted and created.
  EXPECT_EQ(out("in " + fine), Lines{"Incoming directory is now: " + fine});
  EXPECT_EQ(prefs.incomingDir(), fine);
  EXPECT_EQ(out("temp " + base + "/downloads/parts"), Lines{"Temp directory is now: " + base + "/downloads/parts"});
  EXPECT_EQ(prefs.tempDir(), base + "/downloads/parts");
}

TEST_F(Transcript, ServerListCommands) {
  EXPECT_EQ(run("vm"), Lines{"None."});
  // Addresses out of range or with trailing text are refused, never wrapped or guessed;
  // none of these is looked up as a name.
  const Lines refused = {"n", "n 127.0.0.1 0", "n 127.0.0", "n 0.0.0.0 4661", "n 383.256.256.257",
                         "n 383.0.0.2 5000", "n 127.0.0.1x", "n 1.2.3.4.5", "n 127.0.0.1 70000", "n 127.0.0.-1"};
  // Each refused line gets its own answer, with no end of line, unlike the "added" answer.
  EXPECT_EQ(run(refused), Lines(refused.size(), "Invalid arguments"));
  EXPECT_EQ(run("n 127.0.0.1"), Lines{"127.0.0.1 added\n"});
  EXPECT_EQ(run("n localhost 5000"), Lines{"localhost added\n"});  // a name resolves: 127.0.0.1
  Lines view = run("vm");
  // Five lines: one header line, then a numbered line and an address line for each server.
  ASSERT_EQ(view.size(), 5u);
  // With no port given the entry uses 4661.
  EXPECT_EQ(view[2], "\t127.0.0.1 : 4661");
  EXPECT_EQ(view[4], "\t127.0.0.1 : 5000");
  EXPECT_EQ(view[1].rfind("(1) ", 0), 0u);
  EXPECT_EQ(view[3].rfind("(2) ", 0), 0u);

  // With two servers, 0 and 3 are both out of range, and a "c" with a number out of range gets the
  // same answer.
  EXPECT_EQ(run(Lines{"b", "b 0", "b 3", "c 0"}), Lines(4, "Invalid server number\n"));
  EXPECT_EQ(run("c 7"), Lines{});
  EXPECT_EQ(run("b 1"), Lines{"Server Removed.\n"});
  // Removing server 1 leaves the one on port 5000 last in the view.
  EXPECT_EQ(run("vm").back(), "\t127.0.0.1 : 5000");
}

TEST_F(Transcript, EmptyListsPrintWhatAnEmptyListPrints) {
  EXPECT_EQ(run("vr"), Lines{"None."});
  EXPECT_EQ(run("vf"), Lines{"None."});
  EXPECT_EQ(run("vp"), Lines{"0 Connections."});
  // Both totals show 0.00 with 5.00 in brackets on a fresh client.
  EXPECT_EQ(run("vd"), (Lines{"File Name\tStatus\tSize\tTransfered\tSpeed\tAvailable\tPriority", "Total: 0.00 (5.00)"}));
  EXPECT_EQ(run("vu"), (Lines{"File Name\t\tWho\t\tSpeed", "Total: 0.00 (5.00)"}));
  EXPECT_EQ(run("vq"), (Lines{"Assigned Slots: ", "\nWaiting: "}));
  // A client never logged in has ID 0 and says it is firewalled.
  EXPECT_EQ(run("g"), (Lines{"ClientID: 0 (firewalled)", "Not connected to a server."}));
  EXPECT_EQ(run(Lines{"m", "m 1", "m 1 c", "m 1 v"}), Lines{});
  EXPECT_EQ(run("m 0 c"), Lines{"Invalid Download number.\n"});
  EXPECT_EQ(run(Lines{"d", "d 0", "d 1"}), Lines(3, "Invalid Result number\n"));
  EXPECT_EQ(run(Lines{"p", "p 1"}), Lines(2, "No Collection selected.\n"));
  EXPECT_EQ(run("xs"), Lines{"No search to extend."});

  Lines space = run("space");
  ASSERT_EQ(space.size(), 3u);
  // Free space depends on the machine, so the number is matched by shape: digits, a point and two
  // decimals.
  const std::regex mb(R"(Space free on temp partion:     \d+\.\d\dMB)");
  EXPECT_TRUE(std::regex_match(space[0], mb)) << space[0];
  EXPECT_TRUE(std::regex_match(space[1], std::regex(R"(Space free on incoming partion: \d+\.\d\dMB)"))) << space[1];
  EXPECT_EQ(space[2], "Space needed by downloads:      0.00MB");
}

// Sizes are unsigned 32-bit: from 2 GiB up to 4 GiB - 1 they print as themselves, never
// as negative numbers.
TEST_F(Transcript, SharedFilesOfTwoToFourGibShowTheirSizes) {
  struct Row {
    const char* name;
    uint32_t size;
    const char* text;
  };
  // Worked values: 0x80000000 is 2147483648, 0xC0000000 is 3221225472 and 0xFFFFFFFF is
  // 4294967295, each printed unsigned.
  const Row rows[] = {
      {"big2g.iso", 0x80000000u, "2147483648"},
      {"big3g.iso", 0xC0000000u, "3221225472"},
      {"big4g.iso", 0xFFFFFFFFu, "4294967295"},
  };
  FileRecordList& shared = client->client().sharedFiles();
  {
    // The list is cleared and filled under its own lock, so the three rows are its whole content
    // when "vf" runs.
    u9_lock_guard hold(shared.lock());
    shared.clear();
    for (const Row& row : rows) {
      auto record = std::make_unique<FileRecord>();
      record->setOrAddSpecialString(SPECIAL_NAME, row.name);
      record->setOrAddSpecialInt(SPECIAL_SIZE, row.size);
      shared.append(std::move(record));
    }
  }
  const Lines lines = run("vf");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Name\tSize\t");
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The view numbers rows from 1 and ends each field with a tab, the trailing one included.
    EXPECT_EQ(lines[i + 1], "(" + std::to_string(i + 1) + ") " + rows[i].name + "\t" + rows[i].text + "\t");
  }
}

TEST_F(Transcript, SearchNeedsWordsAndAServer) {
  // Search types alone, one or several, do not count as a search string.
  EXPECT_EQ(run(Lines{"s", "s -Audio", "s -Audio -Video"}), Lines(3, "No search string.\n"));
  // Sent on the EventLoop, which finds no server.
  EXPECT_EQ(run("s fat day -Audio"), Lines{});
  EXPECT_TRUE(client->sink().waitFor("Not connected to a server."));
  // A search exists now, so there is something to extend (quietly, without a server).
  EXPECT_EQ(run("xs"), Lines{});
}

TEST_F(Transcript, LinksAreCheckedBeforeADownloadIsPosted) {
  // Thirty-two hex digits in mixed case; "31 digits" below drops the first one.
  const std::string hash = "0123456789abcdef0123456789ABCDEF";
  struct Row {
    const char* name;
    std::string line;
    Lines out;
  };
  // A line that does not fit the expected shape (no marker) may pass with no answer, while a
  // marked link with a bad size or an empty name gets the format message; a valid link posts its
  // download and prints nothing here.
  const std::vector<Row> rows = {
      {"no marker", "dllink tnd4://file/a/1/" + hash, {}},
      {"size not a number", "dllink tnd4://|file|a.mp3|big|" + hash + "|",
       {"This is not a valid tnd4-link. see help screen for format required."}},
      {"no name", "dllink tnd4://|file||12|" + hash + "|",
       {"This is not a valid tnd4-link. see help screen for format required."}},
      {"31 digits", "dllink tnd4://|file|a.mp3|12|" + hash.substr(1) + "|", {"Invalid hash in tnd4-link."}},
      {"valid, spaces in the name", "dllink tnd4://|file|My Song.mp3|12|" + hash + "|", {}},
      {"closing bar missing", "dllink tnd4://|file|a.mp3|12|" + hash, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.line), row.out);
  }
}

TEST_F(Transcript, QuitAsksFirst) {
  // A queued answer is used by the next question; the second "q" finds none and counts as no.
  client->answer("n");
  EXPECT_EQ(run("q"), Lines{"Are you sure you want to exit?(y or n): "});
  EXPECT_TRUE(client->interpreter().running());
  EXPECT_EQ(run("q"), Lines{"Are you sure you want to exit?(y or n): "});  // no answer: no
  EXPECT_TRUE(client->interpreter().running());
  // Any answer other than the "n" case used above ends the interpreter here, as the check after
  // "Yes" shows.
  client->answer("Yes");
  run("q");
  EXPECT_FALSE(client->interpreter().running());
}

TEST_F(Transcript, SelfTestsPassAndNumbersAreTakenQuietly) {
  // "test" with a number only stores it and prints "Number set."; without one it runs the checks
  // and prints a report.
  EXPECT_EQ(run("test 5"), Lines{"Number set."});
  Lines report = run("test");
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), "Self-tests: 9 of 9 checks passed.");
  // Every line of the report but the summary must say ": ok".
  for (size_t i = 0; i + 1 < report.size(); ++i) EXPECT_NE(report[i].find(": ok"), std::string::npos) << report[i];
}

TEST_F(Transcript, LanguageFilesReplaceTheTexts) {
  // Line k of the file is id k: "Keine." becomes id 26 (None.), "Hinzu" id 27 (added).
  std::string table;
  // Ids 0 to 25 are copied from the built-in table, so only ids 26 and 27 differ from the
  // defaults.
  for (int id = 0; id < 26; ++id) table += StringTable::builtIn(id) + std::string("\n");
  table += "Keine.\nHinzu\n";
  writeFile(dir.path() / "xx.str", text(table));
  // "lang" with no name is refused, and so is a name with "../" in it.
  EXPECT_EQ(run(Lines{"lang", "lang ../xx"}), Lines(2, "Invalid arguments."));
  EXPECT_EQ(run("lang xx"), Lines{"ok."});
  EXPECT_EQ(run(Lines{"vm", "n 127.0.0.3"}), (Lines{"Keine.", "127.0.0.3 Hinzu\n"}));
  // "default" goes back to the built-in texts.
  EXPECT_EQ(run("lang default"), Lines{"ok."});
}

}  // namespace

namespace {

// A sink of one dispatch only: never installed as the process-wide sink.
class DispatchSink : public MessageSink {
 public:
  Lines lines() {
    // `show` may run on another thread, so the lines are copied out under the same lock.
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }

 protected:
  void show(const char* text) override {
    std::lock_guard<std::mutex> hold(lock_);
    // One entry per `show` call, kept as given, with any end of line it had.
    lines_.emplace_back(text);
  }

 private:
  std::mutex lock_;
  Lines lines_;
};

TEST_F(Transcript, EachDispatchHasItsOwnOutputAndAnswers) {
  // The process-wide sink is emptied first, so the check at the end sees only what these
  // dispatches could have sent there.
  client->sink().take();
  constexpr int kRounds = 50;
  DispatchSink first_out, second_out;
  int first_asked = 0;
  // The answer callback fills the line with "n" and returns true, which counts as an answer;
  // `first_asked` shows it is called once per "q".
  CommandContext first{first_out, [&](std::string& line) {
                         ++first_asked;
                         line = "n";
                         return true;
                       }};
  CommandContext second{second_out, nullptr};
  // The two contexts are dispatched from two threads at once; each output must stay in its own
  // sink and each question must reach only its own context.
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) client->interpreter().dispatch("xs", second);
  });
  for (int i = 0; i < kRounds; ++i) client->interpreter().dispatch("q", first);
  other.join();
  EXPECT_EQ(first_asked, kRounds);
  EXPECT_TRUE(client->interpreter().running()) << "every q was answered no";
  EXPECT_EQ(first_out.lines(), Lines(kRounds, "Are you sure you want to exit?(y or n): "));
  // No search was made in this client, so every "xs" prints the string-table text for nothing to
  // extend.
  EXPECT_EQ(second_out.lines(), Lines(kRounds, theStringTable().get(STRINGS_NO_SEARCH_EXTEND)));
  EXPECT_TRUE(client->sink().take().empty()) << "nothing reached the process-wide sink";
  // A context without answers answers no.
  client->interpreter().dispatch("q", second);
  EXPECT_TRUE(client->interpreter().running());
}

}  // namespace

namespace {

// A result with tens of thousands of tags prints within one line's worth of columns: the
// table never looks up more values than a message can show.
TEST(MetaTable, AHugeRecordPrintsWithinTheLineLimit) {
  // Forty thousand tags, far more columns than one line can hold.
  constexpr uint32_t kTags = 40000;
  MetaList list;
  auto item = std::make_unique<Meta>();
  for (uint32_t i = 0; i < kTags; ++i) {
    const std::string name = "t" + std::to_string(i);
    item->appendTag(MetaTag::makeTag(TAG_INT, name.c_str(), &i));
  }
  {
    // The record is appended under the list's lock.
    u9_lock_guard hold(list.lock());
    list.append(std::move(item));
  }
  DispatchSink out;
  printMetaTable(list, out);
  const Lines lines = out.lines();
  // One header line with the tag names and one numbered row with their values.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("t0\tt1\tt2\t", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("(1) 0\t1\t2\t", 0), 0u) << lines[1];
  // Each line must fit `MessageSink::kMaxLine`, however many tags the record has.
  for (const std::string& line : lines) EXPECT_LE(line.size(), MessageSink::kMaxLine);
}

}  // namespace
