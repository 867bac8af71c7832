/*
 * Splits received bytes into lines, trims outgoing text at its first line end, and parses one
 * server line. IrcLineBuffer keeps only the unfinished tail between calls; parseIrcLine walks the
 * line once with a single cursor, first the prefix, then the command, then the parameters.
 */
#include "chat/irc_text.h"

std::string_view cutAtLineEnd(std::string_view text) {
  // The explicit length 3 is what puts the NUL into the set of stop characters.
  const size_t end = text.find_first_of(std::string_view("\r\n\0", 3));
  return end == std::string_view::npos ? text : text.substr(0, end);
}

bool IrcLineBuffer::append(const char* bytes, size_t n, std::vector<std::string>& lines) {
  for (size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      // Empty pending_ is skipped, so a CR LF pair or a run of line ends yields no empty lines;
      // the clear makes the moved-from string surely empty.
      if (!pending_.empty()) lines.push_back(std::move(pending_));
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
    // Checked after every byte: a line of kMaxPending-1 bytes followed by LF still passes, while
    // kMaxPending bytes without an end fail.
    if (pending_.size() >= kMaxPending) {
      pending_.clear();
      return false;
    }
  }
  return true;
}

const std::string& IrcLine::param(size_t n) const {
  static const std::string none;
  return n < params.size() ? params[n] : none;
}

IrcLine parseIrcLine(std::string_view line) {
  IrcLine out;
  size_t at = 0;
  auto skipSpaces = [&] {
    while (at < line.size() && line[at] == ' ') ++at;
  };
  auto word = [&] {
    const size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    return std::string(line.substr(start, at - start));
  };
  if (!line.empty() && line[0] == ':') {
    ++at;
    out.prefix = word();
  }
  skipSpaces();
  out.command = word();
  skipSpaces();
  out.rest = std::string(line.substr(at));
  while (at < line.size()) {
    // A colon opens the trailing parameter only at the start of a word: "PRIVMSG #a :hi there"
    // gives params {"#a", "hi there"}.
    if (line[at] == ':') {
      out.params.emplace_back(line.substr(at + 1));
      out.has_trailing = true;
      break;
    }
    out.params.push_back(word());
    skipSpaces();
  }
  return out;
}
