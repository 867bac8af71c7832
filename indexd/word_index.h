// WordIndex: the inverted index from the words of the indexed files' string tags to the
// files that hold them. It only narrows a search: a search word matches a tag value when it
// occurs anywhere in the value (letters folded), so every word that *contains* a search
// token is a hit, and the caller confirms each candidate with the search tree itself.
//
// Words are the runs between the separators of the search commands, with A..Z folded to
// a..z (the same folding the tag matcher applies to values). A search token, being free of
// separators, can only occur inside one such word; so the union of the postings of the
// words containing the token is a superset of the files the token matches.
//
// Files are numbered by the owner (FileIndex); postings are sorted vectors of those
// numbers, which works because the owner hands out numbers in increasing order and
// renumbers monotonically (remap) when it compacts.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The separators between words: those of the command interpreter's search splitter.
inline constexpr std::string_view kWordSeparators = " ,_-.(){}[]!?<>\t\n";

// Calls fn(word) for each word of `text`, folded to lower case. `scratch` holds the folded
// word between calls.
template <class Fn>
void forEachWord(std::string_view text, std::string& scratch, Fn&& fn);

// The text folded as the tag matcher folds values (A..Z to a..z, other bytes unchanged).
std::string foldLetters(std::string_view text);
bool isWordSeparator(char c);

class WordIndex {
 public:
  using Postings = std::vector<uint32_t>;
  // Marks a file number dropped by remap.
  static constexpr uint32_t kDropped = 0xFFFFFFFFu;

  WordIndex() = default;
  WordIndex(const WordIndex&) = delete;
  WordIndex& operator=(const WordIndex&) = delete;

  // Adds `file` to the postings of every word of `text`.
  // REQUIRES: no file number above `file` has been added (postings stay sorted).
  void addText(uint32_t file, std::string_view text);

  // Appends the postings of every word that contains `token` (lower case, free of
  // separators, not empty). Returns the total number of entries appended lists hold.
  size_t findContaining(std::string_view token, std::vector<const Postings*>& out) const;
  // The words findContaining(token) would look at: every word for a token shorter than
  // three bytes, else the rarest of its trigrams' lists (0 when one is missing).
  size_t lookupCost(std::string_view token) const;
  // The postings of exactly `word`, or null.
  const Postings* exact(std::string_view word) const;

  // Renumbers every posting: map[old] is the new number (monotonic in old) or kDropped.
  // Words left without postings are forgotten.
  void remap(const std::vector<uint32_t>& map);

  size_t wordCount() const { return ids_.size(); }
  // Heap bytes held (approximate: container capacities plus per-node overheads).
  size_t memoryBytes() const;

 private:
  struct Word {
    const std::string* text = nullptr;  // the key in ids_; null when the slot is free
    Postings postings;
  };

  uint32_t wordId(std::string_view word);
  static uint32_t trigram(const char* p);

  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<Word> words_;
  std::vector<uint32_t> free_ids_;
  // Trigram -> ids of the words of at least three bytes containing it (each id once).
  std::unordered_map<uint32_t, std::vector<uint32_t>> trigrams_;
};

template <class Fn>
void forEachWord(std::string_view text, std::string& scratch, Fn&& fn) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && isWordSeparator(text[i])) ++i;
    if (i == n) break;
    scratch.clear();
    while (i < n && !isWordSeparator(text[i])) {
      char c = text[i++];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      scratch.push_back(c);
    }
    fn(std::string_view(scratch));
  }
}
