// The proxy test through real proxies on loopback (danted: SOCKS 4 and 5; microsocks: SOCKS 5
// with user and password; tinyproxy: HTTPS CONNECT) to an echo server the test starts, and
// its failures.
#include "proxy/proxy_tester.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proxy/loopback_servers.h"
#include "proxy/recording_progress.h"
#include "support/ports.h"
#include "support/scratch_dir.h"

namespace {

// The fixture shares one LoopbackProxies object across the whole suite through the static d_. Each
// test also gets its own scratch directory for the proxy config.
class ProxyTesterTest : public ::testing::Test {
 protected:
  // The object is created once per suite, so the proxy daemons and the target are set up once
  // rather than per test.
  static void SetUpTestSuite() { d_ = new LoopbackProxies("tn-ptest"); }
  static void TearDownTestSuite() {
    delete d_;
    // The pointer is reset to null after deletion so that no test can reach a freed object between
    // suites.
    d_ = nullptr;
  }

  // A model whose current entry is `protocol` at 127.0.0.1:port, enabled, testing against
  // the echo server.
  u9_pconfig model(const char* protocol, uint16_t port, const char* user = "", const char* password = "") {
    // The config file sits in this test's own scratch directory, so no two tests ever share saved
    // settings.
    u9_pconfig c(dir_.file("proxy.conf"), {});
    c.load();
    // selectProtocol picks which entry current() refers to, so the host and port set next land in
    // that protocol's entry.
    c.selectProtocol(protocol);
    c.current().host = "127.0.0.1";
    c.current().port = port;
    c.setUser(user);
    c.setPassword(password);
    c.setEnabled(true);
    // The test target is the fixture's echo server, so a success means the tester got through the
    // proxy to it.
    c.setTestTarget("127.0.0.1", d_->target.port());
    return c;
  }

  // This is a per-test member, so each test starts with a fresh directory.
  support::ScratchDir dir_{"tn-ptest-conf"};
  static LoopbackProxies* d_;
};

LoopbackProxies* ProxyTesterTest::d_ = nullptr;

TEST_F(ProxyTesterTest, SucceedsThroughEachKindOfProxy) {
  struct Row {
    const char* name;
    const char* protocol;
    const ProxyDaemon* daemon;
    const std::string* error;
    const char* user;
    const char* password;
  } rows[] = {
      {"SOCKS 5 through danted", "SOCKSV5", &d_->danted, &d_->danted_error, "", ""},
      {"SOCKS 4 through danted", "SOCKSV4", &d_->danted, &d_->danted_error, "", ""},
      {"SOCKS 5 with user and password through microsocks", "SOCKSV5", &d_->microsocks,
       &d_->microsocks_error, "alice", "s3cret"},
      {"HTTPS CONNECT through tinyproxy", "HTTPS", &d_->tinyproxy, &d_->tinyproxy_error, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An ASSERT inside the loop ends the whole test at the first unavailable daemon. SCOPED_TRACE
    // names the row that stopped it.
    ASSERT_EQ(*row.error, "") << "proxy daemon unavailable";
    u9_pconfig c = model(row.protocol, row.daemon->port(), row.user, row.password);
    RecordingProgress progress;
    EXPECT_EQ(testProxy(c, &progress, false), ProxyTestResult::kSuccess);
    // The expected lines are compared whole, so a success run must print exactly the lookup line,
    // the attempt line with the daemon's port, and the result.
    EXPECT_EQ(progress.lines,
              (std::vector<std::string>{"Looking up 127.0.0.1",
                                        "Attempting proxy connection through 127.0.0.1:" +
                                            std::to_string(row.daemon->port()),
                                        "[Test Results] Test was sucessful!"}));
  }
}

TEST_F(ProxyTesterTest, FailuresAreReportedAsSuch) {
  // Only danted and microsocks appear in the rows below, so tinyproxy's state does not matter
  // here.
  ASSERT_EQ(d_->danted_error, "");
  ASSERT_EQ(d_->microsocks_error, "");
  // This port serves two purposes: as the proxy port, nothing answers there; as the target port,
  // the proxy can reach nothing.
  const uint16_t nothing = support::freeTcpPort();
  struct Row {
    const char* name;
    const char* protocol;
    uint16_t proxy_port;
    const char* password;
    std::string test_host;
    uint16_t test_port;
    ProxyTestResult result;
    const char* text;
  } rows[] = {
      {"nothing listens at the proxy", "SOCKSV5", nothing, "", "127.0.0.1", d_->target.port(),
       ProxyTestResult::kConnectionFailed, "Connection failed."},
      {"the proxy cannot reach the target", "SOCKSV5", d_->danted.port(), "", "127.0.0.1", nothing,
       ProxyTestResult::kConnectionFailed, "Connection failed."},
      {"wrong password", "SOCKSV5", d_->microsocks.port(), "wrong", "127.0.0.1", d_->target.port(),
       ProxyTestResult::kConnectionFailed, "Connection failed."},
      {"unresolvable test host", "SOCKSV5", d_->danted.port(), "", "nonexistent.invalid",
       d_->target.port(), ProxyTestResult::kLookupFailed, "Could not lookup name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A non-empty password also sets the user "alice", the same user the success table gives
    // microsocks. For example, "wrong" yields alice/wrong, while "" leaves both empty.
    u9_pconfig c = model(row.protocol, row.proxy_port, *row.password ? "alice" : "", row.password);
    c.setTestTarget(row.test_host, row.test_port);
    RecordingProgress progress;
    EXPECT_EQ(testProxy(c, &progress, false), row.result);
    // The assertion runs before back(), because back() on an empty vector is undefined.
    ASSERT_FALSE(progress.lines.empty());
    // Only the last line is compared, since the earlier status lines differ from row to row.
    EXPECT_EQ(progress.lines.back(), std::string("[Test Results] ") + row.text);
  }
}

TEST_F(ProxyTesterTest, DisabledProxyIsReportedNotPassed) {
  u9_pconfig c = model("SOCKSV5", d_->danted.port());
  // The proxy is disabled after model() enabled it. The expected output is then the single
  // message, with no lookup or attempt line, so nothing was tried.
  c.setEnabled(false);
  RecordingProgress progress;
  EXPECT_EQ(testProxy(c, &progress, false), ProxyTestResult::kDisabled);
  EXPECT_EQ(progress.lines, (std::vector<std::string>{
                                "[Test Results] Proxy connections are not enabled: there is nothing to test."}));
}

TEST_F(ProxyTesterTest, QuietTestShowsNothing) {
  ASSERT_EQ(d_->tinyproxy_error, "");
  u9_pconfig c = model("HTTPS", d_->tinyproxy.port());
  // One recorder serves both runs. The empty check at the end therefore covers both the success
  // and the lookup failure in quiet mode.
  RecordingProgress progress;
  EXPECT_EQ(testProxy(c, &progress, true), ProxyTestResult::kSuccess);
  c.setTestTarget("nonexistent.invalid", 443);
  EXPECT_EQ(testProxy(c, &progress, true), ProxyTestResult::kLookupFailed);
  EXPECT_TRUE(progress.lines.empty());
}

// This is a plain test with no fixture and no daemons. It calls testProxySettings directly with
// hand-built settings.
TEST(ProxyTester, CancelEndsTheAttemptAsFailed) {
  // A proxy that accepts and never answers: only the cancel can end the test early.
  ScriptedProxy silent({{4, ""}, {1, ""}});
  ProxySettings s;
  s.type = PROXY_SOCKS5;
  s.host = "127.0.0.1";
  s.port = silent.port();
  RecordingProgress progress;
  // cancelled() answers true from the first poll. The expected result is kConnectionFailed, so a
  // cancel is reported as a failed connection.
  progress.cancel = true;
  EXPECT_EQ(testProxySettings(s, "127.0.0.1", 9, &progress, false), ProxyTestResult::kConnectionFailed);
}

}  // namespace
