// The web shell served by a real client, asked by a real HTTP client on loopback.
#include "webshell/web_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/client_fixture.h"
#include "webshell/event_hub.h"
#include "core/ui_fanout.h"
#include "settings/message_sink.h"
#include "settings/preferences.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using client_test::RunningClient;
using json = nlohmann::json;

class WebShellTest : public ::testing::Test {
 protected:
  void start(const std::string& bind = "127.0.0.1", const std::function<void(WebShellOptions&)>& more = {}) {
    running_ = std::make_unique<RunningClient>(dir_.str());
    ASSERT_TRUE(running_->loaded());
    setCommandInterpreter(&running_->interpreter());
    // As the program does: status messages reach the front ends through a relay.
    relay_ = std::make_unique<StatusRelay>(&messageSink(), running_->client().notifier());
    previous_sink_ = setMessageSink(relay_.get());
    WebShellOptions options;
    options.base_dir = dir_.str();
    options.bind = bind;
    options.port = 0;
    options.exit = [this] { exits_.fetch_add(1); };
    if (more) more(options);
    shell_ = std::make_unique<WebShell>(running_->client(), options);
    ASSERT_TRUE(shell_->start());
    host_ = (bind == "0.0.0.0" ? "127.0.0.1" : bind) + ":" + std::to_string(shell_->port());
    if (bind == "127.0.0.1") cookie_ = launch(shell_->launchUrl());
  }
  // Opens a launch address as the browser does: the session cookie ("NAME=VALUE") it gives,
  // or "" when it gives none.
  std::string launch(const std::string& url) {
    const std::string target = url.substr(url.find('/', 7));
    auto r = stranger().Get(target);
    if (!r) return {};
    const std::string set = r->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  void TearDown() override {
    // The shell and its parts leave the client before it goes.
    shell_.reset();
    if (relay_) setMessageSink(previous_sink_);
    setCommandInterpreter(nullptr);
    running_.reset();
  }
  // A client with the owner's session.
  httplib::Client http() {
    httplib::Client c = stranger();
    if (!cookie_.empty()) c.set_default_headers({{"Cookie", cookie_}});
    return c;
  }
  // A client without one: another account of the machine, or a browser the client did not send.
  httplib::Client stranger() {
    httplib::Client c(host_.substr(0, host_.find(':')), shell_->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers pageHeaders() {
    return {{"Origin", "http://" + host_}, {"X-Tnd4-Token", shell_->token()}};
  }
  httplib::Result callOp(const json& body, const httplib::Headers& headers) {
    return http().Post("/api/call", headers, body.dump(), "application/json");
  }
  // The event stream's text until `done` says enough or `ms` pass.
  std::string stream(const std::function<bool(const std::string&)>& done, int ms = 5000) {
    std::string text;
    httplib::Client c = http();
    c.set_read_timeout(ms / 1000 + 1, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    c.Get("/events", [&](const char* data, size_t n) {
      text.append(data, n);
      return !done(text) && std::chrono::steady_clock::now() < until;
    });
    return text;
  }

  support::ScratchDir dir_;
  std::unique_ptr<RunningClient> running_;
  std::unique_ptr<StatusRelay> relay_;
  MessageSink* previous_sink_ = nullptr;
  std::unique_ptr<WebShell> shell_;
  std::string host_;
  std::string cookie_;  // the owner's session
  std::atomic<int> exits_{0};
};

// Who may read and change what: only the holder of a session of this run (or of the run's
// secret), from the shell's own address; a state change also from the shell's own page.
TEST_F(WebShellTest, OnlyTheOwnersBrowserIsServed) {
  start();
  const std::string port = std::to_string(shell_->port());
  const std::string origin = "http://" + host_;
  const std::string about = json{{"op", "about"}}.dump();
  const std::string secret_header = WebShell::kSecretHeader;
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      // Another account of the machine: loopback, the right Host, a forged Origin.
      {"the page, no session", "GET", "/", {}, 401},
      {"hello, no session", "GET", "/api/hello", {{"Origin", origin}}, 401},
      {"events, no session", "GET", "/events", {}, 401},
      {"the script, no session", "GET", "/shell/shell.js", {}, 401},
      {"a skin file, no session", "GET", "/ui/Default/index.html", {}, 401},
      {"a call, no session", "POST", "/api/call", {{"Origin", origin}, {"X-Tnd4-Token", std::string(32, '0')}}, 401},
      {"a made-up session", "GET", "/api/hello", {{"Cookie", shell_->cookieName() + "=" + std::string(32, 'a')}}, 401},
      {"another port's cookie", "GET", "/api/hello", {{"Cookie", "tnd4_session_1=" + cookie_.substr(cookie_.find('=') + 1)}}, 401},
      {"a wrong secret", "GET", "/api/hello", {{secret_header, std::string(32, '0')}}, 401},
      // The owner's browser.
      {"the page", "GET", "/", {{"Cookie", cookie_}}, 200},
      {"hello", "GET", "/api/hello", {{"Cookie", cookie_}}, 200},
      {"another name for the shell", "GET", "/api/hello", {{"Cookie", cookie_}, {"Host", "localhost:" + port}}, 200},
      {"a rebinding name", "GET", "/api/hello", {{"Cookie", cookie_}, {"Host", "evil.example:" + port}}, 421},
      {"no token", "POST", "/api/call", {{"Cookie", cookie_}, {"Origin", origin}}, 403},
      {"wrong token", "POST", "/api/call", {{"Cookie", cookie_}, {"Origin", origin}, {"X-Tnd4-Token", std::string(32, '0')}}, 403},
      {"foreign origin", "POST", "/api/call", {{"Cookie", cookie_}, {"Origin", "http://evil.example"}, {"X-Tnd4-Token", shell_->token()}}, 403},
      {"no origin", "POST", "/api/call", {{"Cookie", cookie_}, {"X-Tnd4-Token", shell_->token()}}, 403},
      {"the page's call", "POST", "/api/call", {{"Cookie", cookie_}, {"Origin", origin}, {"X-Tnd4-Token", shell_->token()}}, 200},
      // A script of the owner's that read the secret file.
      {"the secret", "GET", "/api/hello", {{secret_header, shell_->secret()}}, 200},
      {"the secret's call", "POST", "/api/call", {{secret_header, shell_->secret()}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result r = std::string(c.method) == "GET" ? stranger().Get(c.path, c.headers)
                                                       : stranger().Post(c.path, c.headers, about, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r->body.find(shell_->token()), std::string::npos);
    }
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // A browser without a session is told how to open the client's page.
  auto how = stranger().Get("/");
  EXPECT_NE(how->body.find("trellisnode --open"), std::string::npos);
  EXPECT_EQ(how->body.find("CTRL="), std::string::npos);

  // A launch address is good once.
  const std::string url = shell_->launchUrl();
  auto first = stranger().Get(url.substr(url.find('/', 7)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const std::string set = first->get_header_value("Set-Cookie");
  for (const char* part : {"HttpOnly", "SameSite=Strict", "Path=/"}) EXPECT_NE(set.find(part), std::string::npos) << part;
  auto again = stranger().Get(url.substr(url.find('/', 7)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  EXPECT_EQ(stranger().Get("/open?code=" + std::string(32, 'f'))->status, 403);

  // Every answer forbids framing and sniffing.
  auto page = http().Get("/");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  // The options never carry the remote-control password.
  running_->run("pass bob hunter2");
  auto options = callOp(json{{"op", "options"}}, pageHeaders());
  ASSERT_TRUE(options);
  EXPECT_EQ(options->body.find("hunter2"), std::string::npos);
}

// Another account of the machine: it reaches the page over loopback like the owner, but
// can read neither the secret nor anything through the page.
TEST_F(WebShellTest, AnotherAccountOfTheMachineGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account (uid 65534)";
  start();
  const std::string port = std::to_string(shell_->port());
  const std::string hello = "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
                            "\r\nConnection: close\r\n\r\n";
  const std::string body = R"({"op":"command","text":"vo"})";
  const std::string call = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port +
                           "\r\nX-Tnd4-Token: " + std::string(32, '0') + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string secret_path = dir_.file(WebShell::kSecretFile);
  // What the other account saw: whether it could open the secret, and the two answers.
  struct Seen {
    int secret_errno = 0;
    char answers[2][4096] = {};
  };
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent's other threads may hold the allocator's locks.
    static Seen seen;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(secret_path.c_str(), O_RDONLY);
    seen.secret_errno = fd < 0 ? errno : 0;
    const std::string* requests[2] = {&hello, &call};
    for (int i = 0; i < 2; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(shell_->port());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      [[maybe_unused]] ssize_t sent = ::send(s, requests[i]->data(), requests[i]->size(), 0);
      size_t got = 0;
      ssize_t n;
      while (got < sizeof seen.answers[i] - 1 && (n = ::recv(s, seen.answers[i] + got, sizeof seen.answers[i] - 1 - got, 0)) > 0) {
        got += size_t(n);
      }
      ::close(s);
    }
    [[maybe_unused]] ssize_t written = ::write(channel[1], &seen, sizeof seen);
    ::_exit(0);
  }
  ::close(channel[1]);
  Seen seen;
  size_t got = 0;
  ssize_t n;
  while (got < sizeof seen && (n = ::read(channel[0], reinterpret_cast<char*>(&seen) + got, sizeof seen - got)) > 0) got += size_t(n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(got, sizeof seen);
  EXPECT_EQ(seen.secret_errno, EACCES);
  for (const char* answer : seen.answers) {
    const std::string text(answer);
    EXPECT_EQ(text.rfind("HTTP/1.1 401 ", 0), 0u) << text;
    EXPECT_EQ(text.find(shell_->token()), std::string::npos);
    EXPECT_EQ(text.find("Listen Port"), std::string::npos) << "no `vo` output";
  }
}

// Pages that stopped reading and connections that trickle in never keep the owner out.
TEST_F(WebShellTest, TricklersAndStalledStreamsDoNotLockTheOwnerOut) {
  start("127.0.0.1", [](WebShellOptions& options) { options.limits.max_per_address = 16; });
  auto raw = [this](const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(shell_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }
    return fd;
  };
  std::vector<int> held;
  // Streams of the owner's that never read, as many as there are places.
  const std::string events = "GET /events HTTP/1.1\r\nHost: " + host_ + "\r\nCookie: " + cookie_ + "\r\n\r\n";
  for (size_t i = 0; i < EventHub::kMaxSubscribers; ++i) held.push_back(raw(events));
  // And more trickling connections than the address may hold.
  for (int i = 0; i < 40; ++i) held.push_back(raw("GET / HTTP/1.1\r\nX-Slow: 1\r\n"));
  // The owner's page still loads and gets a stream of its own.
  auto hello = http().Get("/api/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  const std::string text = stream([](const std::string& t) { return t.find("event: header") != std::string::npos; });
  EXPECT_NE(text.find("event: hello"), std::string::npos);
  EXPECT_LE(shell_->connections(), 16u + 2u);
  for (int fd : held) ::close(fd);
}

// The run's secret and the launch page are files only the owner can read.
TEST_F(WebShellTest, TheSecretAndTheLaunchPageAreTheOwnersFilesOnly) {
  start();
  const std::string secret_path = dir_.file(WebShell::kSecretFile);
  struct stat st {};
  ASSERT_EQ(::stat(secret_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.readText(WebShell::kSecretFile), shell_->secret() + "\n");
  std::string error;
  const std::string launch_path = shell_->writeLaunchFile(error);
  ASSERT_EQ(launch_path, dir_.file(WebShell::kLaunchFile)) << error;
  ASSERT_EQ(::stat(launch_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string page = dir_.readText(WebShell::kLaunchFile);
  const size_t at = page.find("url=http://" + host_ + "/open?code=");
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_EQ(page.find(shell_->secret()), std::string::npos);
  // The address in it opens the page once.
  const size_t from = page.find("http://", at);
  EXPECT_FALSE(launch(page.substr(from, page.find('"', from) - from)).empty());
  shell_->stop();
  EXPECT_FALSE(std::filesystem::exists(secret_path)) << "a stopped run's secret goes with it";
}

TEST_F(WebShellTest, CommandRunsThroughTheInterpreterWithItsOwnOutput) {
  start();
  auto r = callOp(json{{"op", "command"}, {"text", "?"}}, pageHeaders());
  ASSERT_TRUE(r);
  json answer = json::parse(r->body);
  ASSERT_TRUE(answer["lines"].is_array());
  const std::vector<std::string> console = running_->run("?");
  EXPECT_EQ(answer["lines"].get<std::vector<std::string>>(), console);
  // A line end in the text cannot start a second command.
  r = callOp(json{{"op", "command"}, {"text", "name alice\nname mallory"}}, pageHeaders());
  ASSERT_TRUE(r);
  EXPECT_NE(running_->client().prefs().userName(), "mallory");
  EXPECT_EQ(running_->client().prefs().userName().rfind("alice", 0), 0u);
}

TEST_F(WebShellTest, StatusTextsReachThePageAsDataWhateverTheyHold) {
  start();
  const std::string hostile = "say \"hi\" \\\" </script><img src=x onerror=alert(1)>";
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    messageSink().print("%s", hostile.c_str());
  });
  const std::string text = stream([&](const std::string& t) { return t.find("onerror") != std::string::npos; });
  later.join();
  const size_t at = text.rfind("event: status\ndata: ");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t from = at + std::string("event: status\ndata: ").size();
  const json event = json::parse(text.substr(from, text.find('\n', from) - from));
  EXPECT_EQ(event["text"], hostile);
}

TEST_F(WebShellTest, ManyChangesWithinATickGoOutAsOneBatch) {
  start();
  // The stream's first events, then a burst of 40 downloads added one command at a time.
  std::atomic<bool> streaming{false};
  std::thread burst([&] {
    support::eventually([&] { return streaming.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 40; ++i) {
      char link[200];
      std::snprintf(link, sizeof link, "dllink tnd4://|file|f%02d.bin|%d|%032x|", i, 1000 + i, i + 1);
      running_->run(link);
    }
  });
  const std::string text = stream([&](const std::string& t) {
    streaming.store(true);
    return t.find("f39.bin") != std::string::npos;
  });
  burst.join();
  ASSERT_NE(text.find("f39.bin"), std::string::npos);
  size_t batches = 0;
  for (size_t at = text.find("\"view\":\"dlView\""); at != std::string::npos; at = text.find("\"view\":\"dlView\"", at + 1)) ++batches;
  // The snapshot, then far fewer batches than downloads.
  EXPECT_LE(batches, 12u);
}

// What a page shows after the events of one stream, applied as the page applies them: the
// header's users pane and connection, the title, and the cells of the downloads' row "r".
struct ShownState {
  std::string users;
  bool connected = false;
  std::string title;
  std::string row;
  friend bool operator==(const ShownState&, const ShownState&) = default;
};

ShownState applyStream(const std::string& text) {
  ShownState shown;
  for (size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string event = text.substr(at, end - at);
    const size_t data = event.find("\ndata: ");
    if (event.rfind("event: ", 0) != 0 || data == std::string::npos) continue;
    const std::string type = event.substr(7, data - 7);
    const json value = json::parse(event.substr(data + 7), nullptr, false);
    if (type == "header") {
      shown.users = value["users"];
      shown.connected = value["connected"];
      shown.title = value["title"];
    } else if (type == "connected") {
      shown.title = "Trellisnode Connected To: " + value["server"].get<std::string>();
    } else if (type == "disconnected") {
      shown.title = "Trellisnode Connected To: Offline";
    } else if (type == "view" && value["view"] == "dlView") {
      if (value.value("reset", false)) shown.row.clear();
      for (const json& row : value.value("rows", json::array())) {
        if (row["k"] == "r") shown.row = row["c"][0];
      }
      for (const json& key : value.value("removed", json::array())) {
        if (key == "r") shown.row.clear();
      }
    }
  }
  return shown;
}

// A stream opened while the state differs from what the last batch sent, which then returns
// to it before the next batch, and a publisher that keeps changing the downloads meanwhile:
// every stream ends at the latest state, whatever it was first shown.
TEST_F(WebShellTest, EveryNewStreamEndsAtTheLatestState) {
  std::atomic<int> downloads{1};
  start("127.0.0.1", [&](WebShellOptions& options) {
    options.tables = [&](const std::string& view) {
      ViewTable table;
      table.columns = {"N"};
      if (view == "dlView") table.rows.push_back({"r", {std::to_string(downloads.load())}, json::object()});
      return table;
    };
  });
  const std::string server = "alpha";
  shell_->connected(server);
  shell_->serverCounts(7, 70);
  const ShownState latest{"Users: 7   Files: 70", true, "Trellisnode Connected To: alpha", "1"};
  // A first page, so that batches are built, and the state is in them.
  std::atomic<bool> rounds_done{false};
  std::vector<std::string> texts(EventHub::kMaxSubscribers - 1);
  std::vector<std::thread> pages;
  auto open = [&](size_t i) {
    pages.emplace_back([&, i] {
      texts[i] = stream([&](const std::string& t) { return rounds_done.load() && applyStream(t) == latest; }, 8000);
    });
  };
  open(0);
  ASSERT_TRUE(support::eventually([&] { return shell_->connections() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(WebShell::kTickMs * 2));
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int n = 2; publishing.load(); ++n) {
      downloads.store(n);
      shell_->downloadsRefresh();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    downloads.store(1);
    shell_->downloadsRefresh();
  });
  for (size_t i = 1; i < texts.size(); ++i) {
    // The link drops and comes back between two batches: a stream opened in between is
    // first shown the drop.
    shell_->disconnected();
    const size_t before = shell_->connections();
    open(i);
    support::eventually([&] { return shell_->connections() > before; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shell_->connected(server);
    shell_->serverCounts(7, 70);
    std::this_thread::sleep_for(std::chrono::milliseconds(WebShell::kTickMs * 2));
  }
  publishing.store(false);
  publisher.join();
  rounds_done.store(true);
  for (std::thread& page : pages) page.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const ShownState shown = applyStream(texts[i]);
    EXPECT_EQ(shown.users, latest.users);
    EXPECT_EQ(shown.connected, latest.connected);
    EXPECT_EQ(shown.title, latest.title);
    EXPECT_EQ(shown.row, latest.row);
  }
}

// A folder added while a page watches: its files reach the Shared tab when the hasher has
// taken them, with no reload (the hasher tells the core nothing the shell hears of).
TEST_F(WebShellTest, FilesTheHasherAddsReachAnOpenPage) {
  start();
  const std::string folder = dir_.str() + "/to share";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/evening-light.bin") << std::string(5000, 'x');
  std::atomic<bool> streaming{false};
  std::thread add([&] {
    support::eventually([&] { return streaming.load(); });
    running_->run("a " + folder);
  });
  // The snapshot comes first, without the folder and its file; later view events have them.
  auto afterSnapshot = [](const std::string& t, const std::string& view) {
    const size_t first = t.find("\"view\":\"" + view + "\"");
    return first == std::string::npos ? std::string::npos : t.find("\n\n", first);
  };
  auto later = [&](const std::string& t, const std::string& view, const std::string& what) {
    const size_t at = afterSnapshot(t, view);
    return at != std::string::npos && t.find("\"view\":\"" + view + "\"", at) != std::string::npos &&
           t.find(what, t.find("\"view\":\"" + view + "\"", at)) != std::string::npos;
  };
  const std::string text = stream([&](const std::string& t) {
    streaming.store(true);
    return later(t, "shareList", "evening-light.bin") && later(t, "shareTree", "to share");
  }, 10000);
  add.join();
  EXPECT_EQ(text.substr(0, afterSnapshot(text, "shareList")).find("evening-light.bin"), std::string::npos);
  EXPECT_TRUE(later(text, "shareList", "evening-light.bin"));
  EXPECT_TRUE(later(text, "shareTree", "to share"));
}

// The tag editor's calls on a shared file: its tags, one added, one removed; a bad hash and
// an operation that is not the editor's are refused.
TEST_F(WebShellTest, TheTagEditorsCallsEditASharedFile) {
  start();
  const std::string folder = dir_.str() + "/tagged";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/notes.txt") << "words to share";
  running_->run("a " + folder);
  std::string hash;
  ASSERT_TRUE(support::eventually([&] {
    FileRecordList& shared = running_->client().sharedFiles();
    u9_lock_guard hold(shared.lock());
    if (shared.count() != 1) return false;
    hash = dynamic_cast<const FileRecord&>(*shared.items()[0]).hash().toHex();
    return true;
  }));
  auto tags = [&](const json& body) { return json::parse(callOp(body, pageHeaders())->body); };
  auto valueOf = [](const json& answer, const std::string& name) -> std::string {
    for (const json& tag : answer.value("tags", json::array())) {
      if (tag["name"] == name) return tag["value"].get<std::string>();
    }
    return "(none)";
  };
  const json got = tags(json{{"op", "tagsGet"}, {"hash", hash}});
  EXPECT_EQ(got["columns"], (json{"Tag Name", "Tag Value", "Tag Type"}));
  EXPECT_EQ(valueOf(got, "Artist"), "(none)");
  const json added = tags(json{{"op", "tagsAdd"}, {"hash", hash}, {"name", "Artist"}, {"value", "Someone"}});
  EXPECT_FALSE(added.contains("message")) << added.dump();
  EXPECT_EQ(valueOf(added, "Artist"), "Someone");
  EXPECT_EQ(valueOf(tags(json{{"op", "tagsRemove"}, {"hash", hash}, {"name", "Artist"}}), "Artist"), "(none)");
  EXPECT_EQ(tags(json{{"op", "tagsGet"}, {"hash", "not a hash"}})["error"], "Not a file hash.");
  EXPECT_EQ(tags(json{{"op", "tagsFrobnicate"}, {"hash", hash}})["error"], "Unknown operation.");
}

TEST_F(WebShellTest, ExitStopsTheClientAndASkinChoiceIsKeptInTheLayout) {
  start();
  std::filesystem::create_directories(dir_.str() + "/ui/Night");
  std::ofstream(dir_.str() + "/ui/Night/index.html") << "<table><tr><td CTRL=\"dlView\"></td></tr></table>";
  auto r = callOp(json{{"op", "skin"}, {"name", "Night"}}, pageHeaders());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["lines"][0], "Skin will change when you restart the trellis.");
  EXPECT_EQ(json::parse(callOp(json{{"op", "skin"}, {"name", "../x"}}, pageHeaders())->body)["error"], "No such skin.");
  std::ifstream layout(dir_.str() + "/layout.dat");
  const json saved = json::parse(layout);
  EXPECT_EQ(saved["skin"], "Night");
  // The page of the chosen skin is served from its own folder; a missing one leaves the
  // view empty.
  auto home = http().Get("/");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 303);
  EXPECT_EQ(home->get_header_value("Location"), "/ui/Night/");
  EXPECT_NE(http().Get("/ui/Night/")->body.find("CTRL=\"dlView\""), std::string::npos);
  std::filesystem::remove_all(dir_.str() + "/ui/Night");
  auto empty = http().Get("/ui/Night/");
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body.find("CTRL"), std::string::npos);
  callOp(json{{"op", "exit"}}, pageHeaders());
  EXPECT_EQ(exits_.load(), 1);
}

// A web port another program holds is never taken for the page: the next free port is,
// and the client says so (the address it prints is then its own).
TEST_F(WebShellTest, ATakenPortGivesTheNextFreeOneAndSaysSo) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length);
  const uint16_t taken = ntohs(at.sin_port);
  // What the shell says, in place of the client's own sink once the client is up.
  support::CaptureSink said({.install = false});
  start("127.0.0.1", [taken, &said](WebShellOptions& o) {
    o.port = taken;
    setMessageSink(&said);
  });
  EXPECT_GT(shell_->port(), taken);
  EXPECT_LE(shell_->port(), taken + 20);
  EXPECT_TRUE(said.has("The page's port " + std::to_string(taken) + " is taken by another program; the page is on port " +
                       std::to_string(shell_->port()) + "."));
  auto r = http().Get("/api/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the page answers on the port it took";
  ::close(holder);
  // `said` is the sink: the shell goes, and the client's sink is put back, before it does.
  shell_.reset();
  setMessageSink(previous_sink_);
  relay_.reset();
}

// A skin's page links its own files relative to its folder; a link inside the skins'
// folder never leads out of it.
TEST_F(WebShellTest, ASkinsFilesAreServedFromItsFolderAndNoLinkLeadsOut) {
  start();
  const std::string ui = dir_.str() + "/ui";
  std::filesystem::create_directories(ui + "/Night Sky/img");
  std::ofstream(ui + "/Night Sky/index.html") << "<link rel=\"stylesheet\" href=\"style.css\"><img src=\"img/logo.png\">";
  std::ofstream(ui + "/Night Sky/style.css") << "body { color: red }";
  std::ofstream(ui + "/Night Sky/img/logo.png") << "PNG";
  std::ofstream(dir_.str() + "/outside.txt") << "not for the page";
  std::filesystem::create_symlink(dir_.str() + "/outside.txt", ui + "/Night Sky/linked.css");
  std::filesystem::create_directory_symlink(dir_.str(), ui + "/Night Sky/up");
  ASSERT_EQ(json::parse(callOp(json{{"op", "skin"}, {"name", "Night Sky"}}, pageHeaders())->body).value("error", ""), "");
  auto home = http().Get("/");
  ASSERT_TRUE(home);
  // (The HTTP client library hands the Location header over percent-decoded.)
  EXPECT_EQ(home->status, 303);
  EXPECT_EQ(home->get_header_value("Location"), "/ui/Night Sky/");
  struct Row {
    const char* path;
    int status;
    const char* body;  // the start of the answer, for a 200
  } rows[] = {
      {"/ui/Night%20Sky/", 200, "<link"},
      {"/ui/Night%20Sky/style.css", 200, "body { color: red }"},
      {"/ui/Night%20Sky/img/logo.png", 200, "PNG"},
      {"/ui/Night%20Sky/linked.css", 404, ""},
      {"/ui/Night%20Sky/up/outside.txt", 404, ""},
      {"/ui/Night%20Sky/../../outside.txt", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = http().Get(row.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    if (row.status == 200) {
      EXPECT_EQ(r->body.rfind(row.body, 0), 0u) << r->body;
    }
  }
  EXPECT_EQ(stranger().Get("/ui/Night%20Sky/style.css")->status, 401) << "a skin's files need a session too";
}

// A browser keeps connections open between requests (and opens some before it has one to
// send): stopping does not wait for them to time out (the read timeout is 10 s).
TEST_F(WebShellTest, StoppingDoesNotWaitForTheConnectionsABrowserKeepsOpen) {
  start();
  auto connectTo = [this] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(shell_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  const int silent = connectTo();  // says nothing
  const int kept = connectTo();    // one request, then kept alive
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  ASSERT_EQ(::send(kept, request.data(), request.size(), 0), ssize_t(request.size()));
  char buffer[4096];
  ASSERT_GT(::recv(kept, buffer, sizeof buffer, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are with workers now

  const auto began = std::chrono::steady_clock::now();
  shell_->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, std::chrono::seconds(3));
  // Both were ended by the shell, not by this side.
  for (const int fd : {silent, kept}) {
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(got, 0);
    ::close(fd);
  }
}

TEST_F(WebShellTest, OnAnotherAddressOnlyALoggedInBrowserIsServed) {
  // Another loopback address stands for a network address: not the loopback default.
  const std::string bind = "127.0.0.77";
  start(bind);
  running_->run("pass bob secret");
  auto page = http().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("action=\"/login\""), std::string::npos);
  EXPECT_EQ(http().Get("/api/hello")->status, 401);
  auto wrong = http().Post("/login", "name=bob&pass=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  // Right after a failure the address waits, even with the right password: the attempt is
  // held and answered when due, not refused.
  const auto asked = std::chrono::steady_clock::now();
  auto right = http().Post("/login", "name=bob&pass=secret", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  const std::string pair = cookie.substr(0, cookie.find(';'));
  auto hello = http().Get("/api/hello", {{"Cookie", pair}});
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(json::parse(hello->body)["token"], shell_->token());
  // The password changes: every session made with the old one ends.
  running_->run("pass bob other");
  EXPECT_EQ(http().Get("/api/hello", {{"Cookie", pair}})->status, 401);
}

// On every address of the machine, the page answers to the machine's own names and
// addresses, and says them all.
TEST_F(WebShellTest, OnAllAddressesThePageAnswersToTheMachinesOwnNames) {
  start("0.0.0.0", [](WebShellOptions& options) { options.hosts = {"nas.home.arpa"}; });
  const std::string port = std::to_string(shell_->port());
  const std::vector<std::string> addresses = shell_->addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.front(), "http://127.0.0.1:" + port + "/");
  std::vector<std::string> hosts{"localhost", "nas.home.arpa"};
  for (const std::string& address : addresses) hosts.push_back(address.substr(7, address.size() - 9 - port.size()));
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    auto page = stranger().Get("/", {{"Host", host + ":" + port}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("action=\"/login\""), std::string::npos);
  }
  EXPECT_EQ(stranger().Get("/", {{"Host", "evil.example:" + port}})->status, 421);
}

TEST_F(WebShellTest, AnAdPageIsServedAsASandboxWithoutAWayToTheShell) {
  std::filesystem::create_directory(dir_.file("ads"));
  dir_.write("ads/spring.html", "<p>spring</p>\n");
  dir_.write("secret.txt", "not an ad\n");
  start();
  auto ad = http().Get("/ads/spring.html");
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->status, 200);
  EXPECT_EQ(ad->body, "<p>spring</p>\n");
  // One policy, the ad's own: a sandbox of its own origin, no calls, no forms, framed by
  // the shell's page only.
  EXPECT_EQ(ad->get_header_value_count("Content-Security-Policy"), 1u);
  const std::string policy = ad->get_header_value("Content-Security-Policy");
  for (const char* part : {"sandbox allow-scripts;", "connect-src 'none'", "form-action 'none'", "frame-ancestors 'self'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(policy.find("allow-same-origin"), std::string::npos);
  EXPECT_EQ(ad->get_header_value_count("X-Frame-Options"), 1u);
  EXPECT_EQ(ad->get_header_value("X-Frame-Options"), "SAMEORIGIN");

  for (const char* path : {"/ads/..%2Fsecret.txt", "/ads/../secret.txt", "/ads/%2E%2E%2Fsecret.txt", "/ads/missing.html",
                           "/ads/.", "/ads/%00x"}) {
    auto r = http().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_NE(r->status, 200) << path;
    EXPECT_EQ(r->body.find("not an ad"), std::string::npos) << path;
  }
}

TEST_F(WebShellTest, TheAdAndHomeSettingsAreCheckedSavedAndGiveTheVersionPage) {
  start();
  auto state = [&](const json& body) { return json::parse(callOp(body, pageHeaders())->body); };
  json empty = state({{"op", "adsGet"}});
  EXPECT_EQ(empty["adServer"], "");
  EXPECT_EQ(empty["homePage"], "");
  EXPECT_EQ(empty["versionPage"], "") << "no home page set: the local one";
  EXPECT_EQ(empty["banner"]["available"], false);

  for (const json& bad : {json{{"op", "adsSet"}, {"adServer", "file:///etc"}}, json{{"op", "adsSet"}, {"homePage", "javascript:x"}},
                          json{{"op", "adsSet"}, {"homePage", "http://h/\"'x"}}}) {
    EXPECT_TRUE(state(bad).contains("error")) << bad.dump();
  }
  json set = state({{"op", "adsSet"}, {"adServer", "http://127.0.0.1:9"}, {"homePage", "http://127.0.0.1:8081/"}});
  EXPECT_EQ(set["versionPage"], "http://127.0.0.1:8081/ver/35.16.59.html");
  EXPECT_EQ(running_->client().prefs().adServer(), "http://127.0.0.1:9");
  Preferences saved;
  saved.load(dir_.str());
  EXPECT_EQ(saved.homePage(), "http://127.0.0.1:8081/") << "saved at once";
  // The page may frame the version page's origin, and no other.
  auto page = http().Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-src 'self' http://127.0.0.1:8081;"), std::string::npos);
  EXPECT_EQ(page->get_header_value_count("Content-Security-Policy"), 1u);
}

}  // namespace
