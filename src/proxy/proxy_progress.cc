/*
 * Prints every progress call as lines on the output stream and reads confirm() answers from the
 * input stream. status() resets the shown tenth, so each status line starts its own percentage
 * count from 0%.
 */
#include "proxy/proxy_progress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <istream>
#include <ostream>

ConsoleProgress::ConsoleProgress(std::ostream& out, std::istream* in, bool assume_yes)
    : out_(out), in_(in), assume_yes_(assume_yes) {}

void ConsoleProgress::status(const std::string& text) {
  out_ << text << "\n" << std::flush;
  shown_tenths_ = -1;
}

void ConsoleProgress::progress(double fraction) {
  // 0.37 gives 3 tenths and prints "  30%". A later 0.39 gives 3 again and prints nothing.
  const int tenths = int(std::clamp(fraction, 0.0, 1.0) * 10.0);
  if (tenths <= shown_tenths_) return;
  shown_tenths_ = tenths;
  char line[16];
  std::snprintf(line, sizeof line, "  %d%%\n", tenths * 10);
  out_ << line << std::flush;
}

void ConsoleProgress::message(const std::string& caption, const std::string& text) {
  if (caption != "Test Results") out_ << caption << ": ";
  out_ << text;
  if (text.empty() || text.back() != '\n') out_ << "\n";
  out_ << std::flush;
}

bool ConsoleProgress::confirm(const std::string& caption, const std::string& text) {
  out_ << caption << "\n" << text;
  if (text.empty() || text.back() != '\n') out_ << "\n";
  out_ << "Continue? [y/N] ";
  if (assume_yes_) {
    out_ << "y\n" << std::flush;
    return true;
  }
  out_ << std::flush;
  std::string answer;
  // With no input stream or at end of input the answer counts as Cancel. The newline closes the
  // open prompt line.
  if (!in_ || !std::getline(*in_, answer)) {
    out_ << "\n";
    return false;
  }
  for (char& c : answer) c = char(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}
