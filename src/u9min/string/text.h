// Text helpers of the foundation library: the token splitter used by the command
// interpreter and the search parser, case-insensitive search, and sizes with a unit.
#pragma once

#include <string>
#include <string_view>

#include <cstddef>

// Splits `text` at any byte of `separators`. Start with 0 and feed the result back as
// `start`; each call writes one NUL-terminated token into `token` (of `token_size` bytes)
// and returns:
//   -1  the token is the last one (the text ended inside it);
//    0  no token: `start` was negative, or only separators were left (token untouched);
//   >0  where to continue (the separator after the token, or, when the token filled the
//       buffer, the next uncopied byte of the same word).
// REQUIRES: token_size >= 2.
int u9_strtok(const char* text, const char* separators, int start, char* token,
              size_t token_size);

// First position in `text` where `pattern` occurs with ASCII letters compared without
// case (other bytes exact); null when absent. An empty text never matches.
const char* stristr(const char* text, const char* pattern);

// Like stristr, but only the text's letters are folded to lower case; the pattern is
// compared as given (it is expected in lower case).
const char* find_lowered(const char* text, const char* pattern);

// Whether `a` and `b` are equal, ASCII letters compared without case (other bytes exact).
bool equals_nocase(std::string_view a, std::string_view b);
// Whether `text` ends with `suffix`, compared as equals_nocase does.
bool ends_with_nocase(std::string_view text, std::string_view suffix);

// The leading number of `text` (as atof reads it), times 1048576 when the text contains
// an "m" in either case, else times 1024 when it contains a "k".
double parse_size(const char* text);

// `text` made safe to show on a terminal: valid UTF-8 passes as it is, except that control
// characters (C0 other than tab and line feed, DEL, and the C1 range U+0080..U+009F) and
// bytes that are not valid UTF-8 are shown as "\xNN" (one per byte). Nothing a peer or a
// server sends can then move the cursor or change the terminal's state.
std::string escape_for_terminal(std::string_view text);
// The same for a text shown within one line (a field of a listing): a line feed is escaped
// too, so that the text cannot forge a line of its own.
std::string escape_line_for_terminal(std::string_view text);
