/*
 * A line editor fed one byte at a time that returns terminal output as strings instead of writing
 * it: begin() starts a line, key() consumes a byte and appends redraw bytes to `screen`, and after
 * kLine the text is fetched with takeLine(). Escape sequences are parsed across calls through the
 * escape_ state. History is bounded and browsed with a position that can sit one past the newest
 * entry, on the line being typed. refresh() redraws the whole row each time, scrolling the text
 * sideways to keep the cursor visible.
 */
#include "console/internal/line_editor.h"

#include <algorithm>

namespace {

// setWidth() never lets the width fall below this, however narrow the terminal reports itself.
constexpr size_t kMinWidth = 8;
// Longer ESC [ sequences are not keys: the sequence is dropped.
constexpr size_t kMaxEscapeParams = 16;

// UTF-8 continuation bytes have the form 10xxxxxx; cursor moves and column counts skip them, so a
// multi-byte character is handled as one.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Screen columns of UTF-8 text: one per character.
size_t columnsOf(std::string_view text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

std::string LineEditor::begin(std::string prompt, bool remember) {
  editing_ = true;
  remember_ = remember;
  prompt_ = std::move(prompt);
  text_.clear();
  cursor_ = 0;
  escape_ = Escape::kNone;
  // Browsing starts one past the newest entry, which stands for the line being typed; typed_ holds
  // that line while older entries are shown.
  history_pos_ = history_.size();
  typed_.clear();
  return refresh();
}

std::string LineEditor::takeLine() { return std::move(done_); }

void LineEditor::setWidth(size_t columns) { width_ = std::max(columns, kMinWidth); }

LineEditor::Event LineEditor::key(char byte, std::string& screen) {
  if (!editing_) return Event::kNone;
  const auto b = static_cast<unsigned char>(byte);
  if (escape_ != Escape::kNone) {
    after_cr_ = false;
    escapeKey(b, screen);
    return Event::kNone;
  }
  return plainKey(b, screen);
}

LineEditor::Event LineEditor::plainKey(unsigned char byte, std::string& screen) {
  // A carriage return followed by a line feed is one Enter: the CR finishes the line and the LF
  // right after it is dropped, even when it arrives after begin() of the next line.
  const bool pair_of_cr = after_cr_ && byte == '\n';
  after_cr_ = byte == '\r';
  if (pair_of_cr) return Event::kNone;
  switch (byte) {
    case '\r':
    case '\n':
      return finish(screen);
    case 0x04:  // ctrl-D
      // ctrl-D ends input only on an empty line; on a non-empty line it deletes the character
      // under the cursor.
      if (text_.empty()) {
        editing_ = false;
        screen += "\r\x1b[0K";
        return Event::kEnd;
      }
      eraseAt();
      break;
    case 0x01: cursor_ = 0; break;                // ctrl-A
    case 0x05: cursor_ = text_.size(); break;     // ctrl-E
    case 0x02: moveLeft(); break;                 // ctrl-B
    case 0x06: moveRight(); break;                // ctrl-F
    case 0x08:                                    // ctrl-H
    case 0x7F: eraseBefore(); break;              // DEL, the backspace key
    case 0x0B: text_.erase(cursor_); break;       // ctrl-K
    case 0x15:                                    // ctrl-U
      text_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case 0x17: cutWordBefore(); break;            // ctrl-W
    case 0x10: recall(-1); break;                 // ctrl-P
    case 0x0E: recall(+1); break;                 // ctrl-N
    case 0x0C:                                    // ctrl-L
      // Clears the screen and homes the cursor; the refresh below then draws the line on the top
      // row.
      screen += "\x1b[H\x1b[2J";
      break;
    case 0x1B:
      escape_ = Escape::kStart;
      return Event::kNone;
    default:
      if (byte < 0x20) return Event::kNone;  // other control keys do nothing
      insert(char(byte));
      break;
  }
  screen += refresh();
  return Event::kNone;
}

void LineEditor::escapeKey(unsigned char byte, std::string& screen) {
  char action = 0;  // the final byte of a sequence that is complete
  switch (escape_) {
    case Escape::kStart:
      escape_params_.clear();
      escape_overlong_ = false;
      // Only ESC [ and ESC O start sequences the editor reads; any other byte after ESC is dropped
      // together with the ESC.
      escape_ = byte == '[' ? Escape::kBracket : byte == 'O' ? Escape::kO : Escape::kNone;
      return;
    case Escape::kO:
      action = char(byte);
      break;
    case Escape::kBracket:
      if (byte >= 0x20 && byte <= 0x3F) {
        // An overlong sequence is read to its end and dropped whole.
        if (escape_params_.size() < kMaxEscapeParams) escape_params_.push_back(char(byte));
        else escape_overlong_ = true;
        return;
      }
      if (byte < 0x40 || byte > 0x7E) {
        escape_ = Escape::kNone;
        return;
      }
      action = escape_overlong_ ? 0 : char(byte);
      if (action == '~') {
        // ESC [ N ~ (modifiers after a ';' do not change the key).
        const std::string key = escape_params_.substr(0, escape_params_.find(';'));
        // For example ESC [ 3 ; 5 ~ keeps key "3" and becomes 'X', a delete at the cursor; 1 and 7
        // map to home, 4 and 8 to end, other numbers to nothing.
        action = key == "1" || key == "7" ? 'H' : key == "4" || key == "8" ? 'F' : key == "3" ? 'X' : 0;
      }
      break;
    case Escape::kNone:
      return;
  }
  escape_ = Escape::kNone;
  switch (action) {
    case 'A': recall(-1); break;
    case 'B': recall(+1); break;
    case 'C': moveRight(); break;
    case 'D': moveLeft(); break;
    case 'H': cursor_ = 0; break;
    case 'F': cursor_ = text_.size(); break;
    case 'X': eraseAt(); break;
    default: return;  // a key the editor has no use for
  }
  screen += refresh();
}

void LineEditor::insert(char byte) {
  if (text_.size() >= kMaxLineBytes) return;
  text_.insert(cursor_, 1, byte);
  ++cursor_;
}

void LineEditor::moveLeft() {
  while (cursor_ > 0) {
    --cursor_;
    if (!continuation(text_[cursor_])) break;
  }
}

void LineEditor::moveRight() {
  if (cursor_ < text_.size()) ++cursor_;
  while (cursor_ < text_.size() && continuation(text_[cursor_])) ++cursor_;
}

void LineEditor::eraseBefore() {
  const size_t end = cursor_;
  moveLeft();
  text_.erase(cursor_, end - cursor_);
}

void LineEditor::eraseAt() {
  const size_t start = cursor_;
  moveRight();
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

void LineEditor::cutWordBefore() {
  size_t start = cursor_;
  while (start > 0 && text_[start - 1] == ' ') --start;
  while (start > 0 && text_[start - 1] != ' ') --start;
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

void LineEditor::recall(int step) {
  if (step < 0 && history_pos_ == 0) return;
  if (step > 0 && history_pos_ >= history_.size()) return;
  // Leaving the newest position saves the typed text, so stepping back down with ctrl-N or the
  // down arrow brings it back.
  if (history_pos_ == history_.size()) typed_ = text_;
  history_pos_ = step < 0 ? history_pos_ - 1 : history_pos_ + 1;
  text_ = history_pos_ == history_.size() ? typed_ : history_[history_pos_];
  cursor_ = text_.size();
}

LineEditor::Event LineEditor::finish(std::string& screen) {
  cursor_ = text_.size();
  screen += refresh();
  screen += "\n";
  editing_ = false;
  // Blank lines and a repeat of the newest entry are not stored; once more than kHistoryLines are
  // kept, the oldest goes.
  if (remember_ && !blank(text_) && (history_.empty() || history_.back() != text_)) {
    history_.push_back(text_);
    if (history_.size() > kHistoryLines) history_.pop_front();
  }
  done_ = std::move(text_);
  text_.clear();
  cursor_ = 0;
  return Event::kLine;
}

std::string LineEditor::showAbove(std::string_view text) const {
  std::string out;
  // While a line is edited its row is cleared first, the message printed in its place, and the
  // prompt and text drawn again on the next row.
  if (editing_) out += "\r\x1b[0K";
  out += text;
  if (text.empty() || text.back() != '\n') out += "\n";
  out += redraw();
  return out;
}

std::string LineEditor::redraw() const { return editing_ ? refresh() : std::string(); }

std::string LineEditor::refresh() const {
  const size_t prompt_columns = columnsOf(prompt_);
  // The last column stays free, so that a cursor at the end of a full row never wraps.
  const size_t room = width_ > prompt_columns + 1 ? width_ - prompt_columns - 1 : 1;
  // The first character shown: as far right as needed for the cursor to be in the room.
  size_t start = 0;
  // Example: width 20 and prompt "> " leave room 17; with the cursor after 25 characters, 8 are
  // skipped and the cursor lands in column 2 + 17 = 19 counted from 0, the free last column.
  const size_t before_cursor = columnsOf(std::string_view(text_).substr(0, cursor_));
  for (size_t skip = before_cursor > room ? before_cursor - room : 0; skip > 0; --skip) {
    ++start;
    while (start < text_.size() && continuation(text_[start])) ++start;
  }
  // Then as many characters as fit.
  size_t end = start;
  for (size_t shown = 0; end < text_.size() && shown < room; ++shown) {
    ++end;
    while (end < text_.size() && continuation(text_[end])) ++end;
  }
  const size_t cursor_column = prompt_columns + columnsOf(std::string_view(text_).substr(start, cursor_ - start));
  std::string out = "\r" + prompt_;
  out.append(text_, start, end - start);
  out += "\x1b[0K\r";
  // The cursor moves right from column 0 after the carriage return; zero is skipped because ESC [
  // 0 C would still move one column.
  if (cursor_column > 0) out += "\x1b[" + std::to_string(cursor_column) + "C";
  return out;
}
