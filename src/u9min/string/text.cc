#include "u9min/string/text.h"

#include <cstdlib>
#include <cstring>

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_separator(char c, const char* separators) {
  return c != 0 && std::strchr(separators, c) != nullptr;
}

}  // namespace

int u9_strtok(const char* text, const char* separators, int start, char* token,
              size_t token_size) {
  if (start < 0 || !text || !token || token_size < 2) return 0;
  int at = start;
  while (is_separator(text[at], separators)) ++at;
  if (text[at] == 0) return 0;
  size_t length = 0;
  for (;;) {
    if (text[at] == 0) {
      token[length] = 0;
      return -1;
    }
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

const char* stristr(const char* text, const char* pattern) {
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
  if (std::strpbrk(text, "mM")) return number * 1048576;
  if (std::strpbrk(text, "kK")) return number * 1024;
  return number;
}
