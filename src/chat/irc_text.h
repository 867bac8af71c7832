// Text helpers of the chat: the receive buffer that splits a server's bytes into lines,
// the cut that keeps any text from carrying a second IRC line, and the parse of one
// server line. Pure functions and one value type; no locks, no sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// `text` up to its first CR, LF or NUL: whatever follows could only start another IRC line.
std::string_view cutAtLineEnd(std::string_view text);

// The bytes received that do not yet form a whole line. A line is the text up to a CR or an
// LF; the run of CR/LF after it goes. An unfinished line reaches kMaxPending bytes only
// when the server sends no line end.
class IrcLineBuffer {
 public:
  static constexpr size_t kMaxPending = 64 * 1024;

  // Appends `n` bytes and moves every complete line into `lines` (non-empty lines only).
  // False when the unfinished line has reached kMaxPending bytes: the server sends no line
  // end, and the buffer is emptied.
  bool append(const char* bytes, size_t n, std::vector<std::string>& lines);
  size_t pending() const { return pending_.size(); }
  void clear() { pending_.clear(); }

 private:
  std::string pending_;
};

// One server line: ":prefix COMMAND param param :trailing". `params` holds the middle
// parameters and the trailing one last (has_trailing set).
struct IrcLine {
  std::string prefix;   // without its colon; "" when the line has none
  std::string command;  // as sent (numerics as their three digits)
  std::vector<std::string> params;
  bool has_trailing = false;
  // The text after the command, as sent (PING's argument is answered as it came).
  std::string rest;

  // The sender's nick: the prefix up to "!".
  std::string nick() const { return prefix.substr(0, prefix.find('!')); }
  // The n-th parameter, or "".
  const std::string& param(size_t n) const;
};

IrcLine parseIrcLine(std::string_view line);
