// The console's line editor as pure logic: key bytes in, the line, the cursor and the
// screen (through a small terminal model) out.
#include "console/internal/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen_model.h"

namespace {

using console_test::ScreenModel;
using Event = LineEditor::Event;

// An editor whose every output goes to a screen model.
struct Fixture {
  explicit Fixture(size_t width = 80) : screen(width) { editor.setWidth(width); }

  void begin(const std::string& prompt = "> ", bool remember = true) { screen.apply(editor.begin(prompt, remember)); }
  // Types `keys`; returns the events other than kNone, and the lines that ended.
  std::vector<Event> type(const std::string& keys) {
    std::vector<Event> events;
    for (char c : keys) {
      std::string out;
      const Event event = editor.key(c, out);
      screen.apply(out);
      if (event == Event::kNone) continue;
      events.push_back(event);
      if (event == Event::kLine) lines.push_back(editor.takeLine());
    }
    return events;
  }
  // Types `keys` and ends the line with Enter, then starts the next one.
  void enter(const std::string& keys) {
    type(keys + "\r");
    begin();
  }

  LineEditor editor;
  ScreenModel screen;
  std::vector<std::string> lines;
};

TEST(LineEditor, EditingKeysChangeTheLineAndTheRow) {
  struct Row {
    const char* name;
    std::string keys;
    std::string text;
    size_t cursor;  // in bytes
  } rows[] = {
      {"typing", "abc", "abc", 3},
      {"left, then insert", "ac\x1b[Db", "abc", 2},
      {"right after left", "ac\x1b[D\x1b[Cd", "acd", 3},
      {"application-mode arrows", "ac\x1bODb\x1bOCd", "abcd", 4},
      {"ctrl-B and ctrl-F", "ac\x02" "b\x06" "d", "abcd", 4},
      {"home and end", "bc\x1b[Ha\x1b[Fd", "abcd", 4},
      {"home and end as ESC [ 1 ~ and 4 ~", "bc\x1b[1~a\x1b[4~d", "abcd", 4},
      {"home and end as ESC [ 7 ~ and 8 ~", "bc\x1b[7~a\x1b[8~d", "abcd", 4},
      {"home and end as ESC O H and F", "bc\x1bOHa\x1bOFd", "abcd", 4},
      {"ctrl-A and ctrl-E", "bc\x01" "a\x05" "d", "abcd", 4},
      {"backspace (DEL)", "abx\x7f", "ab", 2},
      {"backspace (ctrl-H)", "abx\x08", "ab", 2},
      {"backspace at the start does nothing", "ab\x01\x7f", "ab", 0},
      {"delete key", "abxc\x1b[D\x1b[D\x1b[3~", "abc", 2},
      {"ctrl-D with text deletes under the cursor", "abxc\x02\x02\x04", "abc", 2},
      {"delete at the end does nothing", "ab\x1b[3~", "ab", 2},
      {"ctrl-K cuts to the end", "abcdef\x1b[D\x1b[D\x1b[D\x0b", "abc", 3},
      {"ctrl-U cuts to the start", "abcdef\x1b[D\x1b[D\x15", "ef", 0},
      {"ctrl-W cuts the word before", "s one two  \x17", "s one ", 6},
      {"ctrl-W inside a word", "s one two\x02\x02\x17", "s one wo", 6},
      {"UTF-8 moves as one character", "a\xc3\xa9\x1b[Db", "ab\xc3\xa9", 2},
      {"UTF-8 backspace", "a\xc3\xa9\x7f", "a", 1},
      {"UTF-8 delete", "a\xc3\xa9z\x01\x06\x1b[3~", "az", 1},
      {"other control keys do nothing", "a\x07\t\x1a" "b", "ab", 2},
      {"modifiers do not change an arrow", "ab\x1b[1;5Dc", "acb", 2},
      {"keys the editor has no use for", "a\x1b[5~\x1b[Z\x1bxb", "ab", 2},
      {"an overlong sequence is dropped whole", "a\x1b[11111111111111111111111111Db", "ab", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.begin();
    EXPECT_TRUE(f.type(row.keys).empty());
    EXPECT_EQ(f.editor.text(), row.text);
    EXPECT_EQ(f.editor.cursor(), row.cursor);
    // The row shows the prompt and the whole text, the cursor on its character.
    std::string shown = "> " + row.text;
    while (shown.back() == ' ') shown.pop_back();
    EXPECT_EQ(f.screen.cursorRow(), shown);
    EXPECT_EQ(f.screen.row(), 0u);
    size_t characters = 0;
    for (size_t i = 0; i < row.cursor; ++i) characters += (static_cast<unsigned char>(row.text[i]) & 0xC0) != 0x80;
    EXPECT_EQ(f.screen.column(), 2 + characters);
  }
}

TEST(LineEditor, EnterEndsTheLineAndCtrlDOnAnEmptyLineEndsTheInput) {
  Fixture f;
  f.begin();
  // CR (the Enter key in raw mode), a CR LF pair (counted once) and a bare LF.
  EXPECT_EQ(f.type("vm\r"), std::vector<Event>{Event::kLine});
  f.begin();
  EXPECT_EQ(f.type("\nvs\n"), std::vector<Event>{Event::kLine});
  f.begin();
  EXPECT_EQ(f.type("\n"), std::vector<Event>{Event::kLine});
  f.begin();
  EXPECT_EQ(f.type("ab\x01\x04\x04"), std::vector<Event>{}) << "ctrl-D on text deletes";
  EXPECT_EQ(f.type("\x04"), std::vector<Event>{Event::kEnd});
  EXPECT_FALSE(f.editor.editing());
  EXPECT_EQ(f.lines, (std::vector<std::string>{"vm", "vs", ""}));
  // The entered lines stay on the screen; the ended one is erased.
  EXPECT_EQ(f.screen.rows(), (std::vector<std::string>{"> vm", "> vs", ">", ""}));
}

TEST(LineEditor, HistoryWalksBackAndForthAndKeepsTheTypedLine) {
  Fixture f;
  f.begin();
  f.enter("one");
  f.enter("two");
  f.enter("   ");  // blank: not kept
  f.enter("two");  // the same as the last: kept once
  f.type("par");
  f.type("\x1b[A");
  EXPECT_EQ(f.editor.text(), "two");
  EXPECT_EQ(f.screen.cursorRow(), "> two");
  f.type("\x10\x10");  // ctrl-P: older; at the oldest it stays
  EXPECT_EQ(f.editor.text(), "one");
  f.type("\x1b[B");
  EXPECT_EQ(f.editor.text(), "two");
  f.type("\x0e");  // ctrl-N: back to the line being typed
  EXPECT_EQ(f.editor.text(), "par");
  EXPECT_EQ(f.editor.cursor(), 3u);
  f.type("\x1b[B");
  EXPECT_EQ(f.editor.text(), "par") << "nothing newer than the typed line";

  // A recalled line edited and entered becomes the newest; answers are never kept.
  f.type("\x1b[A\x1b[A" "s\r");
  f.begin("", /*remember=*/false);
  f.type("y\r");
  EXPECT_EQ(f.lines.back(), "y");
  EXPECT_EQ(f.editor.history(), (std::deque<std::string>{"one", "two", "ones"}));
}

TEST(LineEditor, HistoryDropsTheOldestLinesPastItsLimit) {
  Fixture f;
  f.begin();
  for (size_t i = 0; i < LineEditor::kHistoryLines + 2; ++i) f.enter("c" + std::to_string(i));
  ASSERT_EQ(f.editor.history().size(), LineEditor::kHistoryLines);
  EXPECT_EQ(f.editor.history().front(), "c2");
  EXPECT_EQ(f.editor.history().back(), "c" + std::to_string(LineEditor::kHistoryLines + 1));
}

TEST(LineEditor, AMessageWhileTypingKeepsTheTypedLineBelowIt) {
  Fixture f;
  f.screen.apply("Trellisnode is running in /tmp/x. Type ? for help.\n");
  f.begin();
  f.type("vm xy\x1b[D\x1b[D");
  f.screen.apply(f.editor.showAbove("Trellisnode Connected To: Loop"));
  f.screen.apply(f.editor.showAbove("two\nrows\n"));
  EXPECT_EQ(f.screen.rows(), (std::vector<std::string>{"Trellisnode is running in /tmp/x. Type ? for help.",
                                                        "Trellisnode Connected To: Loop", "two", "rows", "> vm xy"}));
  EXPECT_EQ(f.screen.row(), 4u);
  EXPECT_EQ(f.screen.column(), 5u) << "the cursor is back where it was";
  // Typing goes on where it stopped.
  f.type("!\r");
  EXPECT_EQ(f.lines, std::vector<std::string>{"vm !xy"});

  // With no line being edited a message is the text and a line feed, as on a pipe.
  EXPECT_EQ(f.editor.showAbove("Connecting to Loop"), "Connecting to Loop\n");
  EXPECT_EQ(f.editor.showAbove("done\n"), "done\n");
}

TEST(LineEditor, ALongLineScrollsSidewaysWithTheCursor) {
  Fixture f(20);
  f.begin();
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
  f.type(text);
  // 20 columns: the prompt, then 17 characters; the last column stays free.
  EXPECT_EQ(f.screen.cursorRow(), "> " + text.substr(text.size() - 17));
  EXPECT_EQ(f.screen.column(), 19u);
  f.type("\x01");
  EXPECT_EQ(f.screen.cursorRow(), "> " + text.substr(0, 17));
  EXPECT_EQ(f.screen.column(), 2u);
  f.type("\r");
  EXPECT_EQ(f.lines, std::vector<std::string>{text}) << "the whole line, not what was shown";
}

TEST(LineEditor, ALineHasABoundedLength) {
  Fixture f;
  f.begin();
  f.type(std::string(LineEditor::kMaxLineBytes + 100, 'a'));
  EXPECT_EQ(f.editor.text().size(), LineEditor::kMaxLineBytes);
  f.type("\x7f" "b");
  EXPECT_EQ(f.editor.text().back(), 'b');
}

TEST(LineEditor, CtrlLClearsTheScreenAndRedrawsTheLine) {
  Fixture f;
  f.screen.apply("old\nrows\n");
  f.begin();
  f.type("ab\x02\x0c");
  EXPECT_EQ(f.screen.rows(), std::vector<std::string>{"> ab"});
  EXPECT_EQ(f.screen.column(), 3u);
}

}  // namespace
