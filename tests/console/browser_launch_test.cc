// The client's page in the browser: when it is opened, with which program and address, and
// that the program runs detached; end to end with a recorder in place of the browser.
#include "console/browser_launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "console/console.h"
#include "console_process.h"
#include "support/wait.h"

using namespace console_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// True when any line contains part anywhere in it, not only at its start.
bool contains(const Lines& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

EnvironmentLookup lookupIn(const Environment& env) {
  // The lookup keeps a reference to env, so env must outlive every call. A missing name gives
  // nullptr, as getenv does.
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(BrowserLaunch, OpensThePageOnlyWithADesktopAWebShellAndNoNoBrowser) {
  struct Row {
    const char* name;
    bool open_browser;
    uint16_t port;
    Environment env;
    std::optional<std::string> url;
  } rows[] = {
      {"X11", true, 4680, {{"DISPLAY", ":0"}}, "http://127.0.0.1:4680/"},
      {"Wayland", true, 4999, {{"WAYLAND_DISPLAY", "wayland-0"}}, "http://127.0.0.1:4999/"},
      {"no desktop", true, 4680, {}, std::nullopt},
      {"empty DISPLAY", true, 4680, {{"DISPLAY", ""}}, std::nullopt},
      {"--no-browser", false, 4680, {{"DISPLAY", ":0"}}, std::nullopt},
      {"web shell off", true, 0, {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
  };
  // A URL comes back only when open_browser is set, the port is not 0, and DISPLAY or
  // WAYLAND_DISPLAY is non-empty.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(browserUrlToOpen(row.open_browser, row.port, lookupIn(row.env)), row.url);
  }
}

TEST(BrowserLaunch, TheBrowserVariableNamesTheProgram) {
  // An unset or empty TRELLISNODE_BROWSER falls back to xdg-open; any other value is taken as the
  // program.
  EXPECT_EQ(browserProgram(lookupIn({})), "xdg-open");
  EXPECT_EQ(browserProgram(lookupIn({{"TRELLISNODE_BROWSER", ""}})), "xdg-open");
  EXPECT_EQ(browserProgram(lookupIn({{"TRELLISNODE_BROWSER", "/opt/rec"}})), "/opt/rec");
}

// A recorder in place of the browser: appends its first argument to `opened`, and what it
// finds on its standard input and output to `streams`.
std::string writeRecorder(const ScratchDir& dir) {
  const std::string path = dir.file("recorder");
  // streams is overwritten on each run, while opened is appended to, one line per launch. The
  // paths are single-quoted inside the script.
  dir.write("recorder", "#!/bin/sh\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1)\nprintf '%s\\n' \"$streams\" > '" +
                            dir.file("streams") + "'\nprintf '%s\\n' \"$1\" >> '" + dir.file("opened") + "'\n");
  // owner_all gives the owner the execute bit that running the script needs.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

Lines openedUrls(const ScratchDir& dir) {
  Lines lines;
  std::istringstream in(dir.readText("opened"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BrowserLaunch, TheProgramRunsDetachedOnTheUrlWithoutAShell) {
  ScratchDir dir;
  const std::string recorder = writeRecorder(dir);
  std::string error;
  // A URL with shell characters reaches the program as one argument, untouched.
  const std::string url = "http://127.0.0.1:4680/?a=1&b=$(touch " + dir.file("ran") + ");x";
  ASSERT_TRUE(launchDetached(recorder, url, error)) << error;
  // The recorder writes the two files one after the other, so the wait covers both.
  ASSERT_TRUE(support::eventually([&] { return dir.readText("streams").size() > 0 && openedUrls(dir).size() == 1; }));
  EXPECT_EQ(openedUrls(dir), Lines{url});
  // The detached program's standard input and output both point to /dev/null.
  EXPECT_EQ(dir.readText("streams"), "/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists(dir.file("ran")));
}

TEST(BrowserLaunch, AProgramThatCannotRunIsReported) {
  ScratchDir dir;
  dir.write("not-executable", "#!/bin/sh\n");
  // Read and write only, with no execute bit.
  fs::permissions(dir.file("not-executable"), fs::perms::owner_read | fs::perms::owner_write);
  // Executable, but its interpreter does not exist, so running it fails.
  dir.write("bad-interpreter", "#!/nonexistent/interpreter\n");
  fs::permissions(dir.file("bad-interpreter"), fs::perms::owner_all);
  // A program not on PATH, one without the execute bit and one with a missing interpreter must
  // each make launchDetached return false with a non-empty error.
  for (const std::string& program :
       {std::string("trellisnode-no-such-browser"), dir.file("not-executable"), dir.file("bad-interpreter")}) {
    SCOPED_TRACE(program);
    std::string error;
    EXPECT_FALSE(launchDetached(program, "http://127.0.0.1:4680/", error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ConsoleOptions, BrowserAndWebPortOptions) {
  struct Row {
    const char* name;
    Lines args;
    bool open_browser;
    std::optional<uint16_t> web_port;
    bool open_page = false;
  } rows[] = {
      {"none", {}, true, std::nullopt},
      {"no browser", {"--no-browser"}, false, std::nullopt},
      {"a port", {"--web-port", "4999"}, true, 4999},
      {"a port after =", {"--web-port=65535"}, true, 65535},
      {"the web shell off", {"--web-port", "0", "--no-browser"}, false, 0},
      {"open the page", {"--open"}, true, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char*> argv;
    // argv holds only the option words, with no program name in front, and argc counts only them.
    // The first word is therefore parsed as an option, as the --no-browser row requires.
    for (const std::string& word : row.args) argv.push_back(const_cast<char*>(word.c_str()));
    ConsoleOptions options;
    std::ostringstream err;
    ASSERT_TRUE(parseConsoleOptions(int(argv.size()), argv.data(), options, err)) << err.str();
    EXPECT_EQ(options.open_browser, row.open_browser);
    // web_port stays empty when not given, while --web-port 0 sets it to 0.
    EXPECT_EQ(options.web_port, row.web_port);
    EXPECT_EQ(options.open_page, row.open_page);
  }
}

// The status line of the answer to GET / from 127.0.0.1:`port`.
std::string statusLineOf(const std::string& port, const std::string& target = "/") {
  const int fd = connectTo(ipOf("127.0.0.1"), uint16_t(std::stoi(port)), ipOf("127.0.0.1"));
  // An empty string means the connection could not be made.
  if (fd < 0) return "";
  // Connection: close stops the server from holding the socket open after its answer.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char c;
    pollfd p{fd, POLLIN, 0};
    // The loop reads one byte at a time up to the first CR LF, polling up to 15 seconds for each
    // byte. So nothing past the status line is read, and a silent server ends the loop.
    while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 15000) == 1 && ::recv(fd, &c, 1, 0) == 1) {
      answer.push_back(c);
    }
  }
  ::close(fd);
  // The substring stops at the CR LF; without one, whatever was read is returned whole.
  return answer.substr(0, answer.find("\r\n"));
}

// The client as a user starts it on a desktop: the environment of the child is the test's,
// set for the time of the test.
class ClientOnADesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = writeRecorder(scratch_);
    ::setenv("DISPLAY", ":tn-test", 1);
    ::setenv("TRELLISNODE_BROWSER", recorder_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("TRELLISNODE_BROWSER");
  }
  std::unique_ptr<ChildProcess> start(int host, const Lines& extra) { return startLoadedClient(dir_.str(), host, extra); }

  ScratchDir scratch_;  // the recorder and what it records
  ScratchDir dir_;      // the client's
  std::string recorder_;
};

// The launch address that the client's launch page sends the browser on to ("/open?code=...").
std::string launchTargetIn(const std::string& page_file, const std::string& port) {
  std::ifstream in(page_file);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start = "url=http://127.0.0.1:" + port;
  const size_t at = page.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return page.substr(from, page.find('"', from) - from);
}

TEST_F(ClientOnADesktop, OpensThePageAtStartAndWhenASecondStartAsks) {
  const std::string port = std::to_string(support::freeTcpPort());
  const std::string launch_page = dir_.file("page-open.html");
  const std::string opened = "file://" + launch_page;
  auto client = start(70, {"--web-port", port});
  ASSERT_TRUE(support::eventually([&] { return openedUrls(scratch_).size() == 1; }));
  EXPECT_EQ(openedUrls(scratch_), Lines{opened}) << "the browser gets the owner-only launch page, never an address";
  // The page's mode is owner read and write only.
  EXPECT_EQ(fs::status(launch_page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string first = launchTargetIn(launch_page, port);
  ASSERT_EQ(first.rfind("/open?code=", 0), 0u);
  // The launch address answers 200 once and 403 after that, while the bare page answers 401.
  EXPECT_EQ(statusLineOf(port, first), "HTTP/1.1 200 OK") << "its launch address opens the client's page";
  EXPECT_EQ(statusLineOf(port, first), "HTTP/1.1 403 Forbidden") << "once";
  EXPECT_EQ(statusLineOf(port), "HTTP/1.1 401 Unauthorized") << "the page itself says how to open it";
  // A second start on the same dir exits with status 1 and makes the running client open the
  // launch page again.
  const support::ProgramRun second = support::runProgram({kClient, "--dir", dir_.str()});
  EXPECT_EQ(second.status, 1);
  ASSERT_TRUE(support::eventually([&] { return openedUrls(scratch_).size() == 2; }));
  EXPECT_EQ(openedUrls(scratch_), (Lines{opened, opened}));
  // The page now holds a new code, which opens once more.
  const std::string fresh = launchTargetIn(launch_page, port);
  EXPECT_NE(fresh, first) << "a fresh address each time";
  EXPECT_EQ(statusLineOf(port, fresh), "HTTP/1.1 200 OK");
  stopClient(*client);
  // Stopping the client removes the launch page.
  EXPECT_FALSE(fs::exists(launch_page)) << "the launch page goes with the run";
}

TEST_F(ClientOnADesktop, NoBrowserNorWebShellOpensNothingUnlessOpenIsAsked) {
  const std::string port = std::to_string(support::freeTcpPort());
  // One run keeps a port but turns the browser off; the other turns the web shell off altogether.
  for (const Lines& options : {Lines{"--no-browser", "--web-port", port}, Lines{"--web-port", "0"}}) {
    SCOPED_TRACE(options[0]);
    auto client = start(71, options);
    // The page would have been opened before the first command was read, and again before
    // the second start's answer.
    EXPECT_EQ(support::runProgram({kClient, "--dir", dir_.str()}).status, 1);
    // The recorder never ran, so "opened" was never created.
    EXPECT_FALSE(fs::exists(scratch_.file("opened")));
    // --open asks for it whatever the client's options, when it has a page.
    const support::ProgramRun open = support::runProgram({kClient, "--dir", dir_.str(), "--open"});
    EXPECT_EQ(open.status, 1);
    // Only the run with a port has a page, so only it opens one on --open. Removing "opened" lets
    // the check after the stop catch any launch at shutdown.
    if (options[0] == "--no-browser") {
      ASSERT_TRUE(support::eventually([&] { return openedUrls(scratch_).size() == 1; }));
      EXPECT_EQ(openedUrls(scratch_), Lines{"file://" + dir_.file("page-open.html")});
      fs::remove(scratch_.file("opened"));
    }
    stopClient(*client);
    EXPECT_FALSE(fs::exists(scratch_.file("opened")));
  }
}

TEST_F(ClientOnADesktop, ABrowserThatCannotStartIsSaidAndTheClientRunsOn) {
  ::setenv("TRELLISNODE_BROWSER", scratch_.file("no-such-browser").c_str(), 1);
  const std::string port = std::to_string(support::freeTcpPort());
  // The client is started directly, with errors merged into its output, so that the failure
  // message can be waited for.
  auto client = std::make_unique<ChildProcess>(
      Lines{kClient, "--dir", dir_.str(), "--bind", address(72), "--web-port", port}, /*merge_errors=*/true);
  // The message begins with this text and then carries the launch error.
  const std::string said = "Can't open file://" + dir_.file("page-open.html") + " in the browser: ";
  Lines seen;
  EXPECT_TRUE(client->waitForLine([&](const std::string& line) { return line.rfind(said, 0) == 0; }, &seen));
  // The incoming directory still shows in the transcript after the failed launch, so the client
  // went on running.
  EXPECT_TRUE(contains(client->transcript("vs"), "(1) " + dir_.file("incoming"))) << "the client runs on";
  stopClient(*client);
}

}  // namespace
