/*
 * Builds the candidate cursors for a search tree. cursorFor walks the tree and turns each word or
 * tag text into a text cursor, AND into a leapfrog intersection, and OR or XOR into a union, down
 * to kMaxCursorDepth. One CursorBudget is shared across the whole tree. Each text token's matching
 * index words give posting lists; these are merged through list cursors, set in a bitmap, or given
 * up for an all-files cursor. The make functions absorb all-files parts, so such parts never cost
 * a seek. requiredTexts and containsFolded supply a cheap byte test for the words on and-paths.
 */
#include "candidate_cursor.h"

#include <algorithm>
#include <bit>

namespace {

class AllCursor : public CandidateCursor {
 public:
  explicit AllCursor(uint32_t file_count) : count_(file_count) {}
  // Every file below count_ is a candidate, so seek answers `from` itself until the count runs
  // out.
  uint32_t seek(uint32_t from) override { return from < count_ ? from : kEnd; }
  bool offersAll() const override { return true; }

 private:
  uint32_t count_;
};

class EmptyCursor : public CandidateCursor {
 public:
  uint32_t seek(uint32_t) override { return kEnd; }
};

// A sorted posting list, advanced by galloping so that an intersection with a much shorter
// list costs about the shorter list's length times a logarithm.
class ListCursor : public CandidateCursor {
 public:
  explicit ListCursor(const WordIndex::Postings& list) : list_(list) {}

  // Galloping: the step doubles until it passes `from`, then a binary search runs inside the last
  // step. For list {2,5,9,14,20,31,40} at pos_ 0 and from 25, hi goes 1, 3, 7, then lower_bound
  // over indexes 4..6 yields 31. pos_ is kept, so the next seek resumes from there.
  uint32_t seek(uint32_t from) override {
    const size_t n = list_.size();
    if (pos_ >= n) return kEnd;
    if (list_[pos_] >= from) return list_[pos_];
    size_t lo = pos_;  // list_[lo] < from
    size_t step = 1;
    size_t hi = lo + step;
    while (hi < n && list_[hi] < from) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    hi = std::min(hi, n);
    // The range starts at lo + 1 because list_[lo] < from is known. An end result of hi means
    // list_[hi] itself is the answer.
    pos_ = size_t(std::lower_bound(list_.begin() + lo + 1, list_.begin() + hi, from) - list_.begin());
    return pos_ < n ? list_[pos_] : kEnd;
  }

 private:
  const WordIndex::Postings& list_;
  size_t pos_ = 0;
};

// Many lists at once: one bit per file, set from every list, then read in order.
class BitmapCursor : public CandidateCursor {
 public:
  BitmapCursor(const std::vector<const WordIndex::Postings*>& lists, uint32_t file_count)
      : bits_((size_t(file_count) + 63) / 64, 0), count_(file_count) {
    for (const WordIndex::Postings* list : lists) {
      for (uint32_t file : *list) {
        // File numbers at or above count_ are dropped, so no bit past the count is ever set.
        if (file < count_) bits_[file >> 6] |= uint64_t(1) << (file & 63);
      }
    }
  }

  uint32_t seek(uint32_t from) override {
    if (from >= count_) return kEnd;
    size_t word = from >> 6;
    // The mask clears bits for files below `from` in the first word. For from 70 that is word 1,
    // with files 64..69 masked out.
    uint64_t bits = bits_[word] & (~uint64_t(0) << (from & 63));
    while (bits == 0) {
      if (++word == bits_.size()) return kEnd;
      bits = bits_[word];
    }
    return uint32_t(word * 64 + size_t(std::countr_zero(bits)));
  }

 private:
  std::vector<uint64_t> bits_;
  uint32_t count_;
};

// Leapfrog intersection: each part is sought to the largest candidate so far until all
// agree.
class AndCursor : public CandidateCursor {
 public:
  explicit AndCursor(std::vector<std::unique_ptr<CandidateCursor>> parts) : parts_(std::move(parts)) {}

  // Expects at least one part; makeAndCursor only builds this with two or more. For A {3,8,12} and
  // B {5,8}, seek(0) goes x 3, B gives 5, A gives 8, B agrees at 8, and 8 is returned.
  uint32_t seek(uint32_t from) override {
    const size_t n = parts_.size();
    uint32_t x = parts_[0]->seek(from);
    size_t agreeing = 1;
    // The modulo keeps i valid when there is a single part.
    size_t i = 1 % n;
    while (x != kEnd && agreeing < n) {
      uint32_t y = parts_[i]->seek(x);
      if (y == x) {
        ++agreeing;
      } else {
        x = y;
        agreeing = 1;
      }
      i = (i + 1) % n;
    }
    return x;
  }

 private:
  std::vector<std::unique_ptr<CandidateCursor>> parts_;
};

class OrCursor : public CandidateCursor {
 public:
  explicit OrCursor(std::vector<std::unique_ptr<CandidateCursor>> parts)
      : parts_(std::move(parts)), heads_(parts_.size(), 0), started_(false) {}

  uint32_t seek(uint32_t from) override {
    uint32_t best = kEnd;
    for (size_t i = 0; i < parts_.size(); ++i) {
      // A part is sought again only when its cached head lies below `from`, so no part is ever
      // sought backwards. started_ forces the first pass, since the initial head 0 is not below a
      // first `from` of 0.
      if (!started_ || (heads_[i] < from)) heads_[i] = parts_[i]->seek(from);
      best = std::min(best, heads_[i]);
    }
    started_ = true;
    return best;
  }

 private:
  std::vector<std::unique_ptr<CandidateCursor>> parts_;
  std::vector<uint32_t> heads_;  // each part's last answer (kEnd once exhausted)
  bool started_;
};

// Unions of more lists than this are read through a bitmap rather than merged.
constexpr size_t kMergeLimit = 8;

std::unique_ptr<CandidateCursor> cursorFor(const SearchNode& node, const WordIndex& words,
                                           uint32_t file_count, int depth, CursorBudget& budget) {
  // Below the depth bound every file is offered, which keeps the never-miss rule without recursing
  // further.
  if (depth >= kMaxCursorDepth) return makeAllCursor(file_count);
  switch (node.type()) {
    case SN_STRING:
      return makeTextCursor(static_cast<const SN_String&>(node).word().view(), words, file_count, budget);
    case SN_TAG_STRING:
      return makeTextCursor(static_cast<const SN_TagString&>(node).text().view(), words, file_count, budget);
    case SN_BOOLEAN: {
      const auto& b = static_cast<const SN_Boolean&>(node);
      // A boolean node that lacks a child yields no candidates.
      if (!b.left() || !b.right()) return makeEmptyCursor();
      auto side = [&](const SearchNode* child) { return cursorFor(*child, words, file_count, depth + 1, budget); };
      std::vector<std::unique_ptr<CandidateCursor>> parts;
      switch (b.op()) {
        case SEARCH_AND:
          parts.push_back(side(b.left()));
          parts.push_back(side(b.right()));
          return makeAndCursor(std::move(parts), file_count);
        case SEARCH_OR:
        // XOR is given the same union as OR, a superset of what it can match.
        case SEARCH_XOR:
          parts.push_back(side(b.left()));
          parts.push_back(side(b.right()));
          return makeOrCursor(std::move(parts), file_count);
        case SEARCH_AND_NOT:
          // AND_NOT narrows by its left side alone and RIGHT_NOT_LEFT by its right side alone;
          // these are the same sides collectRequired treats as required.
          return side(b.left());
        case SEARCH_RIGHT_NOT_LEFT:
          return side(b.right());
        default:
          return makeEmptyCursor();  // an unknown operator never matches
      }
    }
    default:
      return makeAllCursor(file_count);  // integer comparisons and SN_All: no words to use
  }
}

}  // namespace

std::unique_ptr<CandidateCursor> makeAllCursor(uint32_t file_count) {
  return std::make_unique<AllCursor>(file_count);
}

std::unique_ptr<CandidateCursor> makeEmptyCursor() { return std::make_unique<EmptyCursor>(); }

std::unique_ptr<CandidateCursor> makeListCursor(const WordIndex::Postings& postings) {
  return std::make_unique<ListCursor>(postings);
}

std::unique_ptr<CandidateCursor> makeUnionCursor(const std::vector<const WordIndex::Postings*>& lists,
                                                 uint32_t file_count) {
  if (lists.empty()) return makeEmptyCursor();
  if (lists.size() == 1) return makeListCursor(*lists[0]);
  // Up to eight lists are merged by an OrCursor over list cursors. Beyond that, the total posting
  // count decides between a bitmap and every file.
  if (lists.size() <= kMergeLimit) {
    std::vector<std::unique_ptr<CandidateCursor>> parts;
    for (const WordIndex::Postings* list : lists) parts.push_back(makeListCursor(*list));
    return std::make_unique<OrCursor>(std::move(parts));
  }
  size_t total = 0;
  for (const WordIndex::Postings* list : lists) total += list->size();
  // A union of many lists that covers a good part of the files narrows little: reading
  // every file in order is cheaper than building it.
  if (total > file_count / 4) return makeAllCursor(file_count);
  return std::make_unique<BitmapCursor>(lists, file_count);
}

std::unique_ptr<CandidateCursor> makeAndCursor(std::vector<std::unique_ptr<CandidateCursor>> parts,
                                               uint32_t file_count) {
  // Parts that offer every file do not narrow an intersection, so they are dropped. If all are
  // dropped, every file is offered.
  std::erase_if(parts, [](const std::unique_ptr<CandidateCursor>& c) { return c->offersAll(); });
  if (parts.empty()) return makeAllCursor(file_count);
  if (parts.size() == 1) return std::move(parts[0]);
  return std::make_unique<AndCursor>(std::move(parts));
}

std::unique_ptr<CandidateCursor> makeOrCursor(std::vector<std::unique_ptr<CandidateCursor>> parts,
                                              uint32_t file_count) {
  for (const auto& c : parts) {
    // A single all-files part makes the whole union all files.
    if (c->offersAll()) return makeAllCursor(file_count);
  }
  if (parts.empty()) return makeEmptyCursor();
  if (parts.size() == 1) return std::move(parts[0]);
  return std::make_unique<OrCursor>(std::move(parts));
}

std::unique_ptr<CandidateCursor> makeTextCursor(std::string_view text, const WordIndex& words,
                                                uint32_t file_count) {
  CursorBudget unbounded;
  return makeTextCursor(text, words, file_count, unbounded);
}

std::unique_ptr<CandidateCursor> makeTextCursor(std::string_view text, const WordIndex& words,
                                                uint32_t file_count, CursorBudget& budget) {
  // Each separator-free token of the text lies inside one word of a matching value, so a
  // matching file holds, for every token, some word that contains it. The text is compared
  // as it stands (a capital letter in it matches no folded value, nor any indexed word).
  std::vector<std::unique_ptr<CandidateCursor>> parts;
  std::vector<const WordIndex::Postings*> lists;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWordSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isWordSeparator(text[i])) ++i;
    if (i == start) break;
    const std::string_view token = text.substr(start, i - start);
    // The words to look at, then the postings to read: over what is left, this token does
    // not narrow (the others may still).
    const uint64_t look = kWordWork * words.lookupCost(token);
    // The token costs more than is left, so the rest of the budget is marked spent and the token
    // gives no part. Once left is 0, any later token with a nonzero cost is skipped the same way.
    if (look > budget.left) {
      budget.spent += budget.left;
      budget.left = 0;
      continue;
    }
    budget.left -= look;
    budget.spent += look;
    lists.clear();
    // A union of many lists is read through a bitmap of one bit per file.
    uint64_t postings = kPostingWork * words.findContaining(token, lists);
    // No indexed word contains this token, so no file can hold the text and the whole text offers
    // nothing.
    if (lists.empty()) return makeEmptyCursor();
    // This mirrors makeUnionCursor's bitmap of one bit per file: with 64000 files, 1000 more
    // units.
    if (lists.size() > kMergeLimit) postings += file_count / 64;
    if (postings > budget.left) {
      budget.spent += budget.left;
      budget.left = 0;
      continue;
    }
    budget.left -= postings;
    budget.spent += postings;
    parts.push_back(makeUnionCursor(lists, file_count));
  }
  return makeAndCursor(std::move(parts), file_count);  // no token at all: every file
}

namespace {

// Only AND paths and the kept side of the two NOT operators add texts, so an OR or XOR subtree
// contributes none. Below the depth bound nothing is collected.
void collectRequired(const SearchNode& node, std::vector<std::string_view>& out, int depth) {
  if (depth >= kMaxCursorDepth) return;
  switch (node.type()) {
    case SN_STRING:
      out.push_back(static_cast<const SN_String&>(node).word().view());
      break;
    case SN_TAG_STRING:
      out.push_back(static_cast<const SN_TagString&>(node).text().view());
      break;
    case SN_BOOLEAN: {
      const auto& b = static_cast<const SN_Boolean&>(node);
      if (!b.left() || !b.right()) return;
      if (b.op() == SEARCH_AND || b.op() == SEARCH_AND_NOT) collectRequired(*b.left(), out, depth + 1);
      if (b.op() == SEARCH_AND || b.op() == SEARCH_RIGHT_NOT_LEFT) collectRequired(*b.right(), out, depth + 1);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void requiredTexts(const SearchNode& root, std::vector<std::string_view>& out) {
  collectRequired(root, out, 0);
  // Empty texts are dropped because containsFolded holds for them in any bytes, so they test
  // nothing.
  std::erase_if(out, [](std::string_view t) { return t.empty(); });
}

uint32_t treeNodes(const SearchNode& root) {
  if (root.type() != SN_BOOLEAN) return 1;
  const auto& b = static_cast<const SN_Boolean&>(root);
  return 1 + (b.left() ? treeNodes(*b.left()) : 0) + (b.right() ? treeNodes(*b.right()) : 0);
}

uint32_t treeDepth(const SearchNode& root) {
  if (root.type() != SN_BOOLEAN) return 1;
  const auto& b = static_cast<const SN_Boolean&>(root);
  return 1 + std::max(b.left() ? treeDepth(*b.left()) : 0, b.right() ? treeDepth(*b.right()) : 0);
}

// Only the bytes are folded, and only A to Z. The text is compared as it stands, so "ell" is found
// in "HELLO", while "Ell" is found nowhere.
bool containsFolded(const uint8_t* bytes, size_t size, std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > size) return false;
  auto fold = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; };
  const uint8_t first = uint8_t(text[0]);
  // The loop stops where the text would run past the end of the bytes, so bytes[i + k] stays in
  // range.
  for (size_t i = 0; i + text.size() <= size; ++i) {
    if (fold(bytes[i]) != first) continue;
    size_t k = 1;
    while (k < text.size() && fold(bytes[i + k]) == uint8_t(text[k])) ++k;
    if (k == text.size()) return true;
  }
  return false;
}

std::unique_ptr<CandidateCursor> makeCandidateCursor(const SearchNode& root, const WordIndex& words,
                                                     uint32_t file_count) {
  // A default CursorBudget has UINT64_MAX left, so no token is ever skipped for cost.
  CursorBudget unbounded;
  return cursorFor(root, words, file_count, 0, unbounded);
}

std::unique_ptr<CandidateCursor> makeCandidateCursor(const SearchNode& root, const WordIndex& words,
                                                     uint32_t file_count, CursorBudget& budget) {
  return cursorFor(root, words, file_count, 0, budget);
}
