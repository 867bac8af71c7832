/*
 * Checks the text helpers: u9_strtok's resumable tokenizing, case-insensitive search with stristr
 * and find_lowered, parse_size's unit suffixes, and escaping for a terminal. tokens_of drives
 * u9_strtok the way a caller would, feeding each returned position back in as the next start. Each
 * row therefore lists every call's token together with its result.
 */
#include "u9min/string/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Separators shared by every tokenizing case.
constexpr const char* kSeparators = " ,_-.(){}[]!?<>\t\n";

struct token_call {
  std::string token;
  int result;
};

// Feeds each result back as the start until a call returns -1 or 0.
std::vector<token_call> tokens_of(const char* text, size_t token_size) {
  std::vector<token_call> calls;
  // Refilled with '#' before each call, so nothing left from the previous call can pass for this
  // call's token.
  std::vector<char> token(token_size, '#');
  int start = 0;
  // The guard caps the loop at 100 calls in case u9_strtok never returns -1 or 0.
  for (int guard = 0; guard < 100; ++guard) {
    std::fill(token.begin(), token.end(), '#');
    int result = u9_strtok(text, kSeparators, start, token.data(), token_size);
    // A result of 0 means no token was found, so the buffer is not read.
    calls.push_back({result == 0 ? std::string() : std::string(token.data()), result});
    // -1 marks the last token and 0 marks none; a positive result is where the next call starts.
    if (result <= 0) break;
    start = result;
  }
  return calls;
}

}  // namespace

TEST(Strtok, Rows) {
  struct row {
    const char* name;
    const char* text;
    size_t token_size;
    std::vector<token_call> calls;
  };
  // "Hello" ends at offset 5, which becomes the next start, and the final word returns -1. An
  // 8-byte buffer holds 7 characters plus the terminator, so the long word comes back in
  // 7-character pieces at 7, 14, 21, 28, 35.
  const row rows[] = {
      {"three words", "Hello OUT THere", 256, {{"Hello", 5}, {"OUT", 9}, {"THere", -1}}},
      {"punctuation around", ".)Hello(test]]]]", 256, {{"Hello", 7}, {"test", 12}, {"", 0}}},
      {"only separators", ".!!{} ____", 256, {{"", 0}}},
      {"empty text", "", 256, {{"", 0}}},
      {"short buffer splits a word", "longstringofrandomwordsoverflowthebuffer", 8,
       {{"longstr", 7},
        {"ingofra", 14},
        {"ndomwor", 21},
        {"dsoverf", 28},
        {"lowtheb", 35},
        {"uffer", -1}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<token_call> calls = tokens_of(r.text, r.token_size);
    ASSERT_EQ(calls.size(), r.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].token, r.calls[i].token) << "call " << i;
      EXPECT_EQ(calls[i].result, r.calls[i].result) << "call " << i;
    }
  }
}

TEST(Strtok, NegativeStartGivesNothing) {
  char token[8] = "keep";
  // A negative start returns 0 and leaves the buffer untouched.
  EXPECT_EQ(u9_strtok("Hello OUT THere", kSeparators, -1, token, sizeof token), 0);
  EXPECT_STREQ(token, "keep");
}

TEST(Stristr, FindsIgnoringCase) {
  const char* text = "Hello OUT THere";
  EXPECT_EQ(stristr(text, "Hello"), text);
  EXPECT_EQ(stristr(text, "thERe"), text + 10);
  EXPECT_EQ(stristr(text, "out t"), text + 6);
  EXPECT_EQ(stristr(text, "missing"), nullptr);
  EXPECT_EQ(stristr(text, "Theree"), nullptr);
  EXPECT_EQ(stristr("", ""), nullptr);  // an empty text never matches
  EXPECT_EQ(stristr("a\xC9", "A\xE9"), nullptr);  // only ASCII letters fold
}

TEST(FindLowered, FoldsOnlyTheText) {
  const char* text = "Some Great SONG.mp3";
  // Only the text is lowered, so "song" matches "SONG" at offset 11, while an upper-case pattern
  // cannot match.
  EXPECT_EQ(find_lowered(text, "song"), text + 11);
  EXPECT_EQ(find_lowered(text, "SONG"), nullptr);  // a capital in the pattern never matches
  EXPECT_EQ(find_lowered("", "a"), nullptr);
}

TEST(ParseSize, Units) {
  struct row {
    const char* text;
    double value;
  };
  // The suffix sets the unit: 1.5m = 1.5 × 1048576 = 1572864, 2K = 2048, and a bare number counts
  // plain bytes. Text that is not a number gives 0.
  const row rows[] = {
      {"1.5m", 1572864}, {"2K", 2048}, {"300", 300}, {"3 MB", 3145728},
      {"1km", 1048576},  // "m" wins over "k"
      {"abc", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_DOUBLE_EQ(parse_size(r.text), r.value);
  }
}

TEST(EscapeForTerminal, ControlsAndBrokenBytesAreShownAsHexAndTextPasses) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Tab and line feed pass through, and so does valid UTF-8. Other control bytes, DEL and C1 codes
  // are written as \xNN per byte, whether the C1 code is raw or UTF-8-encoded. Truncated, overlong
  // and surrogate sequences are escaped the same way.
  const Row rows[] = {
      {"plain text", "hello world", "hello world"},
      {"tab and line feed stay", "a\tb\n", "a\tb\n"},
      {"escape sequence", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"carriage return and backspace", "ok\r\bno", "ok\\x0d\\x08no"},
      {"bell and NUL", std::string("a\x07" "b\0c", 5), "a\\x07b\\x00c"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"UTF-8 letters pass", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
      {"C1 CSI as UTF-8", "\xc2\x9b" "31m", "\\xc2\\x9b31m"},
      {"raw C1 byte", "\x9b" "31m", "\\x9b31m"},
      {"truncated sequence", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(escape_for_terminal(row.in), row.out);
    // Within one line, a line feed is escaped too; the rest is the same.
    std::string one_line = row.out;
    // Turns each line feed of the expected output into the four characters \x0a.
    for (size_t at; (at = one_line.find('\n')) != std::string::npos;) one_line.replace(at, 1, "\\x0a");
    EXPECT_EQ(escape_line_for_terminal(row.in), one_line);
  }
}
