/*
 * Builds and queries the word index. wordId interns each folded word in a slot, reusing freed ids,
 * and registers the word's distinct trigrams; addText appends a file number once to each word of a
 * text. findContaining and lookupCost use the trigram lists to narrow the words that may contain a
 * token. remap renumbers the postings after a compaction and frees words left empty, together with
 * their trigram entries.
 */
#include "word_index.h"

#include <algorithm>
#include <array>

namespace {

// Built at compile time, so isWordSeparator is a single table lookup; the cast to uint8_t sends
// bytes above 127 to entries 128..255 rather than to negative indexes.
constexpr std::array<bool, 256> makeSeparatorTable() {
  std::array<bool, 256> table{};
  for (char c : kWordSeparators) table[uint8_t(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kSeparatorTable = makeSeparatorTable();

}  // namespace

bool isWordSeparator(char c) { return kSeparatorTable[uint8_t(c)]; }

std::string foldLetters(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Packs three bytes into 24 bits with the first byte lowest: "abc" gives 0x61 | 0x62 << 8 | 0x63
// << 16 = 0x636261.
uint32_t WordIndex::trigram(const char* p) {
  return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16;
}

uint32_t WordIndex::wordId(std::string_view word) {
  // Heterogeneous lookup needs C++20 transparent hashing; a probe string is cheap enough
  // next to the posting append that follows.
  auto found = ids_.find(std::string(word));
  if (found != ids_.end()) return found->second;

  uint32_t id;
  // Ids freed by remap are reused before words_ grows.
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = uint32_t(words_.size());
    words_.emplace_back();
  }
  auto inserted = ids_.emplace(std::string(word), id).first;
  // The pointer targets the map's own key; nodes of an unordered_map keep their address across
  // rehashing, so it stays valid until remap erases the entry.
  words_[id].text = &inserted->first;

  // The trigrams are deduplicated, so a word's id appears at most once in each list: "aaaa" holds
  // "aaa" twice but is listed under it once.
  if (word.size() >= 3) {
    std::vector<uint32_t> grams;
    grams.reserve(word.size() - 2);
    for (size_t i = 0; i + 3 <= word.size(); ++i) grams.push_back(trigram(word.data() + i));
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    for (uint32_t g : grams) trigrams_[g].push_back(id);
  }
  return id;
}

void WordIndex::addText(uint32_t file, std::string_view text) {
  std::string scratch;
  forEachWord(text, scratch, [&](std::string_view word) {
    Postings& postings = words_[wordId(word)].postings;
    // Comparing with the last posting keeps each list sorted and free of duplicates, since the
    // file being added is the highest number so far: a word repeated in the text, or added again
    // by a second addText for the same file, is not appended twice.
    if (postings.empty() || postings.back() != file) postings.push_back(file);
  });
}

const WordIndex::Postings* WordIndex::exact(std::string_view word) const {
  auto found = ids_.find(std::string(word));
  return found == ids_.end() ? nullptr : &words_[found->second].postings;
}

size_t WordIndex::findContaining(std::string_view token, std::vector<const Postings*>& out) const {
  size_t total = 0;
  auto take = [&](const Word& w) {
    if (w.text && w.text->find(token) != std::string::npos) {
      out.push_back(&w.postings);
      total += w.postings.size();
    }
  };
  if (token.size() < 3) {
    // Too short for a trigram: every word is a possible container.
    for (const Word& w : words_) take(w);
    return total;
  }
  // Any word containing the token contains each of its trigrams: walk the rarest list.
  const std::vector<uint32_t>* rarest = nullptr;
  for (size_t i = 0; i + 3 <= token.size(); ++i) {
    auto found = trigrams_.find(trigram(token.data() + i));
    // A trigram no word holds means no word contains the token; 0 is returned and `out` is left
    // untouched.
    if (found == trigrams_.end()) return 0;
    if (!rarest || found->second.size() < rarest->size()) rarest = &found->second;
  }
  // Words on the rarest list share only that one trigram with the token, so take confirms each:
  // for the token "abcd", the word "xabcy" holds "abc" but is rejected by the find.
  for (uint32_t id : *rarest) take(words_[id]);
  return total;
}

size_t WordIndex::lookupCost(std::string_view token) const {
  // Chooses the same lists as findContaining, so a caller can rank tokens by cost without
  // gathering any postings.
  if (token.size() < 3) return words_.size();
  size_t rarest = SIZE_MAX;
  for (size_t i = 0; i + 3 <= token.size(); ++i) {
    auto found = trigrams_.find(trigram(token.data() + i));
    if (found == trigrams_.end()) return 0;
    rarest = std::min(rarest, found->second.size());
  }
  return rarest;
}

// A number beyond the map counts as dropped; because the map is monotonic, compacting in place
// keeps every list sorted.
void WordIndex::remap(const std::vector<uint32_t>& map) {
  for (uint32_t id = 0; id < words_.size(); ++id) {
    Word& w = words_[id];
    if (!w.text) continue;
    size_t kept = 0;
    for (uint32_t file : w.postings) {
      uint32_t to = file < map.size() ? map[file] : kDropped;
      if (to != kDropped) w.postings[kept++] = to;
    }
    w.postings.resize(kept);
    // The key is erased through *w.text before the pointer is cleared, since the erase frees the
    // string it points at; swapping with an empty vector gives the memory back.
    if (kept == 0) {
      ids_.erase(*w.text);
      w.text = nullptr;
      Postings().swap(w.postings);
      free_ids_.push_back(id);
    } else if (w.postings.capacity() > kept + kept / 2 + 8) {
      w.postings.shrink_to_fit();
    }
  }
  // Runs after the words pass, since it tests the text pointers that pass cleared; empty trigram
  // lists are erased, so later lookups of those trigrams cost 0.
  for (auto it = trigrams_.begin(); it != trigrams_.end();) {
    std::vector<uint32_t>& ids = it->second;
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](uint32_t id) { return !words_[id].text; }),
              ids.end());
    if (ids.empty()) {
      it = trigrams_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t WordIndex::memoryBytes() const {
  // Node-based maps: one allocation per entry (key, value, next pointer, cached hash and
  // the allocator's own header) plus the bucket array.
  constexpr size_t kNodeOverhead = 16 + 8 + 8;
  size_t bytes = words_.capacity() * sizeof(Word) + free_ids_.capacity() * sizeof(uint32_t);
  for (const Word& w : words_) bytes += w.postings.capacity() * sizeof(uint32_t);
  bytes += ids_.bucket_count() * sizeof(void*);
  for (const auto& [text, id] : ids_) {
    bytes += sizeof(std::string) + sizeof(uint32_t) + kNodeOverhead;
    // Strings longer than 15 bytes are counted as holding a heap buffer of their capacity plus the
    // terminator.
    if (text.capacity() > 15) bytes += text.capacity() + 1;
  }
  bytes += trigrams_.bucket_count() * sizeof(void*);
  for (const auto& [gram, ids] : trigrams_) {
    bytes += sizeof(uint32_t) + sizeof(ids) + kNodeOverhead + ids.capacity() * sizeof(uint32_t);
  }
  return bytes;
}
