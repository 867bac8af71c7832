/*
 * ASCII-only case-insensitive matching, a tokenizer, size-text parsing and escaping of control
 * characters for terminal output. escapeControls walks the text one UTF-8 sequence at a time
 * through utf8Sequence. It either copies a sequence or writes each of its bytes as \xNN through
 * appendEscaped. The two public wrappers differ only in whether line feeds pass through. No state
 * is shared between the functions.
 */
#include "u9min/string/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Only ASCII letters are folded; bytes outside A–Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_separator(char c, const char* separators) {
  // The NUL check stops the text's terminator from matching the terminator strchr sees inside
  // separators.
  return c != 0 && std::strchr(separators, c) != nullptr;
}

}  // namespace

int u9_strtok(const char* text, const char* separators, int start, char* token,
              size_t token_size) {
  // token_size must leave room for at least one byte plus the NUL.
  if (start < 0 || !text || !token || token_size < 2) return 0;
  int at = start;
  while (is_separator(text[at], separators)) ++at;
  // A returned position always lies past at least one copied byte, so 0 means only "no token". For
  // "a,bc" with ",": start 0 yields "a" and returns 1; start 1 skips the comma, yields "bc" and
  // returns -1 at the end of text.
  if (text[at] == 0) return 0;
  size_t length = 0;
  for (;;) {
    if (text[at] == 0) {
      token[length] = 0;
      return -1;
    }
    // When the token is cut short, the returned position lies inside the text, and the next call
    // continues from the rest of it.
    if (length == token_size - 1) {
      token[length] = 0;
      return at;
    }
    if (is_separator(text[at], separators)) {
      token[length] = 0;
      return at;
    }
    token[length++] = text[at++];
  }
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

const char* stristr(const char* text, const char* pattern) {
  // An empty pattern matches at the start of a non-empty text, but an empty text never matches.
  if (!text || !pattern || !*text) return nullptr;
  size_t n = std::strlen(pattern);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] && lower(p[i]) == lower(pattern[i])) ++i;
    if (i == n) return p;
  }
  return nullptr;
}

const char* find_lowered(const char* text, const char* pattern) {
  if (!text || !pattern || !*text) return nullptr;
  size_t n = std::strlen(pattern);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] && lower(p[i]) == pattern[i]) ++i;
    if (i == n) return p;
  }
  return nullptr;
}

double parse_size(const char* text) {
  if (!text) return 0;
  double number = std::atof(text);
  // A letter anywhere in the text counts, and m is checked before k: "1.5M" gives 1572864 and "2k"
  // gives 2048.
  if (std::strpbrk(text, "mM")) return number * 1048576;
  if (std::strpbrk(text, "kK")) return number * 1024;
  return number;
}

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// The length of the valid UTF-8 sequence at the start of `text` (1..4) and its code point,
// or 0 when the bytes there are not a valid, shortest-form sequence.
size_t utf8Sequence(std::string_view text, uint32_t& code) {
  // The caller must pass non-empty text.
  const auto b0 = static_cast<unsigned char>(text[0]);
  size_t length;
  uint32_t min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
    // valid.
    code = (code << 6) | (b & 0x3F);
  }
  // The overlong form C0 80 decodes to 0, which is below min, so it is rejected, as are surrogates
  // and values above 0x10FFFF.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

namespace {

std::string escapeControls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t code = 0;
    size_t length = utf8Sequence(text, code);
    // C1 controls (0x80–0x9F) arrive as two-byte sequences, and both bytes are escaped.
    const bool control = code < 0x20 ? code != '\t' && !(code == '\n' && keep_line_feeds)
                                     : code == 0x7F || (code >= 0x80 && code <= 0x9F);
    // On an invalid sequence, `code` may hold a partial value, so `control` is ignored here. Only
    // the first byte is escaped, and scanning resumes at the next byte.
    if (length == 0) {
      appendEscaped(out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (control) {
      for (size_t i = 0; i < length; ++i) appendEscaped(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) { return escapeControls(text, true); }

std::string escape_line_for_terminal(std::string_view text) { return escapeControls(text, false); }
