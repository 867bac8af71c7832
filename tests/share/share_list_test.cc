#include "share/share_list.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <functional>

#include <filesystem>

#include "share_fixture.h"
#include "support/not_a_file.h"

using namespace share_test;
namespace fs = std::filesystem;

namespace {

const std::string kIncoming = "/data/incoming";

// "share.dat": each directory as a 16-bit little-endian length and its bytes.
Bytes shareDat(std::initializer_list<std::string> dirs) {
  Bytes out;
  for (const std::string& d : dirs) {
    out.push_back(uint8_t(d.size() & 0xFF));
    out.push_back(uint8_t(d.size() >> 8));
    Bytes t = text(d);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

TEST(ShareListFile, SavesEveryEntryAsALengthPrefixedString) {
  ScratchDir dir;
  ShareList list;
  list.set({"abc", "/m"}, kIncoming);
  ASSERT_TRUE(list.save(dir.file("share.dat")));
  Bytes expected = join({bytes({0x03, 0x00}), text("abc"), bytes({0x02, 0x00}), text("/m"),
                         bytes({0x0E, 0x00}), text("/data/incoming")});
  EXPECT_EQ(readFile(dir.file("share.dat")), expected);
  // Nothing but the target is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ShareListFile, LoadKeepsFileOrderAndDuplicatesAndAddsIncoming) {
  struct Row {
    const char* name;
    bool write_file;
    Bytes file;
    std::vector<std::string> expected;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"missing file", false, {}, {kIncoming}, true},
      {"empty file", true, {}, {kIncoming}, true},
      {"duplicates load as they are", true, shareDat({"/a", "/a"}), {"/a", "/a", kIncoming}, true},
      {"incoming already listed", true, shareDat({kIncoming, "/b"}), {kIncoming, "/b"}, true},
      {"truncated string keeps what was read", true, join({shareDat({"/a"}), bytes({0x09, 0x00, 'x'})}),
       {"/a", kIncoming}, false},
      {"length FF FF is refused", true, join({shareDat({"/a"}), bytes({0xFF, 0xFF})}), {"/a", kIncoming}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir dir;
    if (row.write_file) writeFile(dir.file("share.dat"), row.file);
    RecordingSink sink(/*verbose=*/true);
    ShareList list;
    EXPECT_EQ(list.load(dir.file("share.dat"), kIncoming), row.ok);
    EXPECT_EQ(list.entries(), row.expected);
    if (!row.ok) {
      EXPECT_EQ(sink.lines(), std::vector<std::string>{"Error loading shared directory list.\n"});
      ASSERT_TRUE(list.save(dir.file("share.dat")));
      EXPECT_EQ(readFile(dir.file("share.dat.damaged")), row.file);
    }
  }
}

TEST(ShareListFile, SomethingOtherThanAFileIsNeverWaitedOn) {
  for (const support::NotAFile& kind : support::notAFileKinds()) {
    SCOPED_TRACE(kind.name);
    ScratchDir dir;
    const std::string path = dir.file("share.dat");
    ASSERT_TRUE(kind.make(path));
    RecordingSink sink;
    ShareList list;
    EXPECT_FALSE(list.load(path, kIncoming));
    EXPECT_EQ(list.entries(), std::vector<std::string>{kIncoming});
    EXPECT_EQ(sink.alerts(), std::vector<std::string>{"Error loading: " + path});
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged"));
  }
}

TEST(ShareListFile, FailedSaveReportsAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  ShareList list;
  list.set({"/a"}, kIncoming);
  // A directory where the file should go cannot be replaced by the rename.
  fs::create_directory(dir.file("share.dat"));
  RecordingSink sink(/*verbose=*/true);
  EXPECT_FALSE(list.save(dir.file("share.dat")));
  EXPECT_EQ(sink.lines(), std::vector<std::string>{"**U9 error in ShareList::save()\n"});
  EXPECT_TRUE(fs::is_directory(dir.file("share.dat")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ShareListSet, KeepsOneOfEachAndAlwaysTheIncomingDirectory) {
  ShareList list;
  list.set({"/a", "/b", "/a", "/A"}, kIncoming);
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"/a", "/b", "/A", kIncoming}));
  // Removing the incoming directory from a copy only moves it to the end.
  std::vector<std::string> copy;
  list.copyTo(copy);
  copy.erase(copy.begin() + 3);
  copy.insert(copy.begin(), "/c");
  list.set(copy, kIncoming);
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"/c", "/a", "/b", "/A", kIncoming}));
  EXPECT_FALSE(list.add("/a"));
  EXPECT_TRUE(list.add("/d"));
  list.remove("/b");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"/c", "/a", "/A", kIncoming, "/d"}));
}

// remove() takes the first equal entry and keeps the order of the rest, through the holes
// it leaves and the compaction that closes them.
TEST(ShareListRemove, TakesTheFirstEqualEntryAndKeepsTheOrder) {
  ScratchDir dir;
  writeFile(dir.file("share.dat"), shareDat({"/a", "/b", "/a", "/c", "/a", "/d"}));
  ShareList list;
  ASSERT_TRUE(list.load(dir.file("share.dat"), kIncoming));
  list.remove("/a");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"/b", "/a", "/c", "/a", "/d", kIncoming}));
  list.remove("/nothing");
  list.remove("/a");
  list.remove("/c");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"/b", "/a", "/d", kIncoming}));
  EXPECT_FALSE(list.add("/a"));  // one copy is still listed
  list.remove("/a");
  EXPECT_TRUE(list.add("/a"));  // appended behind the others
  list.remove("/b");
  list.remove("/d");
  EXPECT_EQ(list.entries(), (std::vector<std::string>{kIncoming, "/a"}));
  EXPECT_EQ(list.size(), 2u);
  ASSERT_TRUE(list.save(dir.file("share.dat")));
  EXPECT_EQ(readFile(dir.file("share.dat")), shareDat({kIncoming, "/a"}));
}

// Every way of filling and emptying the list does work linear in its entries: a start
// whose walk drops 100,000 missing directories one by one, in any order, or an a+ over a
// large tree, touches each entry a bounded number of times.
TEST(ShareListCost, StepsStayLinearInTheEntries) {
  constexpr size_t kEntries = 100000;
  constexpr uint64_t kStepsPerEntry = 8;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kEntries; ++i) paths.push_back("/gone/directory/number/" + std::to_string(i));
  ScratchDir dir;
  {
    Bytes file;
    for (const std::string& p : paths) {
      const Bytes one = shareDat({p});
      file.insert(file.end(), one.begin(), one.end());
    }
    writeFile(dir.file("share.dat"), file);
  }
  struct Row {
    const char* name;
    std::function<void(ShareList&)> work;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"load, then drop each in list order (the walk over missing directories)",
       [&](ShareList& l) {
         ASSERT_TRUE(l.load(dir.file("share.dat"), kIncoming));
         for (const std::string& p : paths) l.remove(p);
       },
       {kIncoming}},
      {"load, then drop each from the end",
       [&](ShareList& l) {
         ASSERT_TRUE(l.load(dir.file("share.dat"), kIncoming));
         for (auto p = paths.rbegin(); p != paths.rend(); ++p) l.remove(*p);
       },
       {kIncoming}},
      {"set with every path twice, then drop each",
       [&](ShareList& l) {
         std::vector<std::string> twice = paths;
         twice.insert(twice.end(), paths.begin(), paths.end());
         l.set(twice, kIncoming);
         EXPECT_EQ(l.size(), kEntries + 1);
         for (const std::string& p : paths) l.remove(p);
       },
       {kIncoming}},
      {"add each one by one, each twice",
       [&](ShareList& l) {
         for (const std::string& p : paths) EXPECT_TRUE(l.add(p));
         for (const std::string& p : paths) EXPECT_FALSE(l.add(p));
         l.remove(paths.front());
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShareList list;
    row.work(list);
    if (!row.left.empty()) {
      EXPECT_EQ(list.entries(), row.left);
    } else {
      EXPECT_EQ(list.size(), kEntries - 1);
    }
    EXPECT_LE(list.steps(), kStepsPerEntry * kEntries);
  }
}

TEST(ShareListTree, AddsSubdirectoriesButSkipsDotDirectoriesAndFiles) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "root" / "b" / "deep");
  fs::create_directories(dir.path() / "root" / "a");
  fs::create_directories(dir.path() / "root" / ".hidden" / "below");
  writeFile(dir.path() / "root" / "file.txt", text("x"));
  // A link back up the tree is walked once, not for ever.
  fs::create_directory_symlink(dir.path() / "root", dir.path() / "root" / "b" / "loop");
  std::vector<std::string> out;
  std::string root = dir.file("root");
  addDirectoryTree(root, out);
  EXPECT_EQ(out, (std::vector<std::string>{root, root + "/a", root + "/b", root + "/b/deep"}));

  std::vector<std::string> none;
  addDirectoryTree(dir.file("no-such-dir"), none);
  addDirectoryTree(root + "/file.txt", none);
  EXPECT_TRUE(none.empty());
}

// A linked directory inside the tree shares nothing: a link to the home directory is
// neither listed nor walked, nor is a link to another directory of the tree; the root
// itself may be a link, since the user named it.
TEST(ShareListTree, LinkedDirectoriesInsideTheTreeAreNeitherListedNorWalked) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "home" / "documents" / "private");
  fs::create_directories(dir.path() / "root" / "music" / "live");
  fs::create_directory_symlink(dir.path() / "home", dir.path() / "root" / "home");
  fs::create_directory_symlink(dir.path() / "root" / "music" / "live", dir.path() / "root" / "music" / "alias");
  fs::create_directory_symlink("../home/documents", dir.path() / "root" / "music" / "docs");
  fs::create_directory_symlink(dir.path() / "root", dir.path() / "named link");
  struct Row {
    const char* name;
    std::string root;
  } rows[] = {{"the tree", dir.file("root")}, {"the tree through a link the user named", dir.file("named link")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> out;
    std::vector<std::string> unreadable;
    addDirectoryTree(row.root, out, &unreadable);
    EXPECT_EQ(out, (std::vector<std::string>{row.root, row.root + "/music", row.root + "/music/live"}));
    EXPECT_TRUE(unreadable.empty()) << ::testing::PrintToString(unreadable);
  }
}

// A directory that cannot be read (here: its path is longer than the system takes, which
// stops root too) is left out with a word, and the walk goes on with the others.
TEST(ShareListTree, UnreadableDirectoriesAreSkippedAndSaid) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "root" / "a");
  const std::string long_name(200, 'x');
  int fd = ::open(dir.file("root").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 25; ++level) {
    ASSERT_EQ(::mkdirat(fd, long_name.c_str(), 0755), 0);
    const int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  std::vector<std::string> out;
  std::vector<std::string> unreadable;
  const std::string root = dir.file("root");
  addDirectoryTree(root, out, &unreadable);
  ASSERT_FALSE(unreadable.empty());
  EXPECT_GT(unreadable.front().size(), size_t(PATH_MAX - 200));
  for (const std::string& shared : out) EXPECT_LT(shared.size(), size_t(PATH_MAX));
  EXPECT_EQ(out[0], root);
  EXPECT_EQ(out[1], root + "/a");
  // Removing the deep tree needs the same relative steps, deepest first.
  std::vector<int> fds{::open(dir.file("root").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int level = 0; level < 24; ++level) fds.push_back(::openat(fds.back(), long_name.c_str(), O_RDONLY | O_DIRECTORY));
  for (auto it = fds.rbegin(); it != fds.rend(); ++it) {
    EXPECT_EQ(::unlinkat(*it, long_name.c_str(), AT_REMOVEDIR), 0);
    ::close(*it);
  }
}

}  // namespace
