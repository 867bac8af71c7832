#include "proxy/proxy_config.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
