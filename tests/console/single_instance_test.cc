// One client per base directory: a second start hands its link to the running client, asks
// it to show itself and exits with 1; the running client's socket stands silent, hostile and
// foreign connections, and a killed client's socket is replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <filesystem>

#include "console/single_instance.h"
#include "console_process.h"
#include "settings/base_lock.h"
#include "support/wait.h"

using namespace console_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

// No client of these tests opens a browser of the desktop the tests may run in; the
// browser's own tests set a desktop and a recorder for themselves.
[[maybe_unused]] const bool kNoDesktop = [] {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}();

bool contains(const Lines& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// A second start in `dir`, with `link` when not empty, run to its end.
support::ProgramRun secondStart(const std::string& dir, const std::string& link = "") {
  Lines argv = {kClient, "--dir", dir, "--bind", address(69), "--web-port", "0"};
  if (!link.empty()) argv.push_back(link);
  return support::runProgram(argv);
}

// Polls `command` on `client` until its transcript holds `part`.
bool eventuallyShows(ChildProcess& client, const std::string& command, const std::string& part) {
  return support::eventually([&] { return contains(client.transcript(command), part); });
}

sockaddr_un instanceAddress(const std::string& dir) {
  const std::string path = dir + "/" + kInstanceSocketName;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() < sizeof a.sun_path) std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A connection to the instance socket at `a` (blocking), or -1. Only system calls.
int connectToInstance(const sockaddr_un& a) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
int connectToInstance(const std::string& dir) { return connectToInstance(instanceAddress(dir)); }

// True when the other end closes `fd` (end of file or a reset) without a byte for us.
bool closedWithoutAnswer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 15000) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

const std::string kFileLink = "tnd4://|file|handed over.txt|123456|0123456789abcdef0123456789abcdef|";

TEST(SingleInstance, ASecondStartHandsItsLinkToTheFirstAndExitsWithOne) {
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 60);
  const std::string server = address(68);
  struct Row {
    const char* name;
    std::string link;
    std::string said;        // by the second start
    std::string first_says;  // by the running client; "" for nothing of its own
  } rows[] = {
      {"a file link", kFileLink, "Trellisnode is already running: the link was handed to it.", "Downloading: handed over.txt"},
      {"a server link", "tnd4://|server|" + server + "|4999|", "Trellisnode is already running: the link was handed to it.",
       "Server added: " + server + ":4999"},
      {"the same server again", "tnd4://|server|" + server + "|4999|",
       "Trellisnode is already running: the link was handed to it.", "Server " + server + ":4999 is in the list already."},
      {"a hash of 31 digits", "tnd4://|file|odd.txt|10|0123456789abcdef0123456789abcde|",
       "Trellisnode is already running: it refused the link: Invalid hash in tnd4-link.",
       "A second start handed over a link that was refused: Invalid hash in tnd4-link."},
      {"not a link at all", "|||\x01garbage|",
       "Trellisnode is already running: it refused the link: This is not a tnd4:// file or server link.",
       "A second start handed over a link that was refused: This is not a tnd4:// file or server link."},
      {"no link", "", "Trellisnode is already running: asked it to show itself.", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const support::ProgramRun second = secondStart(dir.str(), row.link);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, row.said + "\n");
    if (!row.first_says.empty()) {
      EXPECT_TRUE(first->waitForLine(row.first_says));
    }
  }
  // The links were taken up in order, after the start's own lines: by the time the server
  // shows, the download that came first is listed too.
  EXPECT_TRUE(eventuallyShows(*first, "vm", "\t" + server + " : 4999"));
  EXPECT_TRUE(eventuallyShows(*first, "vd", "(1) handed over.txt:"));
  const Lines downloads = first->transcript("vd");
  EXPECT_FALSE(contains(downloads, "odd.txt")) << ::testing::PrintToString(downloads);
  EXPECT_FALSE(contains(downloads, "(2)")) << ::testing::PrintToString(downloads);
  EXPECT_TRUE(fs::exists(dir.file("temp/1.part.met")));
  stopClient(*first);
  EXPECT_FALSE(fs::exists(dir.file(kInstanceSocketName))) << "an orderly stop removes the socket";
}

TEST(SingleInstance, TheSocketIsTheUsersOwn) {
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 61);
  struct stat st;
  ASSERT_EQ(::lstat(dir.file(kInstanceSocketName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  stopClient(*first);
}

TEST(SingleInstance, AKilledClientsSocketIsReplacedAtTheNextStart) {
  ScratchDir dir;
  {
    auto killed = startLoadedClient(dir.str(), 62);
    killed->signal(SIGKILL);
    ASSERT_EQ(killed->wait(std::chrono::seconds(20)), std::optional<int>(128 + SIGKILL));
  }
  ASSERT_TRUE(fs::is_socket(dir.file(kInstanceSocketName))) << "the kill leaves the socket behind";
  auto next = startLoadedClient(dir.str(), 62);
  const support::ProgramRun second = secondStart(dir.str(), kFileLink);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.firstLine(), "Trellisnode is already running: the link was handed to it.");
  EXPECT_TRUE(eventuallyShows(*next, "vd", "(1) handed over.txt:"));
  stopClient(*next);
}

TEST(SingleInstance, AFileUnderTheSocketsNameIsLeftAloneAndTheClientRunsOn) {
  ScratchDir dir;
  dir.write(kInstanceSocketName, "not a socket");
  ChildProcess first({kClient, "--dir", dir.str(), "--bind", address(63), "--web-port", "0"});
  EXPECT_EQ(first.transcript("vs"),
            (Lines{dir.file(kInstanceSocketName) + " is not a socket: a second start cannot hand its link over.",
                   "(1) " + dir.file("incoming")}));
  stopClient(first);
  EXPECT_EQ(dir.readText(kInstanceSocketName), "not a socket");
}

TEST(SingleInstance, AClientInADeepDirectoryTakesLinksToo) {
  ScratchDir scratch;
  const std::string deep = scratch.file(std::string(60, 'd') + "/" + std::string(60, 'e'));
  ASSERT_GT(deep.size() + 1 + std::strlen(kInstanceSocketName), sizeof(sockaddr_un::sun_path));
  fs::create_directories(deep);
  auto first = startLoadedClient(deep, 64);
  const std::string server = address(68);
  const support::ProgramRun second = secondStart(deep, "tnd4://|server|" + server + "|4998|");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.firstLine(), "Trellisnode is already running: the link was handed to it.");
  EXPECT_TRUE(eventuallyShows(*first, "vm", "\t" + server + " : 4998"));
  stopClient(*first);
}

// A directory whose lock is held by a process without a socket (a client still starting,
// or one of an older kind): the second start waits a little for the socket, then says the
// directory is taken.
TEST(SingleInstance, ALockWithoutASocketEndsTheSecondStartWithOne) {
  ScratchDir dir;
  const BaseLock lock = tryLockBaseDirectory(dir.str());
  ASSERT_EQ(lock.result, BaseLockResult::kHeld);
  ChildProcess second({kClient, "--dir", dir.str(), "--bind", address(69), kFileLink}, /*merge_errors=*/true);
  EXPECT_TRUE(second.waitForLine("Trellisnode is already running in " + dir.str() + "."));
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), std::optional<int>(1));
  ::close(lock.fd);
}

TEST(SingleInstance, AConnectionThatSendsAMebibyteWithoutALineEndIsDropped) {
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 65);
  const int fd = connectToInstance(dir.str());
  ASSERT_GE(fd, 0);
  // The door stops reading at its line limit and closes: the writer cannot put the whole
  // mebibyte through (a door that kept reading would take it all).
  const std::string junk(1 << 20, 'x');
  size_t sent = 0;
  while (sent < junk.size()) {
    const ssize_t n = ::send(fd, junk.data() + sent, junk.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  EXPECT_LT(sent, junk.size());
  EXPECT_TRUE(closedWithoutAnswer(fd));
  ::close(fd);
  // The client runs on and takes the next start's link.
  EXPECT_EQ(secondStart(dir.str(), kFileLink).status, 1);
  EXPECT_TRUE(eventuallyShows(*first, "vd", "(1) handed over.txt:"));
  stopClient(*first);
}

TEST(SingleInstance, BadRequestsEndTheirConnectionWithoutEffect) {
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 66);
  struct Row {
    const char* name;
    std::string sent;
    int oks;  // answers before the close
  } rows[] = {
      {"an unknown request", "open /etc/passwd\n", 0},
      {"a link line one byte too long", "link " + std::string(kMaxInstanceLine - 5, 'x') + "\n", 0},
      {"more requests than allowed", "show\nshow\nshow\nshow\nshow\nlink " + kFileLink + "\n", kMaxInstanceLines},
      {"a NUL in the request", std::string("sh\0w\n", 5), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int fd = connectToInstance(dir.str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, row.sent.data(), row.sent.size(), MSG_NOSIGNAL), ssize_t(row.sent.size()));
    std::string answers;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 15000) == 1 && ::recv(fd, &c, 1, 0) == 1) answers.push_back(c);
    std::string expected;
    for (int i = 0; i < row.oks; ++i) expected += "ok\n";
    EXPECT_EQ(answers, expected);
    ::close(fd);
  }
  const Lines downloads = first->transcript("vd");
  EXPECT_FALSE(contains(downloads, "(1)")) << ::testing::PrintToString(downloads);
  stopClient(*first);
}

TEST(SingleInstance, SilentConnectionsDoNotKeepASecondStartOut) {
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 67);
  std::vector<int> silent;
  for (size_t i = 0; i < kMaxInstanceConnections; ++i) {
    silent.push_back(connectToInstance(dir.str()));
    ASSERT_GE(silent.back(), 0);
  }
  const support::ProgramRun second = secondStart(dir.str(), kFileLink);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.firstLine(), "Trellisnode is already running: the link was handed to it.");
  EXPECT_TRUE(closedWithoutAnswer(silent.front())) << "the oldest silent connection made room";
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(eventuallyShows(*first, "vd", "(1) handed over.txt:"));
  stopClient(*first);
}

// Another user reaches the socket only if its mode is opened up; the door still refuses it.
TEST(SingleInstance, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ScratchDir dir;
  auto first = startLoadedClient(dir.str(), 67);
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file(kInstanceSocketName).c_str(), 0666), 0);
  const sockaddr_un address = instanceAddress(dir.str());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls here: 0 refused, 1 answered, 2 no connection.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = connectToInstance(address);
    if (fd < 0) ::_exit(2);
    ::send(fd, "show\n", 5, MSG_NOSIGNAL);
    ::_exit(closedWithoutAnswer(fd) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  stopClient(*first);
}

}  // namespace
