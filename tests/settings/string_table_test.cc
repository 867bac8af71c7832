/*
 * Tests that a StringTable starts with built-in texts and that rebuild() replaces them line by
 * line from a ".str" file and returns how many lines it read. Each rebuild also sets the display
 * names of the well-known tags, read through MetaTag::specialDisplayName, which are shared by the
 * whole process. That is why TearDown rebuilds from a path that does not exist. Every test file is
 * written through write(), so a test only ever sees the content it wrote last.
 */
#include "settings/string_table.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#include "formats/meta_tag.h"
#include "settings/message_sink.h"
#include "support/capture_sink.h"
#include "support/scratch_dir.h"
#include "support/not_a_file.h"

namespace {

class StringTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The display names of the well-known tags are process-wide: put the English ones back.
    StringTable english;
    english.rebuild(dir_ + "/absent.str");
  }
  // Overwrites the single file "test.str" in the scratch directory and returns its full path, so
  // each call replaces what the previous one wrote.
  std::string write(const std::string& bytes) const {
    scratch_.write("test.str", bytes);
    return scratch_.file("test.str");
  }

  support::ScratchDir scratch_{"tnstr"};
  // Members are initialized in declaration order, so dir_ must stay below scratch_ or it would
  // read a ScratchDir not yet constructed.
  const std::string dir_ = scratch_.str();
  StringTable table_;
};

TEST_F(StringTableTest, BuiltInTexts) {
  EXPECT_STREQ(table_.get(0), "");
  EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), "Queued");
  EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_TRANSFERING), "Transferring.");
  EXPECT_STREQ(table_.get(STRINGS_UNKNOWN_COMMAND), "Unrecognized command. type ? for help");
  EXPECT_STREQ(table_.get(STRINGS_CANT_OPEN_PORT),
               "Can't Listen for connections. Please adjust your proxy settings in the options tab.");
  EXPECT_STREQ(table_.get(STRINGS_AVAILABILITY), "Availability");
  EXPECT_STREQ(table_.get(63), "Assigned Slot:");
  EXPECT_STREQ(table_.get(72), "Enter the users' IP that you want to add.");
  EXPECT_STREQ(table_.get(77), "Confirm Cancel");
  // Slots run from 0 to 77, as printAll's 78 lines show; ids past the end and negative ids both
  // give an empty string.
  EXPECT_STREQ(table_.get(78), "") << "out of range: empty, never null";
  EXPECT_STREQ(table_.get(-1), "");
  // Id 0 is the only slot whose built-in text is empty.
  for (int id = 1; id < StringTable::kCount; ++id) EXPECT_STRNE(table_.get(id), "") << id;
}

TEST_F(StringTableTest, MissingFileKeepsTheBuiltInTexts) {
  EXPECT_EQ(table_.rebuild(dir_ + "/default.str"), 0);
  EXPECT_STREQ(table_.get(STRINGS_UNKNOWN_COMMAND), "Unrecognized command. type ? for help");
}

TEST_F(StringTableTest, LineRules) {
  // 1023 'a' then 5 'b', 1028 characters: the split gives a line of 1023 and a line "bbbbb", so
  // that row counts 4 lines. In the CR row, "t\r\none\rtwo\r\nthree" gives four lines even though
  // the last has no ending, and id 4 keeps its built-in text.
  const std::string long_line = std::string(1023, 'a') + std::string(5, 'b');
  struct Row {
    const char* name;
    std::string file;
    int lines;
    std::vector<std::pair<int, std::string>> expect;
  } rows[] = {
      {"line 0 is id 0, a short file leaves the rest", "Titel\nWarteschlange\n", 2,
       {{0, "Titel"}, {1, "Warteschlange"}, {2, "Looking..."}}},
      {"CR LF and CR end lines too", "t\r\none\rtwo\r\nthree", 4,
       {{1, "one"}, {2, "two"}, {3, "three"}, {4, "Paused"}}},
      {"an empty line empties the text", "t\n\nx\n", 3, {{1, ""}, {2, "x"}}},
      {"a line of 1023 characters is read whole", "t\n" + std::string(1023, 'c') + "\nnext\n", 3,
       {{1, std::string(1023, 'c')}, {2, "next"}}},
      {"a longer line is split at 1023", "t\n" + long_line + "\nnext\n", 4,
       {{1, std::string(1023, 'a')}, {2, "bbbbb"}, {3, "next"}}},
      {"bytes are used as they are", "t\n\xC3\xA9t\xC3\xA9\n", 2, {{1, "\xC3\xA9t\xC3\xA9"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StringTable table;
    // The count returned is the number of lines read, split pieces included, not the number of
    // slots changed.
    EXPECT_EQ(table.rebuild(write(row.file)), row.lines);
    for (const auto& [id, text] : row.expect) EXPECT_EQ(table.get(id), text) << "id " << id;
  }
}

TEST_F(StringTableTest, LinesBeyondTheTableAreIgnored) {
  std::string file;
  // 100 lines against 78 slots: all 100 are counted, only ids 0 to 77 take text.
  for (int i = 0; i < 100; ++i) file += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(table_.rebuild(write(file)), 100);
  EXPECT_STREQ(table_.get(77), "line77");
}

TEST_F(StringTableTest, RebuildRestoresBuiltInsAndNamesTheWellKnownTags) {
  std::string file;
  // 52 filler lines put "Nom" at id 52 and "Taille" at 53; later ids keep their built-ins, so the
  // port tag stays "Port".
  for (int i = 0; i < 52; ++i) file += "x\n";
  file += "Nom\nTaille\n";
  table_.rebuild(write(file));
  EXPECT_STREQ(table_.get(STRINGS_NAME), "Nom");
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_NAME), "Nom");
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_SIZE), "Taille");
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_PORT), "Port");

  // A rebuild without the file brings the built-in texts back, older pointers stay valid.
  const char* old = table_.get(STRINGS_NAME);
  table_.rebuild(dir_ + "/absent.str");
  EXPECT_STREQ(table_.get(STRINGS_NAME), "Name");
  EXPECT_STREQ(table_.get(1), "Queued");
  EXPECT_STREQ(old, "Nom");
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_NAME), "Name");
}

TEST_F(StringTableTest, WellKnownTagNamesComeFromIds52To62) {
  std::string file;
  for (int i = 0; i < 52; ++i) file += "-\n";
  for (int i = 52; i <= 62; ++i) file += "s" + std::to_string(i) + "\n";
  table_.rebuild(write(file));
  // Id to tag number; the tag numbers missing here have no string id.
  const std::pair<int, int> map[] = {{52, 1},  {53, 2},  {54, 3},  {55, 4},  {56, 5}, {57, 11},
                                     {58, 15}, {59, 16}, {60, 17}, {61, 19}, {62, 21}};
  for (auto [id, tag] : map) {
    EXPECT_EQ(MetaTag::specialDisplayName(tag), "s" + std::to_string(id)) << "tag " << tag;
  }
}

TEST_F(StringTableTest, PrintAllShowsEverySlot) {
  support::CaptureSink capture(support::CaptureSink::Options{.install = false});
  // printAll writes one line per slot, so line i holds the text of id i.
  table_.printAll(capture);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 78u);
  EXPECT_EQ(lines[1], "Queued");
  EXPECT_EQ(lines[77], "Confirm Cancel");
}

}  // namespace

namespace {

// A ".str" file is read only when it is a regular file of at most kMaxFileBytes; anything
// else leaves the built-in texts, and a FIFO or device is never waited on.
TEST_F(StringTableTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string path = dir_ + "/table.str";
  struct Row {
    const char* name;
    std::function<void()> make;
    int lines;
  };
  const Row rows[] = {
      {"at the size ceiling",
       [&] { std::ofstream(path, std::ios::binary) << "\nQ\n" << std::string(StringTable::kMaxFileBytes - 3, 'x'); },
       2 + int((StringTable::kMaxFileBytes - 3 + StringTable::kMaxLine - 1) / StringTable::kMaxLine)},
      {"one byte past it",
       [&] { std::ofstream(path, std::ios::binary) << "\nQ\n" << std::string(StringTable::kMaxFileBytes - 2, 'x'); },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all clears the path whatever kind of entry the previous row or kind left there.
    std::filesystem::remove_all(path);
    row.make();
    EXPECT_EQ(table_.rebuild(path), row.lines);
    EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), row.lines ? "Q" : "Queued");
  }
  for (const support::NotAFile& kind : support::notAFileKinds()) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove_all(path);
    ASSERT_TRUE(kind.make(path));
    EXPECT_EQ(table_.rebuild(path), 0);
    EXPECT_STREQ(table_.get(STRINGS_DL_STATUS_QUEUED), "Queued");
  }
}

}  // namespace
