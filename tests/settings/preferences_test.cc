/*
 * Exercises the preferences store against a scratch base directory. pref.met is an identity record
 * (ID, port, hash and counted tags) followed by a counted list of named settings tags; the tests
 * build such files by hand with the pref_bytes helpers, load them and compare what save writes,
 * byte for byte. Load falls back to a new random identity and defaults when the file is missing or
 * damaged, keeps tags it does not know, and replaces stored download directories that clash with
 * the client's own files. Further tests cover whole-file saving, the upload and download limit
 * rules, peak-rate smoothing, the setters, the string table and the proxy.
 */
#include "settings/preferences.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include "settings/message_sink.h"
#include "settings/pref_bytes.h"
#include "settings/string_table.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/not_a_file.h"
#include "u9min/memory/memory_stream.h"

using namespace pref_bytes;
using namespace std::string_literals;

namespace {

// Records the messages shown, alerts among them, while it is the message sink.
class SinkCapture : public support::CaptureSink {
 public:
  SinkCapture() : CaptureSink(Options{.alerts_in_lines = true}) {}
};

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system's proxy settings come from these: keep the host's out of the tests.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
      unsetenv(name);
    }
    // The table must be attached before any load, because load is what fills it from the language
    // file named in the settings.
    prefs_.setStringTable(&table_);
  }

  std::string path(const std::string& name) const { return base_ + "/" + name; }
  void writeFile(const std::string& name, const std::string& bytes) const { scratch_.write(name, bytes); }
  std::string readFile(const std::string& name) const { return scratch_.readText(name); }
  // A pref.met with the known identity (hash 01..10, name "abcde") and these settings tags.
  void writePref(uint32_t count, const std::string& settings_tags,
                 const std::string& identity_tags = specialString(1, "abcde"), uint32_t identity_count = 1) {
    // The settings count is written as given and not counted from settings_tags, so each caller
    // must pass the number of tags it joined. ID and port are both zero.
    writeFile("pref.met", identity(0, 0, knownHash(), identity_count, identity_tags) + u32(count) +
                              settings_tags);
  }
  // A new identity can only be recognised by its shape, since its values are random: a five-letter
  // name from 'a' to 'y' and a non-zero hash.
  void expectNewIdentityAndDefaults() {
    std::string name = prefs_.userName();
    ASSERT_EQ(name.size(), 5u);
    for (char c : name) {
      EXPECT_GE(c, 'a');
      EXPECT_LE(c, 'y');
    }
    EXPECT_FALSE(prefs_.userHash().isZero());
    EXPECT_EQ(prefs_.port(), 4662);
    EXPECT_EQ(prefs_.adminDoorPort, 4663u);
    EXPECT_EQ(prefs_.uploadLimitKbps, 0.0f);
    EXPECT_EQ(prefs_.downloadLimitKbps, 0.0f);
    EXPECT_EQ(prefs_.maxConnections, 45u);
    EXPECT_EQ(prefs_.incomingDir(), path("incoming"));
    EXPECT_EQ(prefs_.tempDir(), path("temp"));
    EXPECT_EQ(prefs_.identity().getInt(MetaTag::wireName(SPECIAL_VERSION)), 59u);
  }

  support::ScratchDir scratch_{"tnpref"};
  const std::string base_ = scratch_.str();
  StringTable table_;
  Preferences prefs_;
};

// The settings tags that save() writes for the defaults, in their order, after `first`.
std::string defaultSettingsTags(const std::string& base) {
  // 36 tags in all, the count that save writes in front of them; note that maxDown is 0 and
  // maxNumUp 5 here.
  return floatTag("userMaxUpF", 0) + floatTag("userMaxDownF", 0) + floatTag("lineDown", 0) +
         intTag("pmAllow", 0) + intTag("maxDown", 0) + intTag("maxNumUp", 5) + intTag("maxCon", 45) +
         intTag("maxUpSpeed", 5000) + intTag("maxDownSpeed", 5000) + intTag("adminDoorPort", 4663) +
         stringTag("incoming", base + "/incoming") + stringTag("temp", base + "/temp") +
         stringTag("adminName", "") + stringTag("adminPass", "") + stringTag("lang", "default.str") +
         intTag("ipOver", 0) + intTag("auto", 0) + intTag("saveCor", 1) + intTag("trayCheck", 1) +
         intTag("verifyCancel", 1) + intTag("servRemove", 1) + intTag("pSize", 184320) +
         intTag("pType", 0) + stringTag("pSName", "") + intTag("pPort", 0) + stringTag("pUName", "") +
         stringTag("pUPass", "") + intTag("webPort", 4680) + stringTag("webBind", "") + intTag("frameMemory", 64) +
         stringTag("ircServer", "") + intTag("ircPort", 6667) + stringTag("adServer", "") + stringTag("homePage", "") +
         stringTag("bannerLibrary", "") + stringTag("webHosts", "");
}

TEST_F(PreferencesTest, SaveWritesTheKnownIdentityAndTheDefaultsByteForByte) {
  writePref(0, "");
  prefs_.load(base_);
  ASSERT_EQ(prefs_.userName(), "abcde");
  ASSERT_TRUE(prefs_.save());

  // The identity tag count is 3 and the settings count 36; the five bytes 01 00 01 05 00 before
  // "abcde" are the name-tag header as pref_bytes writes it.
  const std::string expected =
      // identity: low ID 0, port 0, hash, tags Name, Version (set at load), Port (set at save)
      "\x00\x00\x00\x00" "\x00\x00"s + knownHash() + "\x03\x00\x00\x00"s +
      "\x02" "\x01\x00" "\x01" "\x05\x00" "abcde"s +
      "\x03" "\x01\x00" "\x11" "\x3B\x00\x00\x00"s +
      "\x03" "\x01\x00" "\x0F" "\x36\x12\x00\x00"s +
      // settings
      u32(36) + defaultSettingsTags(base_);
  EXPECT_EQ(readFile("pref.met"), std::string(expected));
}

TEST_F(PreferencesTest, HighClientIdAndPortAreWrittenLowOnesAsZero) {
  writePref(0, "");
  prefs_.load(base_);
  prefs_.setPort(5000);
  prefs_.setClientId(0x0100007F);  // 127.0.0.1: a high ID
  ASSERT_TRUE(prefs_.save());
  std::string bytes = readFile("pref.met");
  // 0x0100007F is above 0xFFFFFF, so both the ID and the port 5000 go into the first six bytes.
  EXPECT_EQ(bytes.substr(0, 6), u32(0x0100007F) + u16(5000));

  prefs_.setClientId(0xFFFFFF);  // the highest low ID
  ASSERT_TRUE(prefs_.save());
  bytes = readFile("pref.met");
  // Up to 0xFFFFFF the ID counts as low, and ID and port are both written as zero.
  EXPECT_EQ(bytes.substr(0, 6), u32(0) + u16(0));
  EXPECT_NE(bytes.find(specialInt(15, 5000)), std::string::npos) << "the Port tag keeps the port";
}

TEST_F(PreferencesTest, FreshStartMakesANewIdentityAndWritesTheDefaultTagsFirst) {
  prefs_.load(base_);
  expectNewIdentityAndDefaults();
  ASSERT_TRUE(prefs_.save());

  std::string bytes = readFile("pref.met");
  ASSERT_GT(bytes.size(), 22u);
  // The first 22 bytes are ID, port and hash; for a fresh identity the first six, ID and port, are
  // zero.
  EXPECT_EQ(bytes.substr(0, 6), std::string(6, '\0'));
  u9_memory_stream stream;
  stream.write(bytes.data(), uint32_t(bytes.size()));
  stream.seek(0);
  ClientRecord record;
  Meta settings;
  // Record and settings are read from one stream in this order, the settings starting where the
  // record's tags end.
  ASSERT_TRUE(record.fromDisk(stream));
  ASSERT_TRUE(settings.fromDisk(stream));
  EXPECT_EQ(record.userHash(), prefs_.userHash());
  ASSERT_EQ(record.tagCount(), 3u);
  // A fresh identity orders its tags Name, Port, Version, whereas a loaded one gets Version at
  // load and Port only at save.
  EXPECT_EQ(record.tags()[0]->specialId(), SPECIAL_NAME);
  EXPECT_EQ(record.tags()[1]->specialId(), SPECIAL_PORT);
  EXPECT_EQ(record.tags()[2]->specialId(), SPECIAL_VERSION);
  EXPECT_EQ(record.getInt(MetaTag::wireName(SPECIAL_PORT)), 4662u);

  std::vector<std::string> names;
  for (const auto& tag : settings.tags()) names.push_back(tag->name().str());
  ASSERT_EQ(names.size(), 36u);
  // On a fresh start these seven settings come first and maxDown is 5, while a loaded file that
  // lacks maxDown gives 0.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"incoming", "temp", "pSize", "maxNumUp", "maxDown", "adminName",
                                      "adminPass"}));
  EXPECT_EQ(settings.getInt("maxDown"), 5u);
}

TEST_F(PreferencesTest, TwoFreshStartsGiveDifferentIdentities) {
  prefs_.load(base_);
  Preferences other;
  other.setStringTable(&table_);
  std::string other_base = base_ + "/other";
  std::filesystem::create_directory(other_base);
  other.load(other_base);
  // The hash is made anew on each fresh start, so two base directories do not share it.
  EXPECT_FALSE(prefs_.userHash() == other.userHash());
}

TEST_F(PreferencesTest, LoadRules) {
  struct Row {
    const char* name;
    uint32_t count;
    std::string tags;
    std::function<void(Preferences&)> check;
  } rows[] = {
      {"maxUpSpeed 0 loads as 5.0, 12500 as 12.5", 2,
       intTag("maxUpSpeed", 0) + intTag("maxDownSpeed", 12500),
       [](Preferences& p) {
         // A stored maxUpSpeed of 0 does not give a zero peak.
         EXPECT_EQ(p.peakUp.kbps(), 5.0f);
         EXPECT_EQ(p.peakDown.kbps(), 12.5f);
       }},
      {"maxNumUp and pSize are never read", 2, intTag("maxNumUp", 9) + intTag("pSize", 1000),
       [](Preferences& p) {
         EXPECT_EQ(p.maxUploads, 5u);
         EXPECT_EQ(p.blockSize, 184320u);
       }},
      {"absent maxDown is 0, absent maxCon keeps 45", 0, "",
       [](Preferences& p) {
         EXPECT_EQ(p.maxDownloads, 0u);
         EXPECT_EQ(p.maxConnections, 45u);
         // Without tags, saveCor is 1, no proxy is set and the port is 4662.
         EXPECT_EQ(p.saveCorrupted, 1u);
         EXPECT_EQ(p.adminDoorPort, 4663u);
         EXPECT_EQ(p.proxy().type, PROXY_NONE);
         EXPECT_EQ(p.port(), 4662);
       }},
      {"present values are taken", 10,
       intTag("maxCon", 10) + intTag("maxDown", 3) + intTag("saveCor", 0) + intTag("auto", 1) +
           intTag("adminDoorPort", 5000) + stringTag("adminName", "admin") + intTag("webPort", 8080) +
           intTag("frameMemory", 16) + stringTag("ircServer", "irc.example.net") + intTag("ircPort", 7000),
       [](Preferences& p) {
         EXPECT_EQ(p.ircServer(), "irc.example.net");
         EXPECT_EQ(p.ircPort, 7000u);
         EXPECT_EQ(p.maxConnections, 10u);
         EXPECT_EQ(p.maxDownloads, 3u);
         EXPECT_EQ(p.saveCorrupted, 0u);
         EXPECT_EQ(p.autoConnect, 1u);
         EXPECT_EQ(p.adminDoorPort, 5000u);
         EXPECT_EQ(p.adminName(), "admin");
         EXPECT_EQ(p.webPort, 8080u);
         EXPECT_EQ(p.frameMemoryMiB, 16u);
       }},
      {"web port 0 stored turns the shell off; the bind address as stored", 2,
       intTag("webPort", 0) + stringTag("webBind", "127.0.0.77"),
       [](Preferences& p) {
         EXPECT_EQ(p.webPort, 0u);
         EXPECT_EQ(p.webBind(), "127.0.0.77");
       }},
      {"the ad server, the home page, the banner library and the page's host names as stored", 4,
       stringTag("adServer", "http://127.0.0.1:8080") + stringTag("homePage", "http://127.0.0.1:8081") +
           stringTag("bannerLibrary", "/opt/banner/libbanner.so") + stringTag("webHosts", "nas.home.arpa 127.0.0.7"),
       [](Preferences& p) {
         EXPECT_EQ(p.adServer(), "http://127.0.0.1:8080");
         EXPECT_EQ(p.homePage(), "http://127.0.0.1:8081");
         EXPECT_EQ(p.bannerLibrary(), "/opt/banner/libbanner.so");
         EXPECT_EQ(p.webHosts(), "nas.home.arpa 127.0.0.7");
       }},
      {"web port past 65535 falls back to 4680", 1, intTag("webPort", 70000),
       [](Preferences& p) { EXPECT_EQ(p.webPort, 4680u); }},
      {"chat port 0 or past 65535 falls back to 6667", 1, intTag("ircPort", 70000),
       [](Preferences& p) { EXPECT_EQ(p.ircPort, 6667u); }},
      {"admin port 0 falls back to 4663", 1, intTag("adminDoorPort", 0),
       [](Preferences& p) { EXPECT_EQ(p.adminDoorPort, 4663u); }},
      {"frame memory of 0 or past 64 GiB falls back to 64 MiB", 1, intTag("frameMemory", 65537),
       [](Preferences& p) { EXPECT_EQ(p.frameMemoryMiB, 64u); }},
      {"limits pass through the limit rules", 2,
       floatTag("userMaxUpF", 2) + floatTag("userMaxDownF", 10),
       [](Preferences& p) {
         EXPECT_EQ(p.uploadLimitKbps, 2.0f);
         // With upload 2, the stored download 10 is capped at three times the upload, 6, by the
         // same rule that setDownloadLimit applies.
         EXPECT_EQ(p.downloadLimitKbps, 6.0f);
       }},
      {"a negative limit in the file means none", 1, floatTag("userMaxUpF", -3),
       [](Preferences& p) { EXPECT_EQ(p.uploadLimitKbps, 0.0f); }},
      {"temp, lang and incoming as stored", 3,
       stringTag("temp", "/t") + stringTag("lang", "de.str") + stringTag("incoming", "/in"),
       [](Preferences& p) {
         EXPECT_EQ(p.tempDir(), "/t");
         EXPECT_EQ(p.language(), "de.str");
         EXPECT_EQ(p.incomingDir(), "/in");
       }},
      {"a proxy from pType and its keys", 5,
       intTag("pType", 2) + stringTag("pSName", "127.0.0.1") + intTag("pPort", 1080) +
           stringTag("pUName", "u") + stringTag("pUPass", "p"),
       [](Preferences& p) {
         ProxySettings s = p.proxy();
         // pType 2 selects SOCKS5, and the other four keys fill in host, port and credentials.
         EXPECT_EQ(s.type, PROXY_SOCKS5);
         EXPECT_EQ(s.host, "127.0.0.1");
         EXPECT_EQ(s.port, 1080);
         EXPECT_EQ(s.user, "u");
         EXPECT_EQ(s.password, "p");
       }},
      {"pType 0 means no proxy whatever else is stored", 2, intTag("pType", 0) + stringTag("pSName", "h"),
       [](Preferences& p) { EXPECT_EQ(p.proxy().type, PROXY_NONE); }},
  };
  // Each row gets a fresh Preferences reading a file that holds only its tags; the name check
  // proves the file was accepted, so the row sees loaded values and not the defaults given to a
  // damaged file.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writePref(row.count, row.tags);
    Preferences prefs;
    prefs.setStringTable(&table_);
    prefs.load(base_);
    ASSERT_EQ(prefs.userName(), "abcde") << "the file must be accepted";
    row.check(prefs);
  }
}

TEST_F(PreferencesTest, PortComesFromTheIdentityPortTag) {
  // The identity count is 2 because a Port tag (id 15) follows the name; a Port of 0 falls back to
  // 4662.
  writePref(0, "", specialString(1, "abcde") + specialInt(15, 5001), 2);
  prefs_.load(base_);
  EXPECT_EQ(prefs_.port(), 5001);
  writePref(0, "", specialString(1, "abcde") + specialInt(15, 0), 2);
  Preferences zero;
  zero.setStringTable(&table_);
  zero.load(base_);
  EXPECT_EQ(zero.port(), 4662);
}

TEST_F(PreferencesTest, DamagedFilesGiveANewIdentityAndDefaults) {
  // good_identity is valid by itself, so the rows built on it fail only later, in the settings.
  const std::string good_identity = identity(0, 0, knownHash(), 1, specialString(1, "abcde"));
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"empty file", ""},
      {"short file", "\x01\x02\x03"},
      {"identity cut inside the hash", std::string(6, '\0') + knownHash().substr(0, 9)},
      {"settings missing", good_identity},
      {"settings cut inside a tag", good_identity + u32(1) + u8(3) + str("maxCon") + "\x01"},
      {"all-zero user hash", identity(0, 0, std::string(16, '\0'), 1, specialString(1, "abcde")) + u32(0)},
      {"no name tag", identity(0, 0, knownHash(), 1, specialInt(15, 4662)) + u32(0)},
      {"unknown tag type", good_identity + u32(1) + u8(9) + str("x") + u32(0)},
      {"huge tag count", identity(0, 0, knownHash(), 0xFFFFFFFF, specialString(1, "abcde")) + u32(0)},
      {"string length FF FF", identity(0, 0, knownHash(), 1, u8(2) + u16(1) + u8(1) + u16(0xFFFF)) + u32(0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites pref.met, and the rename replaces the previous row's pref.met.damaged,
    // so every row checks its own bytes.
    writeFile("pref.met", row.bytes);
    Preferences prefs;
    prefs.setStringTable(&table_);
    {
      SinkCapture sink;
      prefs.load(base_);
      // The user's identity is not replaced silently: the file is kept aside, and said so.
      EXPECT_EQ(sink.lines(), std::vector<std::string>{"Error loading: " + path("pref.met")});
    }
    // The bytes are moved aside unchanged, and no pref.met remains until the next save.
    EXPECT_EQ(readFile("pref.met.damaged"), row.bytes);
    EXPECT_FALSE(std::filesystem::exists(path("pref.met")));
    // Even rows whose identity part is valid lose the known hash: a damaged file is replaced as a
    // whole.
    EXPECT_NE(prefs.userHash(), MD4Hash(reinterpret_cast<const uint8_t*>(knownHash().data())));
    EXPECT_FALSE(prefs.userHash().isZero());
    EXPECT_EQ(prefs.userName().size(), 5u);
    EXPECT_EQ(prefs.maxConnections, 45u);
    EXPECT_EQ(prefs.adminDoorPort, 4663u);
    EXPECT_EQ(prefs.port(), 4662);
    // The next save writes a complete file that loads back as it was.
    ASSERT_TRUE(prefs.save());
    Preferences again;
    again.setStringTable(&table_);
    again.load(base_);
    EXPECT_EQ(again.userName(), prefs.userName());
    EXPECT_EQ(again.userHash(), prefs.userHash());
    // The save writes a fresh pref.met and leaves the damaged copy as it was.
    EXPECT_EQ(readFile("pref.met.damaged"), row.bytes) << "the new identity is saved beside it";
  }
}

TEST_F(PreferencesTest, AFreshStartSaysNothing) {
  SinkCapture sink;
  prefs_.load(base_);
  EXPECT_TRUE(sink.lines().empty());
  // With no file at all there is nothing to move aside.
  EXPECT_FALSE(std::filesystem::exists(path("pref.met.damaged")));
}

// Something other than a regular file in place of "pref.met" or a ".str" file is refused
// at once (a blocking open of a FIFO would hold start-up for ever) and left where it is.
TEST_F(PreferencesTest, DataFilesThatAreNotFilesNeverBlockStartUp) {
  struct Row {
    std::string file;
    bool alert;  // the string table falls back to its built-in texts without a word
  };
  // In place of pref.met the odd entry costs one alert and a new identity; in place of default.str
  // the built-in texts remain without a message.
  const Row rows[] = {{"pref.met", true}, {"default.str", false}};
  for (const Row& row : rows) {
    for (const support::NotAFile& kind : support::notAFileKinds()) {
      SCOPED_TRACE(std::string(kind.name) + " as " + row.file);
      // Both names are cleared before every case, so only the entry under test is out of the
      // ordinary.
      std::filesystem::remove_all(path("pref.met"));
      std::filesystem::remove_all(path("default.str"));
      ASSERT_TRUE(kind.make(path(row.file)));
      SinkCapture sink;
      Preferences prefs;
      prefs.setStringTable(&table_);
      prefs.load(base_);
      EXPECT_EQ(prefs.userName().size(), 5u);
      EXPECT_STREQ(table_.get(STRINGS_UNKNOWN_COMMAND), "Unrecognized command. type ? for help");
      EXPECT_EQ(sink.lines().size(), row.alert ? 1u : 0u);
      // The entry is never renamed to ".damaged", unlike a damaged regular file.
      EXPECT_FALSE(std::filesystem::exists(path(row.file + ".damaged")));
    }
  }
}

TEST_F(PreferencesTest, TheLanguageOfTheFileNamesAFileInTheBaseDirectoryOnly) {
  std::filesystem::create_directory(path("sub"));
  writeFile("sub/evil.str", "Titel\nStolen\n");
  writeFile("good.str", "Titel\nWarteschlange\n");
  struct Row {
    const char* name;
    std::string lang;
    std::string language;
    const char* queued;
  };
  const Row rows[] = {
      {"a name in the base directory", "good.str", "good.str", "Warteschlange"},
      {"a path below it", "sub/evil.str", "default.str", "Queued"},
      {"an absolute path", path("sub/evil.str"), "default.str", "Queued"},
      {"a path above it", "../evil.str", "default.str", "Queued"},
  };
  // table_ is shared, so rows after the first also show that a refused lang value, whether below
  // the base, absolute or above it, resets the table to its built-in texts and the language to
  // default.str.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writePref(1, stringTag("lang", row.lang));
    Preferences prefs;
    prefs.setStringTable(&table_);
    prefs.load(base_);
    EXPECT_EQ(prefs.language(), row.language);
    EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), row.queued);
  }
}

TEST_F(PreferencesTest, UnknownKeysAreKeptAndWrittenBack) {
  // The count 3 matches the three tags: one unknown string, maxCon, one unknown float.
  writePref(3, stringTag("futureKey", "kept") + intTag("maxCon", 30) + floatTag("futureRate", 1.5f));
  prefs_.load(base_);
  EXPECT_EQ(prefs_.maxConnections, 30u);
  prefs_.maxConnections = 31;
  ASSERT_TRUE(prefs_.save());
  std::string bytes = readFile("pref.met");
  // The identity: 22 bytes of ID, port and hash, the count, then Name, Version and Port.
  const size_t settings_at = 22 + 4 + 11 + 8 + 8;
  // Tags found in the file keep their places and the unknown ones their values; the 35
  // settings missing from the file follow.
  const std::string kept =
      u32(38) + stringTag("futureKey", "kept") + intTag("maxCon", 31) + floatTag("futureRate", 1.5f);
  // settings_at works out to 22 + 4 + 11 + 8 + 8 = 53, the name tag being 1 + 2 + 1 + 2 + 5 = 11
  // bytes. The 38 counted are the 3 tags found plus 35 of the 36 known settings; maxCon keeps its
  // place but carries the new value 31.
  EXPECT_EQ(bytes.substr(settings_at, kept.size()), kept);
  // The first missing setting appended is userMaxUpF, the head of the default order.
  EXPECT_EQ(bytes.substr(settings_at + kept.size(), floatTag("userMaxUpF", 0).size()),
            floatTag("userMaxUpF", 0));
}

TEST_F(PreferencesTest, ATagOfTheWrongTypeIsReplacedOnSave) {
  writePref(1, stringTag("maxCon", "forty"));
  prefs_.load(base_);
  // A string where an integer belongs is ignored on load and overwritten on save with the integer
  // default.
  EXPECT_EQ(prefs_.maxConnections, 45u) << "not an integer: as if absent";
  ASSERT_TRUE(prefs_.save());
  std::string bytes = readFile("pref.met");
  EXPECT_EQ(bytes.find(stringTag("maxCon", "forty")), std::string::npos);
  EXPECT_NE(bytes.find(intTag("maxCon", 45)), std::string::npos);
}

TEST_F(PreferencesTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  writePref(0, "");
  prefs_.load(base_);
  prefs_.setUserName("first");
  ASSERT_TRUE(prefs_.save());
  std::string first = readFile("pref.met");
  prefs_.setUserName("second");
  ASSERT_TRUE(prefs_.save());
  EXPECT_NE(readFile("pref.met"), first);
  // No entry with ".tmp" anywhere in its name may remain after saving.
  for (const auto& entry : std::filesystem::directory_iterator(base_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(PreferencesTest, SaveThatFailsHalfwayKeepsThePreviousFileWhole) {
  writePref(0, "");
  prefs_.load(base_);
  ASSERT_TRUE(prefs_.save());
  const std::string before = readFile("pref.met");
  ASSERT_GT(before.size(), 200u);

  // Files may not grow past 100 bytes: the save runs out of room in the middle of the
  // settings, as it would on a full disk or in a crash.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  // Past the size limit SIGXFSZ would otherwise end the process; with it ignored, the write fails
  // instead and save can report that.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  prefs_.setUserName("changed");
  bool saved = prefs_.save();
  // Limit and handler are restored before any check, so a failed expectation cannot leave them in
  // force for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  // The old file is untouched, so save does not write into pref.met in place, and no partial
  // output is left behind.
  EXPECT_EQ(readFile("pref.met"), before);
  for (const auto& entry : std::filesystem::directory_iterator(base_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(PreferencesLimits, LimitRules) {
  struct Row {
    const char* name;
    float up_before, down_before;
    bool set_upload;
    float value;
    float up_after, down_after;
  } rows[] = {
      {"upload 2 caps download 10 at 6", 0, 10, true, 2, 2, 6},
      {"upload 7 caps download 40 at 28", 0, 40, true, 7, 7, 28},
      {"upload 10 leaves download free", 0, 100, true, 10, 10, 100},
      {"upload 4 with download 0 leaves it 0", 0, 0, true, 4, 4, 0},
      {"download 0 with upload 4 becomes 12", 4, 0, false, 0, 4, 12},
      {"download 40 with upload 7 becomes 28", 7, 0, false, 40, 7, 28},
      {"download 10 with upload 4 stays 10", 4, 0, false, 10, 4, 10},
      {"download 0 with upload 0 stays free", 0, 0, false, 0, 0, 0},
      {"download 50 with upload 12 stays 50", 12, 0, false, 50, 12, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Preferences p;
    p.uploadLimitKbps = row.up_before;
    p.downloadLimitKbps = row.down_before;
    // From the rows: setUploadLimit lowers only a non-zero download limit above its cap, whereas
    // setDownloadLimit turns 0 or too high a value into the cap. The cap is three times an upload
    // of 2 or 4, four times an upload of 7, and there is none from 10 up or with upload 0.
    if (row.set_upload) {
      p.setUploadLimit(row.value);
    } else {
      p.setDownloadLimit(row.value);
    }
    EXPECT_EQ(p.uploadLimitKbps, row.up_after);
    EXPECT_EQ(p.downloadLimitKbps, row.down_after);
  }
}

TEST(PreferencesPeakRate, SmoothsTowardsTheCurrentRate) {
  PeakRate peak(8.0f);
  peak.update(0);
  EXPECT_EQ(peak.kbps(), 8.0f) << "a zero rate changes nothing";
  peak.update(16);  // at least the peak: sample 16, mean (7 * 8 + 16) / 8 = 9, but never below 16
  EXPECT_EQ(peak.kbps(), 16.0f);
  peak.update(8);  // below: sample (3 * 16 + 8) / 4 = 14; mean (6 * 8 + 16 + 14) / 8 = 9.75
  EXPECT_EQ(peak.kbps(), 9.75f);
  // raise only ever lifts the peak: 20 replaces 9.75, and the 3 that follows leaves 20.
  peak.raise(20);
  EXPECT_EQ(peak.kbps(), 20.0f);
  peak.raise(3);
  EXPECT_EQ(peak.kbps(), 20.0f);
}

TEST_F(PreferencesTest, IdentityAndPathSetters) {
  prefs_.load(base_);
  prefs_.setUserName(std::string(70, 'n'));
  // Names longer than 64 characters are cut to 64.
  EXPECT_EQ(prefs_.userName(), std::string(64, 'n'));

  std::vector<uint32_t> told;
  prefs_.setClientIdListener([&told](uint32_t id) { told.push_back(id); });
  // The three-argument form also stores the server's address; the same ID given twice reaches the
  // listener once.
  prefs_.setClientId(0x0100007F, 0x0200007F, 4661);
  prefs_.setClientId(0x0100007F, 0x0200007F, 4661);
  EXPECT_EQ(told, std::vector<uint32_t>{0x0100007F}) << "only a change is told";
  EXPECT_EQ(prefs_.serverIp(), 0x0200007Fu);
  EXPECT_EQ(prefs_.identity().clientId(), 0x0100007Fu);

  prefs_.setIncomingDir(path("done"));
  // Setting the incoming directory creates it.
  EXPECT_TRUE(std::filesystem::is_directory(path("done")));

  std::vector<std::string> shown;
  {
    SinkCapture capture;
    size_t pending = 1;
    // The callback is asked on each setTempDir; while one download is pending the change is
    // refused with the message below and the old directory kept.
    prefs_.setPendingDownloads([&pending] { return pending; });
    EXPECT_FALSE(prefs_.setTempDir(path("t2")));
    EXPECT_EQ(prefs_.tempDir(), path("temp"));
    pending = 0;
    EXPECT_TRUE(prefs_.setTempDir(path("t2")));
    shown = capture.lines();
  }
  EXPECT_EQ(shown, std::vector<std::string>{"Can't change temporary directory with pending downloads."});
  EXPECT_EQ(prefs_.tempDir(), path("t2"));
  EXPECT_TRUE(std::filesystem::is_directory(path("t2")));
}

TEST_F(PreferencesTest, StoredDownloadDirectoriesAmongTheClientsFilesGiveWayToTheDefaults) {
  std::filesystem::create_directories(path("elsewhere"));
  std::filesystem::create_directory_symlink(base_, path("link to base"));
  // The expected messages show the stored path as written but the base in its canonical form.
  const std::string real_base = std::filesystem::canonical(base_).string();
  const std::string parent = std::filesystem::path(base_).parent_path().string();
  // incoming is a link to the base itself and temp is the base's parent: one case of each kind of
  // conflict.
  writePref(2, stringTag("incoming", path("link to base")) + stringTag("temp", parent));
  std::vector<std::string> shown;
  {
    SinkCapture capture;
    prefs_.load(base_);
    shown = capture.lines();
  }
  // A conflict does not reject the file: only the two directories fall back, each with one
  // message.
  ASSERT_EQ(prefs_.userName(), "abcde") << "the file is accepted";
  EXPECT_EQ(prefs_.incomingDir(), path("incoming"));
  EXPECT_EQ(prefs_.tempDir(), path("temp"));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "Can't use the stored incoming directory " + path("link to base") +
                           ": it is the client's own directory " + real_base +
                           ", whose files the client loads. The default " + path("incoming") + " is used.",
                       "Can't use the stored temporary directory " + parent + ": it contains the client's own directory " +
                           real_base + ", whose files the client loads. The default " + path("temp") + " is used."}));

  // Directories elsewhere are taken as stored, without a word.
  writePref(2, stringTag("incoming", path("elsewhere")) + stringTag("temp", path("elsewhere/temp")));
  Preferences again;
  again.setStringTable(&table_);
  SinkCapture capture;
  again.load(base_);
  EXPECT_EQ(again.incomingDir(), path("elsewhere"));
  EXPECT_EQ(again.tempDir(), path("elsewhere/temp"));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PreferencesTest, LanguageReadsTheNamedTableFromTheBaseDirectory) {
  writeFile("xx.str", "Titel\nWarteschlange\n");
  prefs_.load(base_);
  EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), "Queued");
  prefs_.setLanguage("xx");
  EXPECT_EQ(prefs_.language(), "xx.str");
  EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), "Warteschlange");
  EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_LOOKING), "Looking...");
}

TEST_F(PreferencesTest, FreshStartTakesTheProxyFromTheSystemSettings) {
  // With no pref.met, the proxy comes from proxy.conf in the base directory: an enabled socks=
  // entry with protocol SOCKSV5 gives a SOCKS5 proxy at that host and port.
  writeFile("proxy.conf", "ProxyEnable=1\nProxyServer=socks=127.0.0.9:1081\nprotocol=SOCKSV5\n");
  prefs_.load(base_);
  ProxySettings s = prefs_.proxy();
  EXPECT_EQ(s.type, PROXY_SOCKS5);
  EXPECT_EQ(s.host, "127.0.0.9");
  EXPECT_EQ(s.port, 1081);
}

}  // namespace
