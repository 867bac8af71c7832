// A small terminal screen for the console's tests: it applies the bytes that the line
// editor writes (printable UTF-8 text, tabs, CR, LF as a terminal with output processing shows it,
// ESC [ K, ESC [ n C / D, ESC [ H, ESC [ 2 J) and tells what the rows show and where the
// cursor is. Any other control byte or escape sequence fails the test that meets it, so
// that the console never relies on more than this.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace console_test {

class ScreenModel {
 public:
  explicit ScreenModel(size_t width = 80) : width_(width) {}

  void apply(std::string_view bytes) {
    for (char c : bytes) put(c);
  }

  // Every row down to the cursor's or the last written, trailing spaces cut.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const auto& cells : cells_) {
      std::string text;
      for (const std::string& c : cells) text += c;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  std::string cursorRow() const { return rows().at(row_); }
  size_t row() const { return row_; }
  size_t column() const { return column_; }  // 0-based, in characters

 private:
  void put(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (!sequence_.empty()) {
      sequence_.push_back(c);
      if (sequence_.size() == 2 && c != '[') {
        ADD_FAILURE() << "escape sequence not understood: ESC " << c;
        sequence_.clear();
      } else if (sequence_.size() > 2 && byte >= 0x40 && byte <= 0x7E) {
        act(sequence_.substr(2, sequence_.size() - 3), c);
        sequence_.clear();
      }
      return;
    }
    if (c == '\x1b') {
      sequence_ = "\x1b";
    } else if (c == '\r') {
      column_ = 0;
    } else if (c == '\t') {
      column_ = std::min(width_ - 1, (column_ / 8 + 1) * 8);
    } else if (c == '\n') {
      column_ = 0;  // output processing turns a line feed into CR LF
      ++row_;
      line();
    } else if ((byte & 0xC0) == 0x80) {
      if (column_ > 0) line()[column_ - 1] += c;  // the rest of the character before
    } else if (byte >= 0x20 && byte != 0x7F) {
      if (column_ >= width_) {
        column_ = 0;
        ++row_;
      }
      std::vector<std::string>& cells = line();
      if (cells.size() <= column_) cells.resize(column_ + 1, " ");
      cells[column_++] = std::string(1, c);
    } else {
      ADD_FAILURE() << "control byte written to the screen: " << int(byte);
    }
  }

  void act(const std::string& params, char final) {
    const size_t n = params.empty() ? 1 : size_t(std::stoul(params));
    switch (final) {
      case 'K': {
        if (!params.empty() && params != "0") ADD_FAILURE() << "erase mode " << params;
        std::vector<std::string>& cells = line();
        cells.resize(std::min(cells.size(), column_));
        break;
      }
      case 'C': column_ = std::min(width_ - 1, column_ + n); break;
      case 'D': column_ = column_ >= n ? column_ - n : 0; break;
      case 'H':
        row_ = 0;
        column_ = 0;
        break;
      case 'J':
        if (params != "2") ADD_FAILURE() << "erase mode " << params;
        cells_.assign(1, {});
        break;
      default: ADD_FAILURE() << "escape sequence not understood: ESC [" << params << final;
    }
  }

  std::vector<std::string>& line() {
    if (cells_.size() <= row_) cells_.resize(row_ + 1);
    return cells_[row_];
  }

  size_t width_;
  std::vector<std::vector<std::string>> cells_{1};
  size_t row_ = 0;
  size_t column_ = 0;
  std::string sequence_;
};

}  // namespace console_test
