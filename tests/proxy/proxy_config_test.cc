#include "proxy/proxy_config.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "proxy/connector.h"
#include "support/scratch_dir.h"

namespace {

class ProxyConfigTest : public ::testing::Test {
 protected:
  // A model over proxy.conf in a fresh directory, with the given environment.
  u9_pconfig loaded(const std::string& conf, u9_pconfig::Environment env = {}) {
    if (!conf.empty()) dir_.write("proxy.conf", conf);
    u9_pconfig config(path(), std::move(env));
    config.load();
    return config;
  }
  std::string path() const { return dir_.file("proxy.conf"); }

  support::ScratchDir dir_{"tn-proxy"};
};

TEST_F(ProxyConfigTest, SavedSocks4ProtocolKeepsVersion4ForTheSystemSocksEntry) {
  u9_pconfig c = loaded("ProxyServer=http=proxy:8080;socks=gw:1080\nprotocol=SOCKSV4\n");
  ASSERT_EQ(c.entries().size(), 2u);
  EXPECT_EQ(c.entries()[0].protocol, "http");
  EXPECT_EQ(c.entries()[0].host, "proxy");
  EXPECT_EQ(c.entries()[0].port, 8080);
  EXPECT_EQ(c.entries()[1].protocol, "SOCKSV4");
  EXPECT_EQ(c.entries()[1].host, "gw");
  EXPECT_EQ(c.entries()[1].port, 1080);
  EXPECT_EQ(c.current().protocol, "SOCKSV4");
  EXPECT_TRUE(c.entries()[1].fromSystem);
}

TEST_F(ProxyConfigTest, ProxyServerWithoutKeyGivesNoEntryAndANewHttpsEntry) {
  u9_pconfig c = loaded("ProxyServer=host:8080\n");
  ASSERT_EQ(c.entries().size(), 1u);
  EXPECT_EQ(c.current().protocol, "HTTPS");
  EXPECT_EQ(c.current().host, "");
  EXPECT_EQ(c.current().port, 3128);
  EXPECT_FALSE(c.enabled());
  EXPECT_TRUE(c.rememberPassword()) << "remember_password defaults to yes";
}

TEST_F(ProxyConfigTest, EntryPortsDefaultByProtocol) {
  EXPECT_EQ(ProxyEntry("h", "SOCKSV5", 0, false).port, 1080);
  EXPECT_EQ(ProxyEntry("h", "socksv4", 0, false).port, 1080);
  EXPECT_EQ(ProxyEntry("h", "HTTPS", 0, false).port, 3128);
  EXPECT_EQ(ProxyEntry("h", "sock", 0, false).port, 3128);
  EXPECT_EQ(ProxyEntry("h", "HTTPS", 8080, false).port, 8080);
}

TEST_F(ProxyConfigTest, EnvironmentNamesTheSystemProxies) {
  struct Row {
    const char* name;
    u9_pconfig::Environment env;
    bool enabled;
    int type;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } rows[] = {
      {"https_proxy URL with credentials", {{"https_proxy", "http://al%40ice:pw@127.0.0.2:3129/"}},
       true, PROXY_HTTPS, "127.0.0.2", 3129, "al@ice", "pw"},
      {"upper-case HTTPS_PROXY without scheme or port", {{"HTTPS_PROXY", "127.0.0.3"}}, true,
       PROXY_HTTPS, "127.0.0.3", 3128, "", ""},
      {"all_proxy socks5", {{"all_proxy", "socks5://127.0.0.4:1081"}}, true, PROXY_SOCKS5,
       "127.0.0.4", 1081, "", ""},
      {"ALL_PROXY socks4", {{"ALL_PROXY", "socks4://127.0.0.5"}}, true, PROXY_SOCKS4, "127.0.0.5",
       1080, "", ""},
      {"all_proxy with an http URL is not a SOCKS proxy", {{"all_proxy", "http://127.0.0.6:80"}},
       false, PROXY_NONE, "", 3128, "", ""},
      {"nothing set", {}, false, PROXY_NONE, "", 3128, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_pconfig c(dir_.file("absent.conf"), row.env);
    c.load();
    EXPECT_EQ(c.enabled(), row.enabled);
    ProxySettings s = c.toConnectorSettings();
    EXPECT_EQ(s.type, row.type);
    EXPECT_EQ(s.host, row.host);
    EXPECT_EQ(s.port, row.port);
    EXPECT_EQ(s.user, row.user);
    EXPECT_EQ(s.password, row.password);
  }
}

TEST_F(ProxyConfigTest, SavedEnableFlagWinsOverTheEnvironment) {
  u9_pconfig c = loaded("ProxyEnable=0\n", {{"https_proxy", "http://127.0.0.2:3129"}});
  EXPECT_FALSE(c.enabled());
  EXPECT_EQ(c.toConnectorSettings().type, PROXY_NONE);
  EXPECT_EQ(c.current().host, "127.0.0.2") << "the entry is still known";
}

TEST_F(ProxyConfigTest, SaveWritesTheSettingsFile) {
  u9_pconfig c = loaded("ProxyServer=http=proxy:8080;socks=gw:1080\nprotocol=SOCKSV4\n");
  c.setEnabled(false);
  c.setUser("alice");
  c.setPassword("s3cret");
  ASSERT_TRUE(c.save());
  EXPECT_EQ(dir_.readText("proxy.conf"),
            "# Proxy settings of Trellisnode\n"
            "ProxyEnable=0\n"
            "ProxyServer=http=proxy:8080;socks=gw:1080\n"
            "uname=alice\n"
            "pword=s3cret\n"
            "protocol=SOCKSV4\n"
            "remember_password=yes\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file may hold a password";
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  c.setRememberPassword(false);
  c.setEnabled(true);
  ASSERT_TRUE(c.save());
  u9_pconfig again = loaded("");
  EXPECT_EQ(again.password(), "");
  EXPECT_FALSE(again.rememberPassword());
  EXPECT_TRUE(again.enabled());
  EXPECT_EQ(again.user(), "alice");
  EXPECT_EQ(again.toConnectorSettings().type, PROXY_SOCKS4);
  EXPECT_EQ(again.toConnectorSettings().host, "gw");
}

TEST_F(ProxyConfigTest, ProxyServerKeepsTheCurrentEntryAndOneSystemEntryPerKey) {
  u9_pconfig c = loaded("ProxyServer=https=a:1;https=b:2;socks=c:3;http=d:4\nprotocol=SOCKSV5\n");
  // Current: the SOCKS entry, whose key "socks" took the saved protocol.
  EXPECT_EQ(c.current().host, "c");
  EXPECT_EQ(c.proxyServerText(), "https=a:1;socks=c:3;http=d:4");
  c.selectProtocol("HTTPS");
  EXPECT_EQ(c.current().host, "a");
  EXPECT_EQ(c.proxyServerText(), "https=a:1;socks=c:3;http=d:4");
  c.current().host = "z";
  EXPECT_EQ(c.proxyServerText(), "https=z:1;socks=c:3;http=d:4")
      << "the system entry b of the current key is left out";
}

TEST_F(ProxyConfigTest, ProxyServerTextStaysWithin511CharactersInWholeEntries) {
  std::string text = "https=" + std::string(300, 'a') + ":1;http=" + std::string(300, 'b') + ":2";
  u9_pconfig c = loaded("ProxyServer=" + text + "\n");
  std::string written = c.proxyServerText();
  EXPECT_LE(written.size(), 511u);
  EXPECT_EQ(written, "https=" + std::string(300, 'a') + ":1");
}

TEST_F(ProxyConfigTest, ChoosingATypeCreatesTheEntryWithAKnownHost) {
  u9_pconfig c = loaded("ProxyServer=http=proxy:8080\n");
  c.selectProtocol("SOCKSV5");
  EXPECT_EQ(c.current().protocol, "SOCKSV5");
  EXPECT_EQ(c.current().host, "proxy");
  EXPECT_EQ(c.current().port, 1080);
  c.setPortText("1081 (usual SOCKS)");
  EXPECT_EQ(c.current().port, 1081);
  size_t count = c.entries().size();
  c.selectProtocol("socksv5");
  EXPECT_EQ(c.entries().size(), count) << "protocol names compare without regard to case";
}

TEST_F(ProxyConfigTest, ConnectorTypeFollowsTheCurrentProtocol) {
  struct Row {
    const char* protocol;
    int type;
  } rows[] = {{"SOCKSV5", PROXY_SOCKS5}, {"socksv5", PROXY_SOCKS5}, {"SOCKSV4", PROXY_SOCKS4},
              {"HTTPS", PROXY_HTTPS},    {"http", PROXY_HTTPS},     {"ftp", PROXY_NONE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    u9_pconfig c = loaded("");
    c.selectProtocol(row.protocol);
    c.current().host = "127.0.0.1";
    c.setEnabled(true);
    EXPECT_EQ(c.toConnectorSettings().type, row.type);
    c.setEnabled(false);
    EXPECT_EQ(c.toConnectorSettings().type, PROXY_NONE);
  }
}

TEST_F(ProxyConfigTest, FailedSaveLeavesTheOldFileWhole) {
  u9_pconfig c = loaded("protocol=SOCKSV5\nuname=old\n");
  const std::string before = dir_.readText("proxy.conf");
  // Writes beyond a few bytes fail (EFBIG), so the new content cannot be written whole.
  c.setUser("new");
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  bool saved_ok = c.save();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(saved_ok);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";
  }
  EXPECT_EQ(dir_.readText("proxy.conf"), before);
}

TEST_F(ProxyConfigTest, GarbageEnvironmentValuesAreIgnored) {
  struct Row {
    const char* name;
    const char* variable;
    std::string value;
  } rows[] = {
      {"no host", "https_proxy", "http://:8080"},
      {"port not a number", "https_proxy", "http://127.0.0.2:80x"},
      {"port out of range", "HTTPS_PROXY", "127.0.0.2:65536"},
      {"port zero", "http_proxy", "127.0.0.2:0"},
      {"empty port", "http_proxy", "127.0.0.2:"},
      {"control characters", "https_proxy", "http://127.0.0.2\n:3128"},
      {"line break in the password", "https_proxy", "http://al:pw%0Aevil@127.0.0.2:3128"},
      {"space in the host", "https_proxy", "http://127.0.0 .2:3128"},
      {"IPv6 literal", "https_proxy", "http://[::1]:3128"},
      {"SOCKS URL in https_proxy", "https_proxy", "socks5://127.0.0.2:1080"},
      {"unknown scheme in all_proxy", "all_proxy", "ftp://127.0.0.2:21"},
      {"socks5 without host", "ALL_PROXY", "socks5://"},
      {"a very long value", "https_proxy", "http://" + std::string(5000, 'a') + ":3128"},
      {"binary bytes", "https_proxy", std::string("\xff\xfe\x01", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_pconfig c(dir_.file("absent.conf"), {{row.variable, row.value}});
    c.load();
    EXPECT_FALSE(c.enabled());
    ASSERT_EQ(c.entries().size(), 1u);
    EXPECT_EQ(c.current().host, "");
    EXPECT_EQ(c.toConnectorSettings().type, PROXY_NONE);
  }
}

TEST_F(ProxyConfigTest, SaveRefusesValuesThatWouldNotReadBack) {
  u9_pconfig c = loaded("protocol=SOCKSV5\nuname=old\n");
  const std::string before = dir_.readText("proxy.conf");
  struct Row {
    const char* name;
    std::function<void(u9_pconfig&)> change;
    const char* field;
  } rows[] = {
      {"line break in the password", [](u9_pconfig& m) { m.setPassword("pw\nProxyEnable=1"); }, "pword"},
      {"carriage return in the user", [](u9_pconfig& m) { m.setUser("al\rice"); }, "uname"},
      {"NUL in the user", [](u9_pconfig& m) { m.setUser(std::string("al\0ice", 6)); }, "uname"},
      {"semicolon in a host", [](u9_pconfig& m) { m.current().host = "a;https=evil"; }, "host of entry 1"},
      {"line break in the test host", [](u9_pconfig& m) { m.setTestTarget("h\n", 443); }, "test_host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_pconfig m = loaded("");
    row.change(m);
    EXPECT_EQ(m.invalidField(), row.field);
    EXPECT_FALSE(m.save());
    EXPECT_EQ(dir_.readText("proxy.conf"), before);
  }
  EXPECT_EQ(c.invalidField(), "");
}

TEST_F(ProxyConfigTest, SavedFilesByteForByte) {
  struct Row {
    const char* name;
    std::function<void(u9_pconfig&)> change;
    const char* file;
  } rows[] = {
      {"disabled, password remembered",
       [](u9_pconfig& m) {
         m.selectProtocol("SOCKSV5");
         m.current().host = "127.0.0.3";
         m.setUser("bob");
         m.setPassword("pw");
       },
       "# Proxy settings of Trellisnode\nProxyEnable=0\nProxyServer=socks=127.0.0.3:1080\n"
       "uname=bob\npword=pw\nprotocol=SOCKSV5\nremember_password=yes\n"},
      {"password not remembered",
       [](u9_pconfig& m) {
         m.setEnabled(true);
         m.current().host = "127.0.0.4";
         m.setPassword("pw");
         m.setRememberPassword(false);
       },
       "# Proxy settings of Trellisnode\nProxyEnable=1\nProxyServer=HTTPS=127.0.0.4:3128\n"
       "uname=\npword=\nprotocol=HTTPS\nremember_password=no\n"},
      {"test target",
       [](u9_pconfig& m) { m.setTestTarget("127.0.0.1", 4443); },
       "# Proxy settings of Trellisnode\nProxyEnable=0\nProxyServer=\n"
       "uname=\npword=\nprotocol=HTTPS\nremember_password=yes\ntest_host=127.0.0.1\ntest_port=4443\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(path());
    u9_pconfig m = loaded("");
    row.change(m);
    ASSERT_TRUE(m.save());
    EXPECT_EQ(dir_.readText("proxy.conf"), row.file);
    u9_pconfig again = loaded("");
    EXPECT_EQ(again.settingsText(), row.file) << "reads back as written";
  }
}

TEST_F(ProxyConfigTest, TestTargetDefaultsAndBadPortsKeepTheDefault) {
  u9_pconfig c = loaded("");
  EXPECT_EQ(c.testHost(), u9_pconfig::kDefaultTestHost);
  EXPECT_EQ(c.testPort(), 443);
  u9_pconfig bad = loaded("test_host=127.0.0.1\ntest_port=70000\n");
  EXPECT_EQ(bad.testHost(), "127.0.0.1");
  EXPECT_EQ(bad.testPort(), 443);
}

TEST_F(ProxyConfigTest, SaveAndApplyHandsTheSettingsToTheRegisteredConnector) {
  Connector connector;
  u9_pconfig c = loaded("");
  c.registerConnector(&connector);
  c.selectProtocol("SOCKSV4");
  c.current().host = "127.0.0.9";
  c.setEnabled(true);
  ASSERT_TRUE(c.saveAndApply());
  EXPECT_EQ(connector.settings(), c.toConnectorSettings());
  EXPECT_EQ(connector.settings().type, PROXY_SOCKS4);

  c.setUser("bad\nuser");
  EXPECT_FALSE(c.saveAndApply());
  EXPECT_EQ(connector.settings().user, "") << "a refused save changes nothing";
}

TEST_F(ProxyConfigTest, RemovingEntriesKeepsTheCurrentOne) {
  u9_pconfig c = loaded("ProxyServer=https=a:1;http=b:2;socks=c:3\nprotocol=SOCKSV5\n");
  ASSERT_EQ(c.current().host, "c");
  c.removeEntry(0);
  EXPECT_EQ(c.current().host, "c");
  c.removeEntry(c.currentIndex());
  EXPECT_EQ(c.current().host, "b");
  c.removeEntry(0);
  ASSERT_EQ(c.entries().size(), 1u) << "the list never becomes empty";
  EXPECT_EQ(c.current().protocol, "HTTPS");
  EXPECT_EQ(c.findEntry("https", "", 3128), 0u);
}

}  // namespace
