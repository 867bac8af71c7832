/*
 * Tests where the client keeps its data: how the base directory is chosen from a command-line
 * value and three environment variables, the file names below it, which download directories are
 * refused because they are, contain or lie in the client's own files, and how names of files from
 * the network are kept apart from the client's own names. The environment and the working
 * directory are changed per case and then restored.
 */
#include "settings/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.h"

namespace {

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is read before anything is overwritten, so the destructor can restore exactly
  // what was there, including its absence. name_ keeps the pointer and not a copy, so the name
  // must outlive the object; every caller passes a string literal.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The rows also fix the edges: a trailing separator is dropped ("/opt/tn/" gives "/opt/tn", "/x/"
// gives "/x/trellisnode"), and with neither an option nor any of the three variables the result is
// empty.
TEST(BaseDirectory, ChosenInOrder) {
  struct Row {
    const char* name;
    const char* option;
    std::optional<std::string> home, xdg, user_home;
    std::string expected;
  } rows[] = {
      {"--dir wins", "/opt/tn/", "/h", "/x", "/u", "/opt/tn"},
      {"then TRELLISNODE_HOME", nullptr, "/h", "/x", "/u", "/h"},
      {"an empty --dir counts as unset", "", "/h", "/x", "/u", "/h"},
      {"then XDG_DATA_HOME", nullptr, std::nullopt, "/x/", "/u", "/x/trellisnode"},
      {"an empty variable counts as unset", nullptr, "", "", "/u", "/u/.local/share/trellisnode"},
      {"then HOME", nullptr, std::nullopt, std::nullopt, "/u", "/u/.local/share/trellisnode"},
      {"nothing known", nullptr, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The three guards are built anew in each iteration and destroyed at its end, so one row's
    // environment never carries over into the next.
    ScopedEnv home("TRELLISNODE_HOME", row.home), xdg("XDG_DATA_HOME", row.xdg),
        user("HOME", row.user_home);
    EXPECT_EQ(resolveBaseDirectory(row.option), row.expected);
  }
}

TEST(Paths, FilesBelowTheBaseDirectory) {
  Paths p{"/data/tn"};
  EXPECT_EQ(p.pref(), "/data/tn/pref.met");
  EXPECT_EQ(p.known(), "/data/tn/known.met");
  EXPECT_EQ(p.server(), "/data/tn/server.met");
  EXPECT_EQ(p.parts(), "/data/tn/parts.met");
  EXPECT_EQ(p.friends(), "/data/tn/friend.met");
  EXPECT_EQ(p.share(), "/data/tn/share.dat");
  EXPECT_EQ(p.filters(), "/data/tn/filters.txt");
  EXPECT_EQ(p.proxyConf(), "/data/tn/proxy.conf");
  EXPECT_EQ(p.defaultIncoming(), "/data/tn/incoming");
  EXPECT_EQ(p.defaultTemp(), "/data/tn/temp");
  EXPECT_EQ(p.file("xx.str"), "/data/tn/xx.str");
}

// With an empty base the names stay relative to the working directory and never gain a leading
// separator.
TEST(Paths, AnEmptyBaseNeverBecomesTheRootDirectory) {
  Paths p{""};
  EXPECT_EQ(p.pref(), "pref.met");
  EXPECT_EQ(p.defaultIncoming(), "incoming");
  EXPECT_EQ(p.defaultTemp(), "temp");
}

// A base directory "home/client" in a scratch directory, with a few neighbours and links.
class DownloadDirectories : public ::testing::Test {
 protected:
  // Builds base home/client with an incoming folder and one skin, a neighbour client2 whose name
  // begins with the base's, an unrelated folder, and two links: to-client pointing at the base and
  // to-home at its parent.
  void SetUp() override {
    for (const char* dir : {"home/client/incoming", "home/client/ui/Default", "home/client2", "other"}) {
      std::filesystem::create_directories(scratch.path() / dir);
    }
    std::filesystem::create_directory_symlink(scratch.path() / "home/client", scratch.path() / "to-client");
    std::filesystem::create_directory_symlink(scratch.path() / "home", scratch.path() / "to-home");
  }
  std::string at(const std::string& name) const { return scratch.file(name); }
  std::string base() const { return at("home/client"); }

  support::ScratchDir scratch{"tndirs"};
};

TEST_F(DownloadDirectories, TheBaseDirectoryItsParentsAndTheSkinsAreRefused) {
  // The expected messages name the base by its canonical path, so links in the scratch location
  // itself cannot make them differ.
  const std::string real_base = std::filesystem::canonical(base()).string();
  const std::string own = "it is the client's own directory " + real_base + ", whose files the client loads";
  const std::string parent = "it contains the client's own directory " + real_base + ", whose files the client loads";
  const std::string skins =
      "it is in the client's skins folder " + real_base + "/ui, whose pages run as the client's page";
  struct Row {
    const char* name;
    std::string dir;
    std::string refusal;  // "" when accepted
  };
  // Paths are compared whole, component by component, after links and .. are resolved, even
  // through folders not made yet: home/client/new/.. is the base itself, home/client2 is not
  // inside it, and home/client/../client2 is accepted.
  const std::vector<Row> rows = {
      {"the base directory", base(), own},
      {"with a trailing separator", base() + "/", own},
      {"through a link to it", at("to-client"), own},
      {"through a link to its parent", at("to-home/client"), own},
      {"a .. path", at("home/client/incoming/.."), own},
      {"a .. path through a folder not made yet", at("home/client/new/.."), own},
      {"its parent", at("home"), parent},
      {"its parent through a link", at("to-home"), parent},
      {"the root", "/", parent},
      {"the skins folder", at("home/client/ui"), skins},
      {"a skin", at("home/client/ui/Default"), skins},
      {"a folder not made yet in a skin", at("to-client/ui/Default/new"), skins},
      {"the default incoming directory", at("home/client/incoming"), ""},
      {"a folder below the base not made yet", at("home/client/done/new"), ""},
      {"a neighbour whose name starts with the base's", at("home/client2"), ""},
      {"a folder elsewhere", at("other"), ""},
      {"a folder elsewhere not made yet", at("other/a/b"), ""},
      {"a .. path out of the base", at("home/client/../client2"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(downloadDirectoryConflict(base(), row.dir), row.refusal);
  }
}

TEST_F(DownloadDirectories, RelativePathsStartAtTheWorkingDirectory) {
  const std::filesystem::path was = std::filesystem::current_path();
  // Relative paths resolve against the working directory, which is moved into the base here and
  // restored at the end so that later tests see the old one.
  std::filesystem::current_path(at("home/client"));
  EXPECT_NE(downloadDirectoryConflict("", "."), "") << "an empty base is the working directory";
  EXPECT_NE(downloadDirectoryConflict(base(), "incoming/../."), "");
  EXPECT_NE(downloadDirectoryConflict(base(), ".."), "");
  EXPECT_EQ(downloadDirectoryConflict(base(), "incoming"), "");
  EXPECT_EQ(downloadDirectoryConflict("", "not-made-yet"), "");
  std::filesystem::current_path(was);
}

TEST_F(DownloadDirectories, WithinComparesRealPaths) {
  EXPECT_TRUE(pathIsWithin(at("to-client/incoming/x.so"), at("home/client/incoming")));
  // A directory counts as within itself, whichever side goes through the link.
  EXPECT_TRUE(pathIsWithin(at("home/client/incoming"), at("to-client/incoming")));
  EXPECT_FALSE(pathIsWithin(at("home/client2/x.so"), at("home/client")));
  // The base is not within a folder below it: containment runs one way only.
  EXPECT_FALSE(pathIsWithin(at("home/client/x.so"), at("home/client/incoming")));
}

// Reserved names match whole and under any letter case, every name ending in ".str" counts as a
// string table, and a match is stored with a leading underscore.
TEST(StoredFileNames, NoFileFromTheNetworkTakesOneOfTheClientsOwnNames) {
  struct Row {
    std::string given;
    std::string stored;
  };
  const std::vector<Row> rows = {
      // The names the client reads or loads in its directory.
      {"CD_Clint.so", "_CD_Clint.so"},
      {"pref.met", "_pref.met"},
      {"known.met", "_known.met"},
      {"server.met", "_server.met"},
      {"parts.met", "_parts.met"},
      {"friend.met", "_friend.met"},
      {"share.dat", "_share.dat"},
      {"filters.txt", "_filters.txt"},
      {"proxy.conf", "_proxy.conf"},
      {"irc.dat", "_irc.dat"},
      {"layout.dat", "_layout.dat"},
      {"search.ini", "_search.ini"},
      {"page-open.html", "_page-open.html"},
      {"trellisnode.sock", "_trellisnode.sock"},
      {".lock", "_.lock"},
      {"default.str", "_default.str"},
      {"any string table.str", "_any string table.str"},
      // Under any case: a file system that folds case opens them so too.
      {"cd_clint.SO", "_cd_clint.SO"},
      {"PREF.MET", "_PREF.MET"},
      {"de.STR", "_de.STR"},
      // Names that only look alike stay as they are.
      {"_pref.met", "_pref.met"},
      {"2_pref.met", "2_pref.met"},
      {"pref.met.bak", "pref.met.bak"},
      {"CD_Clint.so.1", "CD_Clint.so.1"},
      {"my CD_Clint.so", "my CD_Clint.so"},
      {"strings.str.txt", "strings.str.txt"},
      {"song.mp3", "song.mp3"},
      {"../pref.met", ".._pref.met"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(storedFileName(row.given), row.stored);
    // isClientFileName is true exactly when storedFileName changed the name and the name holds no
    // '/'; "../pref.met", stored as ".._pref.met", therefore still reports false.
    EXPECT_EQ(isClientFileName(row.given), row.stored != row.given && row.given.find('/') == std::string::npos);
  }
}

}  // namespace
