// The ad pages: the script's reading (pages, default, selection, hostile names, limits) and
// its fetch from a real HTTP server on loopback (no-cache, a failed fetch keeps what was
// there, the size limit); the banner library's calls as a stand-in library records them.
#include "webshell/ad_pages.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/wait.h"
#include "webshell/banner_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- reading the script ----

TEST(AdScriptTest, PagesDefaultAndSelection) {
  // Each row gives a script and the pages it should yield as (file, content), plus the selected
  // file. "{{name" opens a page that becomes name.html, and a line starting with "}}" closes it.
  // Page lines keep their "\n", and CR LF becomes "\n". "default" outside a page selects def.html.
  struct Row {
    const char* name;
    std::string script;
    std::vector<std::pair<std::string, std::string>> pages;  // file, content
    std::string selected;
  } rows[] = {
      {"a page, then the default",
       "{{top\n<b>one</b>\nline two\n}}\ndefault\n", {{"top.html", "<b>one</b>\nline two\n"}}, "def.html"},
      {"another line names the page to show", "{{a\nx\n}}\na\n", {{"a.html", "x\n"}}, "a.html"},
      {"a selection that names its .html", "b.html\n", {}, "b.html"},
      {"the last selection wins; empty lines select nothing", "a\n\ndefault\n\n", {}, "def.html"},
      {"CR LF line ends", "{{w\r\nx\r\n}}\r\ndefault\r\n", {{"w.html", "x\n"}}, "def.html"},
      {"}} ends a page with anything after it", "{{p\nx\n}} trailing\nq\n", {{"p.html", "x\n"}}, "q.html"},
      {"lines inside a page are content, not selections", "{{p\ndefault\n{{q\n}}\n", {{"p.html", "default\n{{q\n"}}, ""},
      {"a page the script does not end holds what came", "{{p\nx\ny", {{"p.html", "x\ny\n"}}, ""},
      {"a page named twice holds the last content", "{{p\nold\n}}\n{{p\nnew\n}}\n", {{"p.html", "new\n"}}, ""},
      {"an empty page is a page", "{{e\n}}\n", {{"e.html", ""}}, ""},
      {"no selection line: none named", "{{p\nx\n}}\n", {{"p.html", "x\n"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Pages are compared as plain (file, content) pairs, in the order the script gives them.
    AdScript script = parseAdScript(row.script);
    std::vector<std::pair<std::string, std::string>> pages;
    for (const auto& page : script.pages) pages.emplace_back(page.file, page.content);
    EXPECT_EQ(pages, row.pages);
    EXPECT_EQ(script.selected, row.selected);
  }
}

TEST(AdScriptTest, HostileNamesBecomeOnePlainEntryOfTheAdsFolder) {
  struct Row {
    const char* name;
    std::string line;
    std::string file;  // "" = no page
  } rows[] = {
      {"parent directory", "{{../x", "_.._x.html"},
      {"absolute path", "{{/etc/passwd", "_etc_passwd.html"},
      {"dot dot alone", "{{..", "_...html"},
      {"NUL inside", std::string("{{a\0b", 5), "a_b.html"},
      {"control characters", "{{a\x01\x1f\x7f" "b", "a___b.html"},
      {"empty name", "{{", "_.html"},
      {"hidden", "{{.secret", "_.secret.html"},
      {"too long for a directory entry", "{{" + std::string(300, 'a'), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each name line is wrapped into a page with one content line. The rows show '/', NUL and
    // control bytes becoming '_', a name starting with '.' or '/' gaining a leading '_', and an
    // empty name becoming "_". A name too long for a directory entry gives no page.
    AdScript script = parseAdScript(row.line + "\nx\n}}\n");
    if (row.file.empty()) {
      EXPECT_TRUE(script.pages.empty());
      continue;
    }
    ASSERT_EQ(script.pages.size(), 1u);
    EXPECT_EQ(script.pages[0].file, row.file);
    // Whatever the name, the file stays a single entry of the ads folder, never a path.
    EXPECT_EQ(script.pages[0].file.find('/'), std::string::npos);
  }
  // A selection line goes through the same mapping: "../../etc/x" becomes "_.._.._etc_x.html".
  EXPECT_EQ(parseAdScript("../../etc/x\n").selected, "_.._.._etc_x.html");
}

TEST(AdScriptTest, PageCountAndPageSizeAreBounded) {
  std::string many;
  // This writes ten more pages than kMaxPages; only kMaxPages are kept.
  for (size_t i = 0; i < AdPages::kMaxPages + 10; ++i) many += "{{p" + std::to_string(i) + "\nx\n}}\n";
  many += "default\n";
  AdScript script = parseAdScript(many);
  EXPECT_EQ(script.pages.size(), AdPages::kMaxPages);
  EXPECT_EQ(script.selected, "def.html") << "the lines after the pages left out are still read";

  const std::string line(1000, 'z');
  std::string big = "{{big\n";
  // This adds kMaxPageBytes / 1000 + 1 lines of 1001 bytes each, so the page's content passes
  // kMaxPageBytes. The whole page is dropped, and the pages after it are still read.
  for (size_t i = 0; i <= AdPages::kMaxPageBytes / line.size(); ++i) big += line + "\n";
  big += "}}\n{{small\ns\n}}\nsmall\n";
  script = parseAdScript(big);
  ASSERT_EQ(script.pages.size(), 1u) << "the page too large is left out whole";
  EXPECT_EQ(script.pages[0].file, "small.html");
  EXPECT_EQ(script.selected, "small.html");
}

// ---- fetching it ----

// An HTTP server on loopback that answers the ad script's path with what the test sets.
class AdServer {
 public:
  // Serves the ad script's path on an ephemeral loopback port and records each request's headers.
  AdServer() {
    server_.Get(AdPages::kScriptPath, [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request.headers);
      response.status = status_;
      if (chunked_) {
        // The body is copied into the provider so it outlives the handler and any later answer().
        const std::string body = body_;
        response.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
            return true;
          }
          // The body is sent in pieces of at most 64 KiB with no length given up front, so any
          // size limit must be enforced while reading.
          const size_t n = std::min<size_t>(64 * 1024, body.size() - offset);
          return sink.write(body.data() + offset, n);
        });
      } else {
        response.set_content(body_, "text/plain");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Serving before the test goes on: a stop() that came before the thread began to
    // listen would find nothing to stop, and the thread would then listen for ever.
    support::eventually([this] { return server_.is_running(); });
  }
  ~AdServer() { stop(); }
  // Called both by a test and by the destructor; the joinable check keeps the second call from
  // joining twice.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Takes the lock because the handler reads these fields on the server thread.
  void answer(int status, std::string body, bool chunked = false) {
    std::lock_guard<std::mutex> hold(lock_);
    status_ = status;
    body_ = std::move(body);
    chunked_ = chunked;
  }
  // Returns a copy taken under the lock, so the caller reads it without racing the server thread.
  std::vector<httplib::Headers> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  int status_ = 200;
  std::string body_;
  bool chunked_ = false;
  std::vector<httplib::Headers> requests_;
};

class AdPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // AdPages gets the ads folder and a callable that returns address_ at each fetch, so a test
    // can change the address between fetches. It also gets a callback that counts the changes it
    // reports.
    pages_ = std::make_unique<AdPages>(
        dir_.file("ads"), [this] { return address_; }, [this] { changes_.fetch_add(1); });
    ASSERT_TRUE(pages_->start());
  }
  // One fetch, waited for to its end.
  void fetchOnce() {
    // Waits on the fetch counter, so the checks that follow see the fetch fully applied.
    const size_t before = pages_->fetches();
    pages_->refresh();
    ASSERT_TRUE(support::eventually([&] { return pages_->fetches() > before; }));
  }
  std::string page(const std::string& file) { return dir_.readText("ads/" + file); }
  // Every file under the scratch directory, relative to it.
  std::vector<std::string> allFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), dir_.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  support::ScratchDir dir_{"tnads"};
  AdServer server_;
  // Declared after server_, so the server is already bound to its port when this is initialized.
  std::string address_ = server_.address();
  std::atomic<int> changes_{0};
  std::unique_ptr<AdPages> pages_;
};

TEST_F(AdPagesTest, AFetchWritesThePagesAndTakesTheSelectionBypassingCaches) {
  server_.answer(200, "{{def\n<p>house ad</p>\n}}\n{{spring\n<p>spring</p>\n}}\nspring\n");
  fetchOnce();
  EXPECT_EQ(page("def.html"), "<p>house ad</p>\n");
  EXPECT_EQ(page("spring.html"), "<p>spring</p>\n");
  EXPECT_EQ(pages_->selected(), "spring.html");
  // One successful fetch gives exactly one change notification.
  EXPECT_EQ(changes_.load(), 1);
  const std::vector<httplib::Headers> requests = server_.requests();  // a copy, kept while read
  ASSERT_EQ(requests.size(), 1u);
  const httplib::Headers& sent = requests[0];
  auto header = [&](const char* name) {
    auto it = sent.find(name);
    return it == sent.end() ? std::string() : it->second;
  };
  // Both headers ask any cache along the way to fetch the script fresh.
  EXPECT_EQ(header("Cache-Control"), "no-cache");
  EXPECT_EQ(header("Pragma"), "no-cache");

  // The next script: "default" selects def.html, kept from before; the page no script names
  // any more goes.
  dir_.write("ads/notes.txt", "not a page\n");
  server_.answer(200, "default\n");
  fetchOnce();
  EXPECT_EQ(pages_->selected(), "def.html");
  EXPECT_EQ(page("def.html"), "<p>house ad</p>\n");
  EXPECT_FALSE(fs::exists(dir_.file("ads/spring.html")));
  EXPECT_TRUE(fs::exists(dir_.file("ads/notes.txt"))) << "only pages are the scripts'";
  // A script with new pages: the old ones go, its own stay, whatever their number over time.
  for (int round = 0; round < 3; ++round) {
    std::string script;
    for (int i = 0; i < 5; ++i) script += "{{r" + std::to_string(round) + "p" + std::to_string(i) + "\nx\n}}\n";
    server_.answer(200, script + "r" + std::to_string(round) + "p0\n");
    fetchOnce();
  }
  EXPECT_EQ(allFiles(), (std::vector<std::string>{"ads/notes.txt", "ads/r2p0.html", "ads/r2p1.html", "ads/r2p2.html",
                                                  "ads/r2p3.html", "ads/r2p4.html"}));
}

TEST_F(AdPagesTest, AFailedFetchKeepsThePagesAndTheSelection) {
  server_.answer(200, "{{a\nfirst\n}}\na\n");
  fetchOnce();
  ASSERT_EQ(pages_->selected(), "a.html");

  struct Row {
    const char* name;
    int status;
    std::string body;
    bool chunked;
  } rows[] = {
      {"not found", 404, "{{a\nerror page\n}}\ndefault\n", false},
      {"server error", 500, "{{a\nerror page\n}}\ndefault\n", false},
      {"one byte past the limit, with its length", 200,
       "{{a\nbig\n}}\ndefault\n" + std::string(AdPages::kMaxScriptBytes, 'x'), false},
      {"one byte past the limit, chunked", 200,
       "{{a\nbig\n}}\ndefault\n" + std::string(AdPages::kMaxScriptBytes, 'x'), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.answer(row.status, row.body, row.chunked);
    fetchOnce();
    EXPECT_EQ(pages_->selected(), "a.html");
    EXPECT_EQ(page("a.html"), "first\n");
  }
  // Still 1: failed fetches report no change.
  EXPECT_EQ(changes_.load(), 1);

  // A script of exactly the limit is taken.
  std::string exact = "{{a\nsecond\n}}\ndefault\n";
  // Padded with line feeds to exactly kMaxScriptBytes. The empty lines select nothing, so
  // "default" stays the selection.
  exact += std::string(AdPages::kMaxScriptBytes - exact.size(), '\n');
  server_.answer(200, exact, true);
  fetchOnce();
  EXPECT_EQ(pages_->selected(), "def.html");
  EXPECT_EQ(page("a.html"), "second\n");

  // The server gone: nothing changes.
  server_.stop();
  fetchOnce();
  EXPECT_EQ(pages_->selected(), "def.html");
  EXPECT_EQ(page("a.html"), "second\n");
}

TEST_F(AdPagesTest, HostileNamesWriteNothingOutsideTheAdsFolder) {
  // The s suffix keeps the embedded NUL in the body.
  server_.answer(200, "{{../escaped\nx\n}}\n{{/tmp/abs\nx\n}}\n{{a\0b\nx\n}}\n{{sub/dir\nx\n}}\n../escaped\n"s);
  fetchOnce();
  // "sub/dir" also becomes one entry, sub_dir.html, rather than a folder.
  EXPECT_EQ(allFiles(), (std::vector<std::string>{"ads/_.._escaped.html", "ads/_tmp_abs.html", "ads/a_b.html",
                                                  "ads/sub_dir.html"}));
  EXPECT_EQ(pages_->selected(), "_.._escaped.html");
}

TEST_F(AdPagesTest, NoAddressOrAnAddressItCannotUseContactsNothing) {
  // Refused addresses: empty, a scheme other than http, no host, a port above 65535, no scheme, a
  // space in the host, and a path other than "/".
  for (const char* address : {"", "ftp://127.0.0.1", "http://", "http://127.0.0.1:99999", "127.0.0.1:80",
                              "http://a b", "http://127.0.0.1/path"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(AdPages::usableAddress(address));
    address_ = address;
    fetchOnce();
  }
  EXPECT_TRUE(server_.requests().empty());
  // A refused address does not even create the ads folder.
  EXPECT_FALSE(fs::exists(dir_.file("ads")));
  EXPECT_TRUE(AdPages::usableAddress("http://127.0.0.1:8080/"));
  EXPECT_TRUE(AdPages::usableAddress("http://ads.example"));
}

// ---- the banner library ----

// The library is named as the owner names it in "bannerLibrary": by its path.
class BannerTest : public ::testing::Test {
 protected:
  // calls() reads this file back; it is where the loaded library's calls appear.
  void SetUp() override { setenv("TN_BANNER_LOG", dir_.file("calls.txt").c_str(), 1); }
  void TearDown() override { unsetenv("TN_BANNER_LOG"); }
  // A copy of `library` at `name` in the scratch directory, with the mode a user's own
  // library has whatever the umask; its path.
  std::string install(const char* library, const std::string& name = BannerService::kLibraryName) {
    fs::create_directories(fs::path(dir_.file(name)).parent_path());
    fs::copy_file(library, dir_.file(name));
    ::chmod(dir_.file(name).c_str(), 0755);
    return dir_.file(name);
  }
  std::string library() const { return dir_.file(BannerService::kLibraryName); }
  std::string calls() { return dir_.readText("calls.txt"); }

  support::ScratchDir dir_{"tnbanner"};
};

TEST_F(BannerTest, ShowAndHideCallTheLibraryWithTheDescribedArgumentsAtMostOnceUntilHidden) {
  install(TN_TEST_BANNER);
  support::CaptureSink sink;
  {
    BannerService banner(library());
    ASSERT_TRUE(banner.available());
    EXPECT_TRUE(banner.show(12, 34));
    // A second show while shown returns false and makes no call.
    EXPECT_FALSE(banner.show(12, 34)) << "shown already";
    EXPECT_TRUE(banner.hide());
    EXPECT_FALSE(banner.hide()) << "hidden already";
    EXPECT_TRUE(banner.show(5, 6));
    // Released while shown: hidden first.
  }
  // Each show makes one ServiceShow carrying the position it was given, and each hide makes one
  // ServiceClose. The last ServiceClose comes from the destructor, because the banner was still
  // shown.
  EXPECT_EQ(calls(),
            "ServiceShow 260 1 0 0 12 34 468 60 4 0 0\n"
            "ServiceClose 0 0\n"
            "ServiceShow 260 1 0 0 5 6 468 60 4 0 0\n"
            "ServiceClose 0 0\n");
  EXPECT_TRUE(sink.lines().empty());
}

TEST_F(BannerTest, AMissingEntryPointSaysSoAndKeepsTheBannerOff) {
  install(TN_TEST_BANNER_HALF);
  support::CaptureSink sink;
  BannerService banner(library());
  EXPECT_FALSE(banner.available());
  EXPECT_FALSE(banner.show(1, 2));
  // The failure is logged once and is also kept in error().
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Failed to load cd_clint.dll"});
  EXPECT_EQ(banner.error(), "Failed to load cd_clint.dll");
  EXPECT_EQ(calls(), "");
}

TEST_F(BannerTest, AnAbsentOrBrokenLibrary) {
  support::CaptureSink sink;
  {
    BannerService absent(library());
    EXPECT_FALSE(absent.available());
    EXPECT_FALSE(absent.show(1, 2));
  }
  // The absent library logged nothing; the broken one below does.
  EXPECT_TRUE(sink.lines().empty()) << "an absent library is silent";
  dir_.write(BannerService::kLibraryName, "not a library");
  ::chmod(library().c_str(), 0644);
  BannerService broken(library());
  EXPECT_FALSE(broken.available());
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Failed to load cd_clint.dll"});
}

TEST_F(BannerTest, OnlyALibraryThatPassesTheChecksIsLoaded) {
  // This one good library serves both as a row and as the target of the symbolic link.
  const std::string good = install(TN_TEST_BANNER, "lib/banner.so");
  const std::string downloads = dir_.file("incoming");
  struct Row {
    const char* name;
    std::function<std::string()> arrange;  // makes the file; its path
    std::string reason;                    // "" when it loads
  };
  const std::vector<Row> rows = {
      {"a good library", [&] { return good; }, ""},
      {"a link to a good library",
       [&] {
         fs::create_symlink(good, dir_.file("link.so"));
         return dir_.file("link.so");
       },
       "it is a symbolic link"},
      {"a link to nothing",
       [&] {
         fs::create_symlink(dir_.file("nothing.so"), dir_.file("dangling.so"));
         return dir_.file("dangling.so");
       },
       "it is a symbolic link"},
      {"writable by its group",
       [&] {
         const std::string path = install(TN_TEST_BANNER, "group.so");
         ::chmod(path.c_str(), 0775);
         return path;
       },
       "users other than its owner may write to it"},
      {"writable by others",
       [&] {
         const std::string path = install(TN_TEST_BANNER, "others.so");
         ::chmod(path.c_str(), 0757);
         return path;
       },
       "users other than its owner may write to it"},
      {"a folder", [&] { return dir_.file("lib"); }, "it is not a regular file"},
      {"a FIFO",
       [&] {
         ::mkfifo(dir_.file("fifo.so").c_str(), 0600);
         return dir_.file("fifo.so");
       },
       "it is not a regular file"},
      {"a relative path", [] { return std::string("lib/banner.so"); }, "it is not an absolute path"},
      {"in the incoming directory", [&] { return install(TN_TEST_BANNER, "incoming/banner.so"); },
       "it lies in " + downloads + ", where files from the network land"},
      {"in the client's directory", [&] { return install(TN_TEST_BANNER, "client/CD_Clint.so"); },
       "it lies in the client's own directory " + dir_.file("client")},
      {"in a folder of the client's directory", [&] { return install(TN_TEST_BANNER, "client/lib/banner.so"); },
       "it lies in the client's own directory " + dir_.file("client")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = row.arrange();
    support::CaptureSink sink;
    // Besides the path, the service gets the client's own directory and the directories where
    // downloaded files land; libraries inside any of these are refused.
    BannerService banner(path, dir_.file("client"), {downloads, dir_.file("temp")});
    // The refusal text is built from the path and the row's reason, and it must match both error()
    // and the single logged line.
    const std::string refusal = row.reason.empty() ? "" : "Banner library " + path + " refused: " + row.reason + ".";
    EXPECT_EQ(banner.available(), row.reason.empty());
    EXPECT_EQ(banner.error(), refusal);
    EXPECT_EQ(sink.lines(), refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{refusal});
  }
}

TEST_F(BannerTest, ALibraryOfAnotherUserIsRefused) {
  // Only root can hand the file to another user, so other runs skip this case.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the library another owner";
  const std::string path = install(TN_TEST_BANNER);
  // The library goes to uid 65534, which is neither this user nor root.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  support::CaptureSink sink;
  BannerService banner(path);
  EXPECT_FALSE(banner.available());
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Banner library " + path +
                                                   " refused: it is owned by user 65534, neither this user (0) nor root."});
}

// Each library is loaded through the descriptor it was checked on, even where an earlier
// library still loaded took the same descriptor's name.
TEST_F(BannerTest, TwoLibrariesLoadedInTurnAreEachTheOneChecked) {
  support::CaptureSink sink;
  BannerService whole(install(TN_TEST_BANNER, "whole.so"));
  ASSERT_TRUE(whole.available());
  BannerService half(install(TN_TEST_BANNER_HALF, "half.so"));
  EXPECT_FALSE(half.available()) << "the library without ServiceClose, not the one loaded before";
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"Failed to load cd_clint.dll"});
}

TEST(BannerPlace, TheInstallsLibraryFolderUnlessTheOwnerNamesOne) {
  // The default place is an absolute path inside the install's own folder.
  const std::string install = BannerService::installPath();
  EXPECT_EQ(install.front(), '/');
  EXPECT_TRUE(install.ends_with("/trellisnode/CD_Clint.so")) << install;
  // An empty name falls back to the install path; any other name is used exactly as given.
  EXPECT_EQ(BannerService::libraryPath(""), install);
  EXPECT_EQ(BannerService::libraryPath("/opt/banner.so"), "/opt/banner.so");
}

}  // namespace
