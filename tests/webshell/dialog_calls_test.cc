// The checks and changes behind the page's dialogs: the add-server fields, the options
// (checked whole, saved all or nothing), removing a server, and the folder chooser's paths.
#include "webshell/dialog_calls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/client_fixture.h"
#include "server/server_link.h"
#include "settings/preferences.h"
#include "support/scratch_dir.h"

namespace {

using client_test::ipOfDotted;
using client_test::RunningClient;
using json = nlohmann::json;

// Names the tests' resolver knows: only loopback names.
std::optional<uint32_t> loopbackNames(const std::string& name) {
  if (name == "localhost" || name == "index.test") return ipOfDotted("127.0.0.1");
  return std::nullopt;
}

// A row with a non-null ip must be accepted with that address and port_number. A row with a null
// ip must be refused on fault_field with fault_words somewhere in the text.
TEST(CheckServerEntry, AcceptsAddressesAndResolvedNamesAndNamesEachFault) {
  struct Row {
    const char* name;
    const char* host;
    const char* port;
    const char* ip;            // accepted: the address
    uint16_t port_number;
    const char* fault_field;   // refused: the field
    const char* fault_words;   // and words of its text
  };
  const Row rows[] = {
      {"dotted, default port", "127.0.0.1", "", "127.0.0.1", 4661, nullptr, nullptr},
      {"dotted, own port", " 127.0.0.9 ", "5000", "127.0.0.9", 5000, nullptr, nullptr},
      {"a name that resolves", "localhost", "4242", "127.0.0.1", 4242, nullptr, nullptr},
      {"a dotted name", "index.test", "1", "127.0.0.1", 1, nullptr, nullptr},
      {"highest port", "127.0.0.1", "65535", "127.0.0.1", 65535, nullptr, nullptr},
      {"empty address", "  ", "4661", nullptr, 0, "host", "Address: type the server"},
      {"a name that does not resolve", "nowhere.test", "4661", nullptr, 0, "host", "can't find the host \"nowhere.test\""},
      {"a byte above 255", "127.0.0.256", "", nullptr, 0, "host", "is not an IP address"},
      {"three numbers", "127.0.0", "", nullptr, 0, "host", "is not an IP address"},
      {"the port typed into the address", "127.0.0.1:4661", "", nullptr, 0, "host", "the port goes in its own field"},
      {"spaces in a name", "my server", "", nullptr, 0, "host", "neither an IP address nor a host name"},
      {"no address at all", "0.0.0.0", "", nullptr, 0, "host", "cannot be a server's address"},
      {"port 0", "127.0.0.1", "0", nullptr, 0, "port", "Port: \"0\" is not a port"},
      {"port above 65535", "127.0.0.1", "65536", nullptr, 0, "port", "from 1 to 65535"},
      {"port with letters", "127.0.0.1", "46a1", nullptr, 0, "port", "\"46a1\""},
      {"negative port", "127.0.0.1", "-5", nullptr, 0, "port", "is not a port"},
  };
  // All rows run in one test, so the trace names the failing row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::variant<ServerEntry, FieldFault> got = checkServerEntry(row.host, row.port, loopbackNames);
    if (row.ip) {
      // The ASSERT stops this row before std::get<ServerEntry> could throw. The streamed fault
      // text is evaluated only on failure, when got does hold a FieldFault.
      ASSERT_TRUE(std::holds_alternative<ServerEntry>(got)) << std::get<FieldFault>(got).text;
      EXPECT_EQ(std::get<ServerEntry>(got).ip, ipOfDotted(row.ip));
      EXPECT_EQ(std::get<ServerEntry>(got).port, row.port_number);
    } else {
      ASSERT_TRUE(std::holds_alternative<FieldFault>(got));
      EXPECT_EQ(std::get<FieldFault>(got).field, row.fault_field);
      // Only part of the message is matched, so the wording around it may change without breaking
      // the test.
      EXPECT_NE(std::get<FieldFault>(got).text.find(row.fault_words), std::string::npos) << std::get<FieldFault>(got).text;
    }
  }
}

// Runs checkOptions against Preferences loaded from an empty scratch directory, with no running
// client.
class CheckOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { prefs_.load(dir_.str()); }
  // The dialog's fields as the page sends them: every one, as text, with the stored values.
  json allFields() {
    // temp and incoming are copied from prefs_, so those two fields pass whatever defaults load()
    // chose. The other values are text, except the on/off flags.
    return json{{"name", "alice"}, {"port", "4662"}, {"adminPort", "4663"}, {"download", "0"}, {"upload", "12.5"},
                {"line", "100"}, {"maxCon", "40"}, {"temp", prefs_.tempDir()}, {"incoming", prefs_.incomingDir()},
                {"lang", "default"}, {"auto", true}, {"saveCor", false}, {"servRemove", true}, {"verifyCancel", true},
                {"trayCheck", false}, {"pmAllow", "2"}, {"webPort", "0"}};
  }
  support::ScratchDir dir_;
  Preferences prefs_;
};

TEST_F(CheckOptionsTest, GoodFieldsGiveTheirValues) {
  OptionsCheck check = checkOptions(allFields(), prefs_);
  // The first fault is streamed only when the ASSERT fails, and then the vector is not empty.
  ASSERT_TRUE(check.faults.empty()) << check.faults.front().text;
  EXPECT_EQ(check.values.name, "alice");
  EXPECT_EQ(check.values.port, 4662);
  EXPECT_EQ(check.values.admin_port, 4663);
  // The text "12.5" must come out as the float 12.5.
  EXPECT_FLOAT_EQ(check.values.upload_kbps, 12.5f);
  EXPECT_EQ(check.values.max_connections, 40u);
  EXPECT_EQ(check.values.pm_allow, 2u);
  EXPECT_EQ(check.values.web_port, 0);
  EXPECT_TRUE(check.values.auto_connect);
  EXPECT_FALSE(check.values.save_corrupted);
}

// Each row spoils one field of an otherwise good set. Exactly one fault is expected, its field is
// the JSON key, and its text carries the dialog's label.
TEST_F(CheckOptionsTest, EachBadFieldIsNamedWithItsLabel) {
  struct Row {
    const char* key;
    json value;
    const char* words;
  };
  const Row rows[] = {
      {"name", "   ", "User name: type the name"},
      {"name", std::string(Preferences::kMaxUserName + 1, 'a'), "User name: at most"},
      {"port", "0", "Port for other clients: \"0\" is not a port"},
      {"port", "70000", "Port for other clients"},
      {"port", "abc", "Port for other clients: \"abc\""},
      {"adminPort", "", "Remote-control port"},
      {"download", "-1", "Download limit: \"-1\" is not a speed"},
      {"upload", "1.2.3", "Upload limit"},
      {"line", "fast", "Line speed"},
      {"maxCon", "4.5", "Connections from peers"},
      {"temp", "relative/dir", "Temporary directory: \"relative/dir\" is not a full path"},
      {"incoming", "/", "Incoming directory: can't use /"},
      {"lang", "../etc", "String table"},
      {"lang", "klingon", "String table: there is no klingon.str"},
      {"auto", "maybe", "Connect at start: on or off"},
      {"pmAllow", "3", "Private messages from"},
      {"webPort", "65536", "Web shell port"},
  };
  for (const Row& row : rows) {
    // dump() quotes string values, so "0" and 0 read differently in the trace.
    SCOPED_TRACE(row.key + std::string(" = ") + row.value.dump());
    json fields = allFields();
    // Overwriting one key leaves every other field valid, so any second fault would come from
    // checkOptions itself.
    fields[row.key] = row.value;
    OptionsCheck check = checkOptions(fields, prefs_);
    ASSERT_EQ(check.faults.size(), 1u);
    EXPECT_EQ(check.faults[0].field, row.key);
    EXPECT_NE(check.faults[0].text.find(row.words), std::string::npos) << check.faults[0].text;
  }
}

TEST_F(CheckOptionsTest, AbsentFieldsKeepTheStoredValuesAndEveryFaultIsReported) {
  // An empty object is not an error: each absent field takes the stored value, for example the
  // port and temp dir compared below.
  OptionsCheck kept = checkOptions(json::object(), prefs_);
  EXPECT_TRUE(kept.faults.empty());
  EXPECT_EQ(kept.values.port, prefs_.port());
  EXPECT_EQ(kept.values.temp, prefs_.tempDir());

  json fields = allFields();
  fields["port"] = "x";
  fields["webPort"] = "-1";
  fields["name"] = "";
  OptionsCheck check = checkOptions(fields, prefs_);
  // All three faults are reported, not just the first, and the test expects them ordered name,
  // port, webPort.
  ASSERT_EQ(check.faults.size(), 3u);
  EXPECT_EQ(check.faults[0].field, "name");
  EXPECT_EQ(check.faults[1].field, "port");
  EXPECT_EQ(check.faults[2].field, "webPort");
}

TEST(NormalFolderPath, MakesOneAbsoluteSpelling) {
  // "~" expands to the home passed in, and ".." never climbs above the root: "/../.." gives "/". A
  // trailing slash is dropped except on "/". Relative text, empty text and "~other" all give "".
  const std::pair<const char*, const char*> rows[] = {
      {"/", "/"},          {"/a/b/", "/a/b"},   {"//a//./b", "/a/b"},  {"/a/b/..", "/a"},
      {"/../..", "/"},     {"~", "/home/u"},    {"~/x", "/home/u/x"}, {" /a ", "/a"},
      {"relative", ""},    {"", ""},            {"~other", ""},
  };
  for (const auto& [text, want] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(normalFolderPath(text, "/home/u"), want);
  }
}

// The calls on a running client: what they change, and that a refusal changes nothing.
class DialogCallsTest : public ::testing::Test {
 protected:
  // Each test gets a fresh client over its own scratch directory. The DialogCalls is given
  // loopbackNames, so no real name lookup happens.
  void SetUp() override {
    running_ = std::make_unique<RunningClient>(dir_.str());
    ASSERT_TRUE(running_->loaded());
    calls_ = std::make_unique<DialogCalls>(running_->client(), loopbackNames);
  }
  // calls_ is released first, because it was made from running_'s client.
  void TearDown() override {
    calls_.reset();
    running_.reset();
  }
  // DialogCalls answers with JSON text, which is parsed here so tests can read its fields.
  json call(const std::string& op, const json& args) { return json::parse(calls_->call(op, args)); }
  Preferences& prefs() { return running_->client().prefs(); }
  ServerList& servers() { return running_->client().serverLink().serverList(); }

  support::ScratchDir dir_;
  std::unique_ptr<RunningClient> running_;
  std::unique_ptr<DialogCalls> calls_;
};

TEST_F(DialogCallsTest, AServerIsAddedOnceAndRemoved) {
  const size_t before = servers().size();
  // An empty port gives 4661, and the key is "ip:port".
  json added = call("dialogAddServer", {{"host", "localhost"}, {"port", ""}});
  ASSERT_FALSE(added.contains("error")) << added.dump();
  EXPECT_EQ(added["key"], "127.0.0.1:4661");
  EXPECT_EQ(added["lines"][0], "localhost (127.0.0.1:4661) added");
  EXPECT_TRUE(servers().contains(ipOfDotted("127.0.0.1"), 4661));
  EXPECT_EQ(servers().size(), before + 1);
  // Adding writes server.met into the scratch directory straight away.
  EXPECT_TRUE(std::filesystem::exists(dir_.file("server.met")));

  // The same server is given with a number for the port instead of text. The duplicate is refused
  // on the host field.
  json again = call("dialogAddServer", {{"host", "127.0.0.1"}, {"port", 4661}});
  EXPECT_EQ(again["field"], "host");
  EXPECT_NE(again["error"].get<std::string>().find("in the server list already"), std::string::npos);

  // A refused port leaves the list one entry longer than before, not two.
  json bad = call("dialogAddServer", {{"host", "127.0.0.1"}, {"port", "0"}});
  EXPECT_EQ(bad["field"], "port");
  EXPECT_EQ(servers().size(), before + 1);

  json removed = call("dialogRemoveServer", {{"ip", "127.0.0.1"}, {"port", 4661}});
  EXPECT_EQ(removed["lines"][0], "Server Removed.");
  EXPECT_FALSE(servers().contains(ipOfDotted("127.0.0.1"), 4661));
  // A second removal of the same server must fail.
  json gone = call("dialogRemoveServer", {{"ip", "127.0.0.1"}, {"port", 4661}});
  EXPECT_TRUE(gone.contains("error"));
}

TEST_F(DialogCallsTest, OptionsAreSavedAllOrNothing) {
  const std::string name_before = prefs().userName();
  const uint16_t port_before = prefs().port();
  // The name and upload are valid, but port 99999 is not. With all or nothing, neither valid value
  // may be stored, as the checks after this show.
  json refused = call("dialogSaveOptions", {{"name", "webtester"}, {"port", "99999"}, {"upload", "7"}});
  EXPECT_FALSE(refused.value("saved", false));
  // "fields" maps each faulty key to its text, so only port appears.
  EXPECT_EQ(refused["fields"].size(), 1u);
  EXPECT_NE(refused["fields"]["port"].get<std::string>().find("Port for other clients"), std::string::npos);
  EXPECT_NE(refused["error"].get<std::string>().find("Options not saved."), std::string::npos);
  EXPECT_EQ(prefs().userName(), name_before);
  EXPECT_EQ(prefs().port(), port_before);

  // This path's parent does not exist yet; saving must create it, as is_directory checks.
  const std::string incoming = dir_.file("elsewhere/in");
  json saved = call("dialogSaveOptions", {{"name", "webtester"}, {"port", "4700"}, {"upload", "7"}, {"pmAllow", 1},
                                          {"incoming", incoming}, {"servRemove", false}});
  ASSERT_TRUE(saved.value("saved", false)) << saved.dump();
  EXPECT_EQ(saved["lines"][0], "Options saved.");
  EXPECT_EQ(prefs().userName(), "webtester");
  EXPECT_EQ(prefs().port(), 4700);
  EXPECT_FLOAT_EQ(prefs().uploadLimitKbps.load(), 7.0f);
  EXPECT_EQ(prefs().pmAllow.load(), 1u);
  // servRemove false is stored as 0.
  EXPECT_EQ(prefs().removeDeadServers.load(), 0u);
  EXPECT_EQ(prefs().incomingDir(), incoming);
  EXPECT_TRUE(std::filesystem::is_directory(incoming));
  // Saved to pref.met at once: a fresh read finds the name.
  Preferences reread;
  // Reading from disk into a separate Preferences shows the save reached pref.met.
  reread.load(dir_.str());
  EXPECT_EQ(reread.userName(), "webtester");
}

TEST_F(DialogCallsTest, FoldersStartAtTheNearestFolderThatExists) {
  // b is made before a, so the expected ["a","b"] means the listing comes back sorted, not in
  // creation order.
  std::filesystem::create_directories(dir_.file("pick/b"));
  std::filesystem::create_directories(dir_.file("pick/a"));
  // The trailing slash is dropped from "path", and "parent" is the scratch directory.
  json listed = call("dialogFolders", {{"path", dir_.file("pick/")}});
  EXPECT_EQ(listed["path"], dir_.file("pick"));
  EXPECT_EQ(listed["parent"], dir_.str());
  EXPECT_EQ(listed["dirs"], json({"a", "b"}));

  // With nearest set, the path climbs up to pick/a, the closest folder that exists.
  json nearest = call("dialogFolders", {{"path", dir_.file("pick/a/not/yet")}, {"nearest", true}});
  EXPECT_EQ(nearest["path"], dir_.file("pick/a"));

  // Without nearest, a missing folder is refused on the "path" field.
  json missing = call("dialogFolders", {{"path", dir_.file("pick/none")}});
  EXPECT_EQ(missing["field"], "path");
  EXPECT_NE(missing["error"].get<std::string>().find("does not exist"), std::string::npos);
  // A relative path is refused before any lookup on disk.
  json relative = call("dialogFolders", {{"path", "pick"}});
  EXPECT_NE(relative["error"].get<std::string>().find("is not a full path"), std::string::npos);
}

}  // namespace
