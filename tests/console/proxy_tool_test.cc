// `trellisnode proxy`: the program itself, run on a scratch directory with a SOCKS 5 proxy
// (microsocks) and an echo server on loopback as the test target.
#include "console/proxy_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console_process.h"
#include "proxy/loopback_servers.h"
#include "pty_program.h"
#include "settings/preferences.h"
#include "support/child_process.h"
#include "support/ports.h"
#include "support/scratch_dir.h"

namespace {

// Status and output of one child run; status is -1 when the program did not exit within the wait.
struct ToolRun {
  int status;
  std::string out;
};

class ProxyToolTest : public ::testing::Test {
 protected:
  // setenv changes this test process's own environment, which every later child inherits, so a
  // password set by one test is cleared before the next.
  void TearDown() override { ::unsetenv("TRELLISNODE_PROXY_PASSWORD"); }
  // The proxy variables are cleared too because `show` with no saved settings falls back to them,
  // as the all_proxy test shows.
  void SetUp() override {
    // The tool must see only what each test gives it.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "TRELLISNODE_PROXY_PASSWORD"})
      ::unsetenv(name);
  }

  // Runs `trellisnode proxy ARGS... --dir DIR` with standard error joined to the output.
  ToolRun run(std::vector<std::string> args) {
    // The tool name "proxy" comes before the test's arguments and --dir comes last, so every run
    // reads and writes only this test's scratch directory.
    std::vector<std::string> argv = {std::string(TN_BINARY_DIR) + "/src/trellisnode", "proxy"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--dir");
    argv.push_back(dir_.str());
    const std::string log = dir_.file("tool.log");
    // merge_errors sends standard error into the same log, so error messages show up in r.out in
    // the order they were written.
    support::ChildProcess tool(argv, {.merge_errors = true, .log_path = log});
    // Waits at most 60 seconds; a run still going then gives status -1 through value_or.
    std::optional<int> status = tool.wait(std::chrono::seconds(60));
    return {status.value_or(-1), dir_.readText("tool.log")};
  }

  // One scratch directory per test, shared by all its runs, so what one run saves the next run
  // reads.
  support::ScratchDir dir_{"tn-ptool"};
};

TEST_F(ProxyToolTest, ShowListsTheProxiesTheCurrentOneAndTheUser) {
  // Two proxies are listed; protocol=SOCKSV4 selects the socks entry, which `show` marks with *
  // and reports as Current, and the password itself is only reported as "(set)".
  dir_.write("proxy.conf",
             "ProxyEnable=1\nProxyServer=http=127.0.0.2:8080;socks=127.0.0.3:1080\nuname=alice\n"
             "pword=s3cret\nprotocol=SOCKSV4\nremember_password=yes\n");
  ToolRun r = run({"show"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Proxy connections: enabled\n"
            "Proxies:\n"
            "  1. http 127.0.0.2:8080 (system)\n"
            "* 2. SOCKSV4 127.0.0.3:1080 (system)\n"
            "Current: SOCKSV4 127.0.0.3:1080 (system)\n"
            "User: alice\n"
            "Password: (set)\n"
            "Test target: www.example.com:443\n");
}

TEST_F(ProxyToolTest, ShowWithoutSettingsNamesTheEnvironmentProxy) {
  ::setenv("all_proxy", "socks5://127.0.0.4:1081", 1);
  ToolRun r = run({"show"});
  ::unsetenv("all_proxy");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Proxy connections: enabled\n"
            "Proxies:\n"
            "* 1. socksv5 127.0.0.4:1081 (system)\n"
            "Current: socksv5 127.0.0.4:1081 (system)\n"
            "User: (none)\n"
            "Password: (none)\n"
            "Test target: www.example.com:443\n");
}

TEST_F(ProxyToolTest, TestThroughASocks5ProxySavesAndPasses) {
  EchoServer target;
  ProxyDaemon microsocks;
  // A free loopback port for microsocks; start is expected to return an empty string when the
  // proxy is up.
  const uint16_t port = support::freeTcpPort();
  ASSERT_EQ(microsocks.start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port,
                             dir_.file("microsocks.log")),
            "");
  const std::string p = std::to_string(port), t = std::to_string(target.port());
  // --save keeps the options in proxy.conf; the expected file below shows the empty user and
  // password and the test target saved with them.
  ToolRun r = run({"test", "--enable", "--protocol", "SOCKSV5", "--host", "127.0.0.1", "--port", p, "--test-host",
               "127.0.0.1", "--test-port", t, "--save"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Looking up 127.0.0.1\nAttempting proxy connection through 127.0.0.1:" + p +
                       "\nTest was sucessful!\n");
  EXPECT_EQ(dir_.readText("proxy.conf"),
            "# Proxy settings of Trellisnode\nProxyEnable=1\nProxyServer=socks=127.0.0.1:" + p +
                "\nuname=\npword=\nprotocol=SOCKSV5\nremember_password=yes\ntest_host=127.0.0.1\ntest_port=" + t +
                "\n");
  // The saved settings alone make the same test.
  EXPECT_EQ(run({"test"}).status, 0);

  // With the proxy stopped, the same saved settings fail the test with status 1 and "Connection
  // failed.".
  microsocks.stop();
  r = run({"test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Looking up 127.0.0.1\nAttempting proxy connection through 127.0.0.1:" + p +
                       "\nConnection failed.\n");
}

TEST_F(ProxyToolTest, SavedChoiceReachesAnExistingClientsPreferences) {
  {
    // Saving default preferences first puts the client's own files in the directory before the
    // tool changes them.
    Preferences prefs;
    prefs.load(dir_.str());
    ASSERT_TRUE(prefs.save());
    ASSERT_FALSE(prefs.proxy().enabled());
  }
  // The saved choice must reach what Preferences loads, as the reload below shows: a SOCKS4 proxy
  // with user amy and no password.
  ToolRun r = run({"show", "--enable", "--protocol", "SOCKSV4", "--host", "127.0.0.9", "--port", "1081", "--user",
                   "amy", "--save"});
  ASSERT_EQ(r.status, 0) << r.out;
  Preferences prefs;
  prefs.load(dir_.str());
  EXPECT_EQ(prefs.proxy(), (ProxySettings{PROXY_SOCKS4, "127.0.0.9", 1081, "amy", ""}));

  // Switched off again: the client connects directly.
  ASSERT_EQ(run({"show", "--disable", "--save"}).status, 0);
  // A fresh Preferences rereads the directory, so the disabled state is checked as stored on disk.
  Preferences again;
  again.load(dir_.str());
  EXPECT_EQ(again.proxy().type, PROXY_NONE);
}

// The password comes from the environment (never from the command line), or from the
// terminal without echo with --password -.
TEST_F(ProxyToolTest, PasswordFromTheEnvironmentOrTheTerminal) {
  ::setenv("TRELLISNODE_PROXY_PASSWORD", "from-env", 1);
  // No --password is given: the password comes from TRELLISNODE_PROXY_PASSWORD alone and is saved
  // as pword.
  ToolRun r = run({"show", "--user", "amy", "--save"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Password: (set)\n"), std::string::npos) << r.out;
  EXPECT_NE(dir_.readText("proxy.conf").find("\npword=from-env\n"), std::string::npos) << dir_.readText("proxy.conf");
  ::unsetenv("TRELLISNODE_PROXY_PASSWORD");

  // A pseudo-terminal is needed because --password - asks on the terminal; the loop below checks
  // the typed password never appears on the screen, as echo is off.
  console_test::PtyProgram tool({std::string(TN_BINARY_DIR) + "/src/trellisnode", "proxy", "show", "--password", "-",
                                 "--save", "--dir", dir_.str()});
  ASSERT_TRUE(tool.started());
  // Keys are typed only once the prompt is on the cursor's row.
  ASSERT_TRUE(tool.waitFor([](const console_test::ScreenModel& s) { return s.cursorRow() == "Proxy password:"; }));
  tool.type("typed-secret\r");
  EXPECT_EQ(tool.waitExit(), 0);
  for (const std::string& row : tool.screen().rows()) EXPECT_EQ(row.find("typed-secret"), std::string::npos) << row;
  EXPECT_NE(dir_.readText("proxy.conf").find("\npword=typed-secret\n"), std::string::npos)
      << dir_.readText("proxy.conf");
}

// A running client holds its directory's lock and would overwrite proxy.conf and pref.met
// with its own copies: --save is refused while it runs, and works once it has quit.
TEST_F(ProxyToolTest, SaveIsRefusedWhileAClientRunsInTheDirectory) {
  const std::vector<std::string> change = {"show", "--enable", "--protocol", "SOCKSV4", "--host", "127.0.0.9",
                                           "--port", "1081", "--save"};
  {
    Preferences prefs;
    prefs.load(dir_.str());
    ASSERT_TRUE(prefs.save());
  }
  // A real client started on the same directory, bound to a test address; while it runs it holds
  // the directory's lock.
  console_test::ChildProcess client({std::string(TN_BINARY_DIR) + "/src/trellisnode", "--dir", dir_.str(), "--bind",
                                     console_test::address(5)});
  ASSERT_TRUE(client.started());
  client.transcript("vo");  // answered: the client has started and holds the lock
  // Kept to prove that a refused save leaves pref.met exactly as it was.
  const std::string pref_before = dir_.readText("pref.met");

  ToolRun r = run(change);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "trellisnode: proxy: not saved: a client is running in " + dir_.str() +
                       " and would overwrite the change; quit it (q) and save again\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("proxy.conf")));
  EXPECT_EQ(dir_.readText("pref.met"), pref_before);
  EXPECT_EQ(run({"show"}).status, 0) << "only saving is refused";

  // q asks the client to quit and y confirms; once it exits with 0 the lock is gone and the same
  // change saves.
  client.send("q");
  client.send("y");
  ASSERT_EQ(client.wait(std::chrono::seconds(30)), 0);
  r = run(change);
  ASSERT_EQ(r.status, 0) << r.out;
  Preferences prefs;
  prefs.load(dir_.str());
  EXPECT_EQ(prefs.proxy(), (ProxySettings{PROXY_SOCKS4, "127.0.0.9", 1081, "", ""}));
}

TEST_F(ProxyToolTest, FailedTestsExitWithOne) {
  ToolRun r = run({"test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Proxy connections are not enabled: there is nothing to test.\n");

  // The .invalid top-level domain is reserved and never resolves, so the lookup fails without any
  // network.
  r = run({"test", "--enable", "--protocol", "SOCKSV5", "--host", "127.0.0.1", "--test-host", "nonexistent.invalid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Looking up nonexistent.invalid\nCould not lookup name\n");
}

// Shared by two rows: a password after --password and --password with no value at all get the same
// message.
constexpr const char* kNoCommandLinePassword =
    "trellisnode: proxy: --password takes no password on the command line: set TRELLISNODE_PROXY_PASSWORD, or "
    "give --password - to be asked on the terminal\n";

// These rows call run_proxy_tool in-process with an empty input stream and compare the status and
// the first line of standard error.
TEST_F(ProxyToolTest, UsageErrorsAndRefusedSaves) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* env_password = nullptr;  // $TRELLISNODE_PROXY_PASSWORD, unset when null
  } rows[] = {
      {"no action", {}, 2, "trellisnode: proxy: say show, test or detect\n"},
      {"bad port", {"show", "--port", "99999"}, 2,
       "trellisnode: proxy: --port needs a port number from 1 to 65535, not '99999'\n"},
      {"bad protocol", {"show", "--protocol", "ftp"}, 2,
       "trellisnode: proxy: unknown protocol 'ftp' (HTTPS, SOCKSV5 or SOCKSV4)\n"},
      {"line break in the password", {"show", "--save"}, 1,
       "trellisnode: proxy: not saved: the pword holds a line break or another character that proxy.conf "
       "cannot keep\n",
       "a\nb"},
      {"a password on the command line", {"show", "--password", "s3cret", "--save"}, 2, kNoCommandLinePassword},
      {"--password without a value", {"show", "--password"}, 2, kNoCommandLinePassword},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set or cleared on every row, so no row sees the password of the row before it.
    if (row.env_password) {
      ::setenv("TRELLISNODE_PROXY_PASSWORD", row.env_password, 1);
    } else {
      ::unsetenv("TRELLISNODE_PROXY_PASSWORD");
    }
    std::vector<std::string> args = row.args;
    args.push_back("--dir");
    args.push_back(dir_.str());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::istringstream in;
    std::ostringstream out, err;
    // Unlike the child runs, argv starts at the action itself, with no program or tool name before
    // it.
    EXPECT_EQ(run_proxy_tool(int(argv.size()), argv.data(), in, out, err), row.status);
    // Up to and including the first line feed; with none, npos + 1 wraps to 0 and the compared
    // text is empty.
    EXPECT_EQ(err.str().substr(0, err.str().find('\n') + 1), row.out);
  }
  // Every row either fails before saving or is refused; none may leave a proxy.conf behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("proxy.conf"))) << "a refused save writes nothing";
}

}  // namespace

namespace {

// `trellisnode proxy detect` inside a user and network namespace of the test's own, where
// ports 1080 and 3128 and the subnet 127.0.0.0/24 belong to it alone: microsocks on
// 127.0.0.5:1080 is found, tested through to itself, kept and saved as the current proxy.
TEST(ProxyToolDetect, FindsASocksProxyInANetworkNamespace) {
  // findProgram gives an empty string for a program it cannot find, which the two checks below
  // rely on.
  const std::string unshare = findProgram("unshare"), microsocks = findProgram("microsocks");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed: the search of port 1080 needs a namespace";
  ASSERT_FALSE(microsocks.empty()) << "microsocks is not installed; scripts/bootstrap.sh installs it";
  support::ScratchDir dir{"tn-pdetect-tool"};
  // A trial `unshare -rn true` shows whether unprivileged user and network namespaces are allowed;
  // if not, the test is skipped instead of failing.
  support::ChildProcess probe({unshare, "-rn", "true"}, {.merge_errors = true, .log_path = dir.file("probe.log")});
  std::optional<int> probed = probe.wait(std::chrono::seconds(30));
  if (!probed || *probed != 0) {
    GTEST_SKIP() << "user and network namespaces are not permitted here (unshare -rn: " << dir.readText("probe.log")
                 << ")";
  }
  dir.write("detect.sh",
            "ip link set lo up || exit 3\n"
            "\"$1\" -i 127.0.0.5 -p 1080 >/dev/null 2>&1 &\n"
            "proxy=$!\n"
            "for i in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.5/1080) 2>/dev/null && break; sleep 0.05; done\n"
            "\"$2\" proxy detect --subnet 127.0.0.1 --test-host 127.0.0.5 --test-port 1080 --yes --save --dir \"$3\"\n"
            "status=$?\n"
            "kill $proxy\n"
            "exit $status\n");
  const std::string home = dir.file("home");
  // The arguments after the script path become $1, $2 and $3 inside it.
  support::ChildProcess detect({unshare, "-rn", "bash", dir.file("detect.sh"), microsocks,
                                std::string(TN_BINARY_DIR) + "/src/trellisnode", home},
                               {.merge_errors = true, .log_path = dir.file("detect.log")});
  std::optional<int> status = detect.wait(std::chrono::seconds(120));
  const std::string log = dir.readText("detect.log");
  ASSERT_TRUE(status.has_value()) << log;
  ASSERT_EQ(*status, 0) << log;
  // The steps in order; the progress lines between them ("  40%") depend on timing.
  std::vector<std::string> steps;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Lines of two or more characters ending in % are progress and are dropped; every other line
    // is a step.
    if (line.size() < 2 || line.back() != '%') steps.push_back(line);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"Looking for Proxy Servers", "Scanning possible subnet addresses",
                                             "Testing ports 1080 and 3128 for proxy", "Looking for SOCKS proxies",
                                             "Looking for HTTPS proxies", "Found:", "* 2. SOCKSV5 127.0.0.5:1080"}))
      << log;
  // The found proxy and test target are saved while proxy connections stay off, as ProxyEnable=0
  // shows.
  EXPECT_EQ(dir.readText("home/proxy.conf"),
            "# Proxy settings of Trellisnode\nProxyEnable=0\nProxyServer=socks=127.0.0.5:1080\nuname=\npword=\n"
            "protocol=SOCKSV5\nremember_password=yes\ntest_host=127.0.0.5\ntest_port=1080\n");
}

}  // namespace
