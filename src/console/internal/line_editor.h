// LineEditor: the line being typed at the console's prompt on a terminal, as pure logic.
// Key bytes go in (as the terminal sends them in its raw mode); the edited line, the cursor
// and the bytes that bring the screen up to date come out. It knows nothing of file
// descriptors or locks: ConsoleTerminal owns one and serialises every call under its lock.
//
// The line is drawn on one screen row: the prompt, then as much of the text as fits in the
// terminal's width, scrolled sideways so that the cursor is always visible. Every change
// redraws the whole row (carriage return, prompt, text, erase to the end of the row, cursor
// placed with a column move), so the screen never depends on what was drawn before.
//
// Keys: printable characters insert (UTF-8 sequences move as one character); left/right,
// home/end (arrows, ESC [ and ESC O forms, ctrl-B/F/A/E); backspace (DEL or ctrl-H) and
// delete (ESC [ 3 ~, or ctrl-D on a line with text); ctrl-K, ctrl-U and ctrl-W cut to the
// end, to the start and the word before the cursor; up/down (and ctrl-P/N) walk the
// history; ctrl-L clears the screen; Enter (CR or LF, a CR LF pair counts once) ends the
// line; ctrl-D on an empty line ends the input.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

class LineEditor {
 public:
  enum class Event {
    kNone,  // the key was taken (or ignored); the line goes on
    kLine,  // Enter: the line is done, takeLine() gives it
    kEnd,   // ctrl-D on an empty line: no more input
  };

  // Lines kept for up/down; older ones are dropped first.
  static constexpr size_t kHistoryLines = 500;
  // The longest line kept: a key that would make the line longer is ignored, so that a
  // stuck key or a huge paste costs bounded memory.
  static constexpr size_t kMaxLineBytes = 4096;

  LineEditor() = default;

  // Starts a new, empty line after `prompt` and returns the bytes that draw it. A line
  // started with `remember` goes into the history when it is done and is not blank.
  std::string begin(std::string prompt, bool remember);
  // One byte from the terminal. Appends to `screen` what brings the row up to date.
  Event key(char byte, std::string& screen);
  // The line that kLine ended; the editor is then idle until the next begin().
  std::string takeLine();
  // Leaves the line being edited (its text is dropped) and returns to idle.
  void cancel() { editing_ = false; }

  // The bytes that show `text` (one or more lines, already safe for the terminal) on rows of
  // their own: while a line is being edited its row is erased, the text printed, and the
  // prompt and the typed text drawn again below it with the cursor where it was.
  std::string showAbove(std::string_view text) const;
  // The bytes that redraw the row as it stands (after the terminal was cleared or resumed);
  // "" while idle.
  std::string redraw() const;

  // The terminal's width in columns (at least a few; the default is 80).
  void setWidth(size_t columns);

  bool editing() const { return editing_; }
  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }  // a byte offset into text(), on a character
  const std::deque<std::string>& history() const { return history_; }

 private:
  enum class Escape { kNone, kStart, kBracket, kO };

  Event plainKey(unsigned char byte, std::string& screen);
  void escapeKey(unsigned char byte, std::string& screen);
  void insert(char byte);
  void moveLeft();
  void moveRight();
  void eraseBefore();
  void eraseAt();
  void cutWordBefore();
  void recall(int step);
  Event finish(std::string& screen);
  std::string refresh() const;

  bool editing_ = false;
  bool remember_ = false;
  std::string prompt_;
  std::string text_;
  size_t cursor_ = 0;
  size_t width_ = 80;
  bool after_cr_ = false;  // the previous key was a CR: an LF right after it is its pair

  Escape escape_ = Escape::kNone;
  std::string escape_params_;  // the parameter bytes of an ESC [ sequence
  bool escape_overlong_ = false;  // it had more of them than a key has: it is dropped

  std::deque<std::string> history_;
  size_t history_pos_ = 0;  // history_.size(): the line being typed, not a recalled one
  std::string typed_;       // the line being typed, kept while older lines are shown
  std::string done_;        // the line that kLine ended
};
