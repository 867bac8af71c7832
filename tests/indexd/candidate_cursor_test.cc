/*
 * Checks candidate cursors, which yield ascending file numbers through seek, against results built
 * with std::set and the standard set algorithms. It covers unions of many posting lists, two-way
 * AND and OR cursors, the cursors for every file and for no file, and the helpers that collect the
 * texts an AND path needs and match folded text.
 */
#include "candidate_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "index_test_util.h"

namespace {

// Walks a cursor by seeking one past each file it returned, so it depends on seek giving the
// smallest file at or after its argument and kEnd once none is left; the output comes out
// ascending.
std::vector<uint32_t> drain(CandidateCursor& c) {
  std::vector<uint32_t> out;
  for (uint32_t f = c.seek(0); f != CandidateCursor::kEnd; f = c.seek(f + 1)) out.push_back(f);
  return out;
}

// Sorted lists of random file numbers below n.
std::vector<WordIndex::Postings> randomLists(std::mt19937& rng, size_t count, uint32_t n, size_t each) {
  // The set drops repeats, so each list ends up holding exactly `each` distinct values, sorted;
  // the loop can only finish when `each` is at most n.
  std::vector<WordIndex::Postings> lists(count);
  for (auto& list : lists) {
    std::set<uint32_t> s;
    while (s.size() < each) s.insert(uint32_t(rng() % n));
    list.assign(s.begin(), s.end());
  }
  return lists;
}

TEST(CandidateCursorTest, UnionsAndIntersectionsAgreeWithSets) {
  std::mt19937 rng(99);
  const uint32_t n = 5000;
  // 3 lists are merged; 20 small ones go through a bitmap; 20 large ones cover enough files
  // to be read as every file.
  for (size_t count : {3u, 20u}) {
    for (size_t each : {10u, 200u}) {
      SCOPED_TRACE(std::to_string(count) + " lists of " + std::to_string(each));
      auto lists = randomLists(rng, count, n, each);
      std::vector<const WordIndex::Postings*> ptrs;
      std::set<uint32_t> all;
      for (const auto& l : lists) {
        ptrs.push_back(&l);
        all.insert(l.begin(), l.end());
      }
      // A union cursor that reports offersAll yields every file below n, so only the count is
      // checked then; otherwise the files must equal the set union exactly.
      auto u = makeUnionCursor(ptrs, n);
      std::vector<uint32_t> got = drain(*u);
      if (u->offersAll()) {
        EXPECT_EQ(got.size(), n);
      } else {
        EXPECT_EQ(got, std::vector<uint32_t>(all.begin(), all.end()));
      }

      // The intersection of the first two lists and of the union with a third.
      std::vector<std::unique_ptr<CandidateCursor>> parts;
      parts.push_back(makeListCursor(lists[0]));
      parts.push_back(makeListCursor(lists[1]));
      // Both rounds make at least 3 lists, so lists[0], lists[1] and lists[2] always exist for the
      // two-way cursors below.
      auto both_lists = makeAndCursor(std::move(parts), n);
      std::vector<uint32_t> expected;
      std::set_intersection(lists[0].begin(), lists[0].end(), lists[1].begin(), lists[1].end(),
                            std::back_inserter(expected));
      EXPECT_EQ(drain(*both_lists), expected);

      std::vector<std::unique_ptr<CandidateCursor>> either;
      either.push_back(makeListCursor(lists[0]));
      either.push_back(makeListCursor(lists[2]));
      expected.clear();
      std::set_union(lists[0].begin(), lists[0].end(), lists[2].begin(), lists[2].end(), std::back_inserter(expected));
      EXPECT_EQ(drain(*makeOrCursor(std::move(either), n)), expected);
    }
  }
}

TEST(CandidateCursorTest, EveryFileAndNoFile) {
  std::vector<std::unique_ptr<CandidateCursor>> parts;
  parts.push_back(makeAllCursor(4));
  parts.push_back(makeEmptyCursor());
  // AND with an empty part yields nothing even though the other part covers all 4 files, while OR
  // of the same two parts yields 0 to 3.
  EXPECT_TRUE(drain(*makeAndCursor(std::move(parts), 4)).empty());
  parts.clear();
  parts.push_back(makeAllCursor(4));
  parts.push_back(makeEmptyCursor());
  EXPECT_EQ(drain(*makeOrCursor(std::move(parts), 4)), (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST(CandidateCursorTest, RequiredTextsFollowTheAndPaths) {
  auto tree = both(SEARCH_AND, both(SEARCH_OR, word("either"), word("or")),
                   both(SEARCH_AND_NOT, tagText("kept", SPECIAL_NAME), word("excluded")));
  std::vector<std::string_view> texts;
  // Only texts that every match must contain are collected: the OR adds nothing because either
  // side alone suffices, and the AND_NOT adds its left side but not the excluded right.
  requiredTexts(*tree, texts);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"kept"}));
  texts.clear();
  auto right = both(SEARCH_RIGHT_NOT_LEFT, word("no"), word("yes"));
  // For RIGHT_NOT_LEFT the required side is the right one, so "yes" is kept and "no" is not.
  requiredTexts(*right, texts);
  EXPECT_EQ(texts, (std::vector<std::string_view>{"yes"}));

  // The value's case is ignored but the needle is compared as given: "quick_b" matches across the
  // underscore, while "brownie" runs past the end of the value.
  const Bytes value = text("The Quick_Brown");
  EXPECT_TRUE(containsFolded(value.data(), value.size(), "quick_b"));
  EXPECT_TRUE(containsFolded(value.data(), value.size(), "the"));
  EXPECT_FALSE(containsFolded(value.data(), value.size(), "Quick"));  // texts are held folded
  EXPECT_FALSE(containsFolded(value.data(), value.size(), "brownie"));
}

}  // namespace
