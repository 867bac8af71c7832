// Candidate cursors: the files a search may match, produced lazily in increasing file
// number from the word index, so that a search stops reading postings once it has found
// enough results. A cursor never misses a file that the search tree matches; it may
// offer files the tree rejects (the caller runs the tree on every candidate).
//
// Used by one thread at a time, under the index's lock; a cursor borrows the word
// index's postings and must not outlive a change of the index.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/search_expr.h"
#include "word_index.h"

class CandidateCursor {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  CandidateCursor() = default;
  CandidateCursor(const CandidateCursor&) = delete;
  CandidateCursor& operator=(const CandidateCursor&) = delete;
  virtual ~CandidateCursor() = default;

  // The smallest candidate >= from, or kEnd.
  // REQUIRES: `from` never decreases from one call to the next.
  virtual uint32_t seek(uint32_t from) = 0;
  // True when the cursor offers every file (no narrowing).
  virtual bool offersAll() const { return false; }
};

// The work a cursor may spend while it is built, in the units of FileIndex's work budget:
// kWordWork per word looked at, kPostingWork per posting read (and one per 64 files for a
// union read through a bitmap). A text whose look-up would pass what is left offers every
// file instead (never missing one).
inline constexpr uint64_t kWordWork = 8;
inline constexpr uint64_t kPostingWork = 1;
struct CursorBudget {
  uint64_t left = UINT64_MAX;
  uint64_t spent = 0;
};

// The cursor for a whole search tree over files numbered 0..file_count-1.
// Trees deeper than kMaxCursorDepth are not narrowed below that depth (every file there).
std::unique_ptr<CandidateCursor> makeCandidateCursor(const SearchNode& root, const WordIndex& words,
                                                     uint32_t file_count);
std::unique_ptr<CandidateCursor> makeCandidateCursor(const SearchNode& root, const WordIndex& words,
                                                     uint32_t file_count, CursorBudget& budget);

inline constexpr int kMaxCursorDepth = 64;

// The texts that every file the tree matches must hold in some string value (letters of
// the value folded): the words and tag texts on the tree's and-paths. A cheap test on a
// file's raw tag bytes before the tree itself runs.
void requiredTexts(const SearchNode& root, std::vector<std::string_view>& out);
// Nodes of the tree, and its depth (a single node is depth 1).
uint32_t treeNodes(const SearchNode& root);
uint32_t treeDepth(const SearchNode& root);
// True when `text` occurs in bytes[0..size) with the bytes' letters folded to lower case.
bool containsFolded(const uint8_t* bytes, size_t size, std::string_view text);

// Building blocks, public for their tests.
std::unique_ptr<CandidateCursor> makeAllCursor(uint32_t file_count);
std::unique_ptr<CandidateCursor> makeEmptyCursor();
std::unique_ptr<CandidateCursor> makeListCursor(const WordIndex::Postings& postings);
// The union of sorted lists of file numbers below file_count.
std::unique_ptr<CandidateCursor> makeUnionCursor(const std::vector<const WordIndex::Postings*>& lists,
                                                 uint32_t file_count);
// Intersection and union of cursors; cursors that offer all are absorbed.
std::unique_ptr<CandidateCursor> makeAndCursor(std::vector<std::unique_ptr<CandidateCursor>> parts,
                                               uint32_t file_count);
std::unique_ptr<CandidateCursor> makeOrCursor(std::vector<std::unique_ptr<CandidateCursor>> parts,
                                              uint32_t file_count);
// The files that may hold `text` within one string value (a word of the tree).
std::unique_ptr<CandidateCursor> makeTextCursor(std::string_view text, const WordIndex& words,
                                                uint32_t file_count);
std::unique_ptr<CandidateCursor> makeTextCursor(std::string_view text, const WordIndex& words,
                                                uint32_t file_count, CursorBudget& budget);
