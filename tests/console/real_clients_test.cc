// Real clients trading files on loopback: trellisnode children, each on an address and in a
// directory of its own, logged in to a trellis-index child. A sharer offers a directory; the
// others find its files, download them from it and then from each other, several sources at
// once; a client whose peer door cannot open gets a low ID, downloads directly and serves its
// own file through a call-back; a downloader killed with SIGKILL finishes after a restart;
// an upload limit holds a transfer back until it is lifted (the rate it allows is measured
// by bench/download_bench, BM_LimitedUploadFromSeedingClient); a shared library offered
// under the banner library's name is downloaded as a file and never loaded.
#include <gtest/gtest.h>

#include <algorithm>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>

#include "console_process.h"
#include "support/wait.h"

using namespace console_test;
namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

// Hosts of this test process's loopback network (see address()).
enum Host : int { kIndexHost = 1, kSharerHost = 2, kFirstHost = 3, kSecondHost = 4, kThirdHost = 5, kLowHost = 6 };

constexpr size_t kBigBytes = 30 * 1024 * 1024;
constexpr size_t kSmallBytes = 100;
constexpr uint32_t kPartBytes = 9728000;
constexpr uint16_t kPeerPort = 4662;  // every client's default, each on its own address
const std::string kBigName = "harbour film.bin";
const std::string kSmallName = "harbour notes.txt";

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 random(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = uint8_t(word >> (8 * k));
  }
  return out;
}

// Made once per process: every test offers the same big file.
const std::vector<uint8_t>& bigData() {
  static const std::vector<uint8_t> data = randomBytes(kBigBytes, 17);
  return data;
}

const std::regex kNumberedRow(R"(^\((\d+)\) ([^\t]*)\t.*)");
// A download's row of `vd` under its "(N) name:" line: status, size, transferred (KiB).
const std::regex kDownloadRow(R"(^\t\t([^\t]*)\t(\d+)k\t(\d+)k\t.*)");
// A source of `m N v` that is receiving data.
const std::regex kTransferringSource(R"(^\(\d+\) [^\t]+\tTransferring\t\d+k$)");

// The position that a numbered table (`vf`, `vr`) gives the row named `name`; 0 when absent.
int positionOf(const Lines& table, const std::string& name) {
  for (const std::string& line : table) {
    std::smatch m;
    if (std::regex_match(line, m, kNumberedRow) && m[2] == name) return std::stoi(m[1]);
  }
  return 0;
}

struct DownloadRow {
  std::string status;
  long transferred_kib = -1;
};

// One trellisnode child on address(host) with a scratch directory of its own, which outlives
// a kill, so that the client can start again on the same files.
class Node {
 public:
  // `extra`: more options of the program, at every start.
  Node(int host, std::string name, Lines extra = {})
      : host_(host), name_(std::move(name)), extra_(std::move(extra)), dir_("tn-real-" + name_) {
    start();
  }

  void start() {
    Lines argv = {kClient, "--dir", dir_.str(), "--bind", address(host_)};
    // No page unless asked for: clients side by side would all ask for the default port.
    if (std::find(extra_.begin(), extra_.end(), "--web-port") == extra_.end()) argv.insert(argv.end(), {"--web-port", "0"});
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<ChildProcess>(argv);
    EXPECT_TRUE(process_->started());
    // A client whose door cannot open says so first.
    const Lines answer = run("name " + name_);
    EXPECT_TRUE(!answer.empty() && answer.back() == "ok.") << ::testing::PrintToString(answer);
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(seconds(10));
    process_.reset();
  }
  // The orderly stop (SIGTERM); true when the client exits with status 0.
  bool stop() {
    process_->signal(SIGTERM);
    const bool stopped = process_->wait(seconds(20)) == std::optional<int>(0);
    process_.reset();
    return stopped;
  }

  // The command's output (lines that the client prints on its own in the meantime too).
  Lines run(const std::string& command) { return process_->transcript(command); }

  // Lists the index server and logs in to it.
  bool connect(const IndexChild& index) {
    run(index.addCommand());  // "added", or already listed after a restart
    process_->send("c 1");
    return process_->waitForLine("Trellisnode Connected To: Home", nullptr, seconds(30));
  }

  // Shares `dir` and waits until `vf` lists every name in it.
  bool share(const fs::path& dir, const std::vector<std::string>& names) {
    run("a " + dir.string());
    return support::eventually(
        [&] {
          const Lines files = run("vf");
          return std::all_of(names.begin(), names.end(), [&](const auto& n) { return positionOf(files, n) > 0; });
        },
        seconds(60));
  }

  // Searches `words` (again every few seconds: the server may not list a fresh publication
  // yet) and starts the download of the result `name`. False when it never showed.
  bool download(const std::string& words, const std::string& name) {
    for (int attempt = 0; attempt < 15; ++attempt) {
      run("s " + words);
      int position = 0;
      support::eventually([&] { return (position = positionOf(run("vr"), name)) > 0; }, seconds(2));
      if (position > 0) {
        run("d " + std::to_string(position));
        return true;
      }
    }
    return false;
  }

  // The `vd` row of the download of `name`; an empty status when it is not listed.
  DownloadRow downloadRow(const std::string& name) {
    const Lines view = run("vd");
    for (size_t i = 0; i + 1 < view.size(); ++i) {
      std::smatch m;
      if (view[i].size() > 4 && view[i].back() == ':' && view[i].find(") " + name + ":") != std::string::npos &&
          std::regex_match(view[i + 1], m, kDownloadRow)) {
        return {m[1], std::stol(m[3])};
      }
    }
    return {};
  }

  // Waits until the finished file lands in the incoming directory; true when it holds
  // exactly `data`.
  bool landedIntact(const std::string& name, const std::vector<uint8_t>& data, seconds limit = seconds(120)) {
    const fs::path path = incoming(name);
    std::error_code ec;
    if (!support::eventually([&] { return fs::file_size(path, ec) == data.size(); }, limit)) return false;
    return support::readFile(path) == data;
  }

  fs::path base() const { return dir_.path(); }
  fs::path incoming(const std::string& name) const { return dir_.path() / "incoming" / name; }
  fs::path tempDir() const { return dir_.path() / "temp"; }

 private:
  int host_;
  std::string name_;
  Lines extra_;
  ScratchDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// An index server and a sharer that offers the big and the small file of `shared`.
class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(index.ready());
    support::writeFile(shared.path() / kBigName, bigData());
    support::writeFile(shared.path() / kSmallName, small);
    sharer = std::make_unique<Node>(kSharerHost, "anna");
    ASSERT_TRUE(sharer->share(shared.path(), {kBigName, kSmallName})) << ::testing::PrintToString(sharer->run("vf"));
    ASSERT_TRUE(sharer->connect(index));
  }

  // Upload limit in KB/s (0: none); no download limit.
  static void limitUploads(Node& node, int kbps) {
    const Lines answer = node.run("dumax 0 " + std::to_string(kbps));
    EXPECT_TRUE(!answer.empty() && answer.back() == "Done.") << ::testing::PrintToString(answer);
  }

  IndexChild index{address(kIndexHost), "Home", "real clients"};
  ScratchDir shared{"tn-real-shared"};
  const std::vector<uint8_t> small = randomBytes(kSmallBytes, 23);
  std::unique_ptr<Node> sharer;
};

TEST_F(RealClients, SharedFilesReachOthersAndThenComeFromSeveralSourcesAtOnce) {
  Node bert(kFirstHost, "bert");
  ASSERT_TRUE(bert.connect(index));
  ASSERT_TRUE(bert.download("harbour", kBigName));
  ASSERT_TRUE(bert.download("harbour", kSmallName));
  // Two downloads from one peer: its one grant serves them in turn.
  EXPECT_TRUE(bert.landedIntact(kSmallName, small)) << ::testing::PrintToString(bert.run("vd"))
                                                    << ::testing::PrintToString(bert.run("m 2 v"));
  EXPECT_TRUE(bert.landedIntact(kBigName, bigData()));

  // Bert's finished copy is a source too: a third client finds both. The limits keep the
  // transfer going long enough for the second source to be asked.
  limitUploads(*sharer, 4000);
  limitUploads(bert, 4000);
  Node cleo(kSecondHost, "cleo");
  ASSERT_TRUE(cleo.connect(index));
  ASSERT_TRUE(cleo.download("harbour", kBigName));
  Lines view;
  EXPECT_TRUE(support::eventually([&] { return (view = cleo.run("m 1 v")).size() >= 3; }, seconds(30)))
      << ::testing::PrintToString(view);
  EXPECT_TRUE(cleo.landedIntact(kBigName, bigData()));

  // Three sources for the fourth client, each slowed so that they overlap.
  for (Node* source : {sharer.get(), &bert, &cleo}) limitUploads(*source, 1200);
  Node dora(kThirdHost, "dora");
  ASSERT_TRUE(dora.connect(index));
  ASSERT_TRUE(dora.download("harbour", kBigName));
  size_t most = 0;
  Lines busiest;
  support::eventually(
      [&] {
        view = dora.run("m 1 v");
        const size_t now = size_t(std::count_if(view.begin(), view.end(), [](const std::string& line) {
          return std::regex_match(line, kTransferringSource);
        }));
        if (now > most) most = now, busiest = view;
        return most >= 3 || fs::exists(dora.incoming(kBigName));
      },
      seconds(60));
  std::printf("[ figures ] most sources transferring at once: %zu\n", most);
  EXPECT_GE(most, 2u) << ::testing::PrintToString(busiest) << ::testing::PrintToString(view);
  EXPECT_TRUE(dora.landedIntact(kBigName, bigData()));
  // Every part passed its check and then the whole file: the download is done.
  EXPECT_EQ(dora.downloadRow(kBigName).status, "Done") << ::testing::PrintToString(dora.run("vd"));
}

TEST_F(RealClients, LowIdClientDownloadsDirectlyAndServesThroughACallback) {
  // The low-ID client's door cannot open: its port is taken by a socket that never listens,
  // so the index server's connection check is refused too.
  BlockedPort blocked(ipOf(address(kLowHost)), kPeerPort);
  ASSERT_TRUE(blocked.bound());
  ScratchDir own("tn-real-lowshare");
  const std::vector<uint8_t> lantern = randomBytes(700000, 29);
  support::writeFile(own.path() / "lantern log.bin", lantern);
  Node lowe(kLowHost, "lowe");
  ASSERT_TRUE(lowe.share(own.path(), {"lantern log.bin"}));
  ASSERT_TRUE(lowe.connect(index));
  static const std::regex firewalled(R"(ClientID: (\d+) \(firewalled\))");
  std::smatch id;
  Lines status;
  ASSERT_TRUE(support::eventually([&] {
    status = lowe.run("g");
    return !status.empty() && std::regex_match(status[0], id, firewalled);
  })) << ::testing::PrintToString(status);
  EXPECT_LE(std::stoul(id[1]), 0xFFFFFFul);

  // Directly from the sharer, whose ID is its address.
  ASSERT_TRUE(lowe.download("harbour", kBigName));
  EXPECT_TRUE(lowe.landedIntact(kBigName, bigData()));

  // Only the low-ID client has this file: the downloader reaches it through the server.
  Node bert(kFirstHost, "bert");
  ASSERT_TRUE(bert.connect(index));
  ASSERT_TRUE(bert.download("lantern", "lantern log.bin"));
  EXPECT_TRUE(bert.landedIntact("lantern log.bin", lantern)) << ::testing::PrintToString(bert.run("m 1 v"));
}

TEST_F(RealClients, DownloaderKilledInTheMiddleFinishesAfterARestart) {
  limitUploads(*sharer, 2500);
  Node kurt(kFirstHost, "kurt");
  ASSERT_TRUE(kurt.connect(index));
  ASSERT_TRUE(kurt.download("harbour", kBigName));
  fs::path record;
  ASSERT_TRUE(support::eventually([&] {
    for (const auto& entry : fs::directory_iterator(kurt.tempDir())) {
      if (entry.path().extension() == ".met") record = entry.path();
    }
    return !record.empty();
  }));

  // Killed once more than a part has come and the record was saved again after that (a
  // save from then on holds the first part, which passed its check; the check runs in the
  // background and may save late), well before the end.
  ASSERT_TRUE(support::eventually(
      [&] { return kurt.downloadRow(kBigName).transferred_kib > long(kPartBytes / 1024) + 1000; }, seconds(60)))
      << ::testing::PrintToString(kurt.run("vd")) << ::testing::PrintToString(kurt.run("m 1 v"))
      << ::testing::PrintToString(sharer->run("vu"));
  const std::vector<uint8_t> past_one_part = support::readFile(record);
  ASSERT_TRUE(support::eventually([&] { return support::readFile(record) != past_one_part; }, seconds(30)));
  ASSERT_FALSE(fs::exists(kurt.incoming(kBigName)));
  kurt.kill();

  kurt.start();
  // The partial download is back with at least the checked part, and looks for sources
  // (its parts checked) before the client knows any server: the one added and logged in to
  // afterwards is asked all the same.
  EXPECT_TRUE(support::eventually(
      [&] {
        const DownloadRow row = kurt.downloadRow(kBigName);
        return row.status == "Looking..." && row.transferred_kib >= long(kPartBytes / 1024);
      },
      seconds(30)))
      << ::testing::PrintToString(kurt.run("vd"));
  limitUploads(*sharer, 0);
  ASSERT_TRUE(kurt.connect(index));
  EXPECT_TRUE(kurt.landedIntact(kBigName, bigData()));
  EXPECT_EQ(kurt.downloadRow(kBigName).status, "Done") << ::testing::PrintToString(kurt.run("vd"));
}

TEST_F(RealClients, AnUploadLimitHoldsTheTransferBackUntilItIsLifted) {
  // At this limit the big file would take ten minutes: it is still coming when looked at.
  limitUploads(*sharer, 50);
  Node rita(kFirstHost, "rita");
  ASSERT_TRUE(rita.connect(index));
  ASSERT_TRUE(rita.download("harbour", kBigName));
  // Data comes under the limit, and the sharer lists the upload while it runs.
  ASSERT_TRUE(support::eventually([&] { return rita.downloadRow(kBigName).transferred_kib > 0; }, seconds(60)))
      << ::testing::PrintToString(rita.run("vd"));
  Lines uploads;
  EXPECT_TRUE(support::eventually(
      [&] {
        uploads = sharer->run("vu");
        return std::any_of(uploads.begin(), uploads.end(),
                           [](const std::string& line) { return line.find(kBigName + "\trita\t") != std::string::npos; });
      },
      seconds(30)))
      << ::testing::PrintToString(uploads);
  EXPECT_FALSE(fs::exists(rita.incoming(kBigName)));
  // Lifted: the rest comes, byte for byte.
  limitUploads(*sharer, 0);
  EXPECT_TRUE(rita.landedIntact(kBigName, bigData()));
}

// Two sources, ranges of both interleaved in the record (holes inside parts), a kill in
// the middle and a restart: the download finishes byte for byte.
TEST_F(RealClients, KilledWhileTwoSourcesSendFinishesAfterARestart) {
  Node bert(kFirstHost, "bert");
  ASSERT_TRUE(bert.connect(index));
  ASSERT_TRUE(bert.download("harbour", kBigName));
  ASSERT_TRUE(bert.landedIntact(kBigName, bigData()));
  limitUploads(*sharer, 1500);
  limitUploads(bert, 1500);

  Node kurt(kSecondHost, "kurt");
  ASSERT_TRUE(kurt.connect(index));
  ASSERT_TRUE(kurt.download("harbour", kBigName));
  Lines view;
  ASSERT_TRUE(support::eventually(
      [&] {
        view = kurt.run("m 1 v");
        return std::count_if(view.begin(), view.end(),
                             [](const std::string& line) { return std::regex_match(line, kTransferringSource); }) >= 2;
      },
      seconds(60)))
      << ::testing::PrintToString(view);
  fs::path record;
  for (const auto& entry : fs::directory_iterator(kurt.tempDir())) {
    if (entry.path().extension() == ".met") record = entry.path();
  }
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(support::eventually(
      [&] { return kurt.downloadRow(kBigName).transferred_kib > long(kPartBytes / 1024) + 2000; }, seconds(60)));
  const std::vector<uint8_t> saved = support::readFile(record);
  ASSERT_TRUE(support::eventually([&] { return support::readFile(record) != saved; }, seconds(30)));
  kurt.kill();

  kurt.start();
  ASSERT_TRUE(kurt.connect(index));
  EXPECT_TRUE(kurt.landedIntact(kBigName, bigData(), seconds(180))) << ::testing::PrintToString(kurt.run("vd"))
                                                                    << ::testing::PrintToString(kurt.run("m 1 v"));
  EXPECT_EQ(kurt.downloadRow(kBigName).status, "Done") << ::testing::PrintToString(kurt.run("vd"));
}

// Two clients that download from each other at the same time, over one connection between
// them: both downloads finish.
TEST_F(RealClients, TwoClientsDownloadingFromEachOtherBothFinish) {
  ScratchDir own("tn-real-bertshare");
  const std::vector<uint8_t> logbook = randomBytes(3 * kPartBytes / 2, 31);
  support::writeFile(own.path() / "bert logbook.bin", logbook);
  Node bert(kFirstHost, "bert");
  ASSERT_TRUE(bert.share(own.path(), {"bert logbook.bin"}));
  ASSERT_TRUE(bert.connect(index));
  limitUploads(*sharer, 3000);
  limitUploads(bert, 3000);
  ASSERT_TRUE(bert.download("harbour", kBigName));
  ASSERT_TRUE(sharer->download("logbook", "bert logbook.bin"));
  EXPECT_TRUE(sharer->landedIntact("bert logbook.bin", logbook, seconds(90)))
      << ::testing::PrintToString(sharer->run("vd")) << ::testing::PrintToString(sharer->run("m 1 v"));
  EXPECT_TRUE(bert.landedIntact(kBigName, bigData(), seconds(90)))
      << ::testing::PrintToString(bert.run("vd")) << ::testing::PrintToString(bert.run("m 1 v"));
}

// A peer offers a real shared library under the banner library's name. The client cannot
// make its own directory its incoming directory, so the file lands in the incoming
// directory, and under a harmless name. Restarted in the same directory with its page on
// (which loads the banner), it loads neither that file nor a copy left in its directory.
TEST_F(RealClients, ALibraryOfferedByAPeerIsDownloadedButNeverLoaded) {
  const std::string kLibraryName = "CD_Clint.so";
  ScratchDir scratch("tn-real-marker");
  const fs::path marker = scratch.path() / "loaded";
  // Every process started from here on marks this file when it loads the library.
  struct MarkerEnvironment {
    explicit MarkerEnvironment(const fs::path& path) { setenv("TN_MARKER_FILE", path.c_str(), 1); }
    ~MarkerEnvironment() { unsetenv("TN_MARKER_FILE"); }
  } environment(marker);
  // The library does leave its mark where it is loaded: this test process first.
  void* handle = dlopen(TN_TEST_MARKER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  dlclose(handle);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  const std::vector<uint8_t> library = support::readFile(TN_TEST_MARKER_LIBRARY);
  ScratchDir offered("tn-real-offered");
  support::writeFile(offered.path() / kLibraryName, library);
  ASSERT_TRUE(sharer->share(offered.path(), {kLibraryName})) << ::testing::PrintToString(sharer->run("vf"));

  const uint16_t web_port = support::freeTcpPort("127.0.0.1");
  ASSERT_NE(web_port, 0);
  Node bert(kFirstHost, "bert", {"--web-port", std::to_string(web_port), "--no-browser"});
  const std::string own = bert.base().string();
  const Lines refused = bert.run("in " + own);
  ASSERT_EQ(refused.size(), 1u) << ::testing::PrintToString(refused);
  EXPECT_EQ(refused[0].rfind("Can't use " + own + " as the incoming directory: it is the client's own directory ", 0),
            0u)
      << refused[0];
  EXPECT_EQ(bert.run("vs"), Lines{"(1) " + (bert.base() / "incoming").string()}) << "the incoming directory stays";

  ASSERT_TRUE(bert.connect(index));
  ASSERT_TRUE(bert.download("clint", kLibraryName)) << ::testing::PrintToString(bert.run("vr"));
  EXPECT_TRUE(bert.landedIntact("_" + kLibraryName, library)) << ::testing::PrintToString(bert.run("vd"));
  EXPECT_FALSE(fs::exists(bert.incoming(kLibraryName)));
  EXPECT_FALSE(fs::exists(bert.base() / kLibraryName));

  // Where the file used to land, for the start to find: it stays unloaded all the same.
  support::writeFile(bert.base() / kLibraryName, library);
  fs::permissions(bert.base() / kLibraryName, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(bert.stop());
  bert.start();
  // The page, and with it the banner, is made before the first command is answered: the
  // answered `name` of the start, and the page's port taken, show that it was.
  const int fd = connectTo(ipOf("127.0.0.1"), web_port, ipOf("127.0.0.1"));
  EXPECT_GE(fd, 0) << "the restarted client serves its page";
  if (fd >= 0) close(fd);
  EXPECT_FALSE(fs::exists(marker)) << "the offered library was loaded";
  EXPECT_TRUE(bert.landedIntact("_" + kLibraryName, library, seconds(1)));
}

}  // namespace
