/*
 * Tests the word index: how forEachWord cuts text into lowercased words at the separators, how
 * findContaining returns the posting list of every stored word that holds a token, that a file is
 * posted once per word, and how remap renumbers files and drops words left without any. The
 * helpers turn results into plain strings and vectors so that gtest can compare them.
 */
#include "word_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Collects the words that forEachWord hands to the callback, in order, copying each into the
// result; scratch is the buffer forEachWord is given to work in.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> out;
  std::string scratch;
  forEachWord(text, scratch, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

// Renders each matching posting list as "f,f," and sorts the strings, so that the checks hold
// whatever order findContaining returns the lists in.
std::vector<std::string> containing(const WordIndex& index, std::string_view token) {
  std::vector<const WordIndex::Postings*> lists;
  index.findContaining(token, lists);
  std::vector<std::string> out;
  for (const auto* list : lists) {
    std::string files;
    for (uint32_t f : *list) files += std::to_string(f) + ",";
    out.push_back(files);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WordIndexTest, SplitsAtTheSearchSeparatorsAndFoldsLetters) {
  struct Row {
    const char* name;
    const char* text;
    std::vector<std::string> words;
  } rows[] = {
      {"spaces and case", "Hello OUT THere", {"hello", "out", "there"}},
      {"every separator", "a,b_c-d.e(f)g{h}i[j]k!l?m<n>o\tp\nq", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                                                    "k", "l", "m", "n", "o", "p", "q"}},
      {"runs of separators", ".)Hello(test]]]]", {"hello", "test"}},
      {"separators only", ".!!{} ____", {}},
      {"other bytes stay", "Don't;Stop\xC3\x89", {"don't;stop\xC3\x89"}},
      {"digits", "Track 07 (1999).mp3", {"track", "07", "1999", "mp3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(wordsOf(row.text), row.words);
  }
}

TEST(WordIndexTest, FindsEveryWordContainingAToken) {
  WordIndex index;
  index.addText(0, "Rock Anthem");
  index.addText(1, "rocks and ROCKABILLY");
  index.addText(2, "Shock rock");
  // Two short words: neither holds "rock", but both count once a token is shorter than a trigram.
  index.addText(3, "ro ck");

  // "rock" (0, 2), "rocks" (1), "rockabilly" (1).
  EXPECT_EQ(containing(index, "rock"), (std::vector<std::string>{"0,2,", "1,", "1,"}));
  // Inside words, not only at their start.
  EXPECT_EQ(containing(index, "ock"), (std::vector<std::string>{"0,2,", "1,", "1,", "2,"}));
  // Tokens shorter than a trigram: every word is looked at.
  EXPECT_EQ(containing(index, "ck"), (std::vector<std::string>{"0,2,", "1,", "1,", "2,", "3,"}));
  EXPECT_TRUE(containing(index, "rocky").empty());
  EXPECT_TRUE(containing(index, "Rock").empty());  // words are held folded
  ASSERT_NE(index.exact("anthem"), nullptr);
  EXPECT_EQ(*index.exact("anthem"), (WordIndex::Postings{0}));
}

TEST(WordIndexTest, AFileIsPostedOncePerWord) {
  WordIndex index;
  // All three spellings fold to "la", and the second call adds the same word again, yet file 4 is
  // posted only once.
  index.addText(4, "la la LA");
  index.addText(4, "la");
  ASSERT_NE(index.exact("la"), nullptr);
  EXPECT_EQ(*index.exact("la"), (WordIndex::Postings{4}));
}

TEST(WordIndexTest, RemapRenumbersAndForgetsEmptyWords) {
  WordIndex index;
  index.addText(0, "alpha beta");
  index.addText(1, "gamma");
  index.addText(2, "beta delta");
  // File 1 goes; 2 becomes 1.
  index.remap({0, WordIndex::kDropped, 1});
  EXPECT_EQ(index.exact("gamma"), nullptr);
  EXPECT_TRUE(containing(index, "amm").empty());
  EXPECT_EQ(*index.exact("beta"), (WordIndex::Postings{0, 1}));
  EXPECT_EQ(*index.exact("delta"), (WordIndex::Postings{1}));
  // Three words remain: alpha, beta and delta, with gamma gone along with its only file.
  EXPECT_EQ(index.wordCount(), 3u);

  // A freed word slot serves a new word without keeping the old one's trigrams.
  index.addText(2, "epsilon");
  // "eps" finds only the new word, and "gam" finds nothing, so the slot's old trigrams were
  // cleared.
  EXPECT_EQ(containing(index, "eps"), (std::vector<std::string>{"2,"}));
  EXPECT_TRUE(containing(index, "gam").empty());
}

}  // namespace
