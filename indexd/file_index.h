// FileIndex: the index server's catalogue. One record per file hash with the file's tags
// (as published by its first source) and the set of clients that share it; per client the
// files it shares, so that everything a client brought goes when it leaves; the word index
// over the string tags that narrows every search.
//
// Clients are named by opaque 32-bit keys chosen by the caller (its session numbers), not
// by client IDs, which several clients behind one address may share.
//
// Files are numbered in publishing order. A file whose last source leaves is marked dead
// and forgotten by the hash table at once; its number, tag bytes and postings are reclaimed
// by compact(), which renumbers the live files in their order (so postings stay sorted).
//
// Not thread-safe: the server's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "formats/search_expr.h"
#include "tag_arena.h"
#include "word_index.h"

// The clients sharing one file: one key inline (the common case), more on the heap.
class SourceSet {
 public:
  uint32_t count() const { return count_; }
  bool contains(uint32_t client) const;
  void add(uint32_t client);      // REQUIRES: !contains(client)
  bool remove(uint32_t client);   // false when absent
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (count_ == 1) {
      fn(one_);
    } else if (count_ > 1) {
      for (uint32_t c : *many_) fn(c);
    }
  }
  size_t heapBytes() const { return many_ ? sizeof(*many_) + many_->capacity() * sizeof(uint32_t) : 0; }

 private:
  uint32_t count_ = 0;
  uint32_t one_ = 0;                               // the client when count_ == 1
  std::unique_ptr<std::vector<uint32_t>> many_;    // every client when count_ >= 2
};

class FileIndex {
 public:
  struct Limits {
    uint32_t max_files_per_client = 100000;
    // A file whose tag list needs more bytes on the wire is not indexed.
    uint32_t max_tag_bytes = 8192;
    // compact() runs by itself once this many files are dead and at least as many as live.
    uint32_t compact_min_dead = 4096;
    // A search runs its tree on at most this many files (those whose bytes hold every
    // required text), so that a tree the word index cannot narrow costs a bounded time.
    uint32_t max_examined = 200000;
    // The work one search may do, in units of about a nanosecond of this machine's time
    // (the weights below): narrowing by the word index costs the words looked at and the
    // postings read (at most half of it; a word past that narrows nothing); each candidate
    // costs kCandidateWork and kRequiredTextWork per required text tested on its bytes;
    // each file the tree runs on costs kExamineWork and kNodeWork per node of the tree. A
    // search that reaches it stops with what it found (and says more may match).
    uint64_t max_work = 10000000;
  };
  static constexpr uint64_t kCandidateWork = 4;
  static constexpr uint64_t kRequiredTextWork = 4;
  // Reading a file's tag list to run the tree on it.
  static constexpr uint64_t kExamineWork = 1000;
  static constexpr uint64_t kNodeWork = 25;

  // What one search did.
  struct SearchCost {
    uint64_t work = 0;
    uint32_t examined = 0;
    bool cut = false;  // stopped by max_examined or max_work
  };

  enum class PublishResult {
    new_file,        // the file was not known; the client is its first source
    new_source,      // the file was known; the client became one more source
    already_shared,  // the client was already a source of it: nothing changed
    client_full,     // the client shares max_files_per_client files already
    too_large,       // the tags are over max_tag_bytes
    index_full,      // no room left for tags
  };

  // A matched file as search() hands it out: the tags in their network form (a tag list:
  // count, then the tags; never an "Availability" tag) and the number of sources.
  struct FileView {
    const MD4Hash& hash;
    const uint8_t* tags;
    uint32_t tags_size;
    uint32_t availability;
  };

  FileIndex();
  explicit FileIndex(const Limits& limits);
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;
  ~FileIndex();

  // Makes `client` a source of the file. A new file keeps `tags` less any "Availability"
  // tag (which the index computes); for a known file the tags are ignored. `tags` may be
  // changed.
  PublishResult publish(uint32_t client, const MD4Hash& hash, Meta& tags);
  // Drops the client as a source of everything it shares; files left without a source go.
  void removeClient(uint32_t client);

  // The clients sharing the file (at most `max`), in the order they published it.
  void sources(const MD4Hash& hash, std::vector<uint32_t>& out, size_t max) const;
  uint32_t availability(const MD4Hash& hash) const;

  // Calls emit for the first `max` files (in file order) whose tags `root` matches; the tags
  // seen by `root` carry an "Availability" tag with the source count. Returns true when more
  // files match than were emitted, or when the search stopped at max_examined files or at
  // max_work. `cost`, when given, gets what the search did.
  bool search(const SearchNode& root, uint32_t max, const std::function<void(const FileView&)>& emit,
              SearchCost* cost = nullptr);

  // Reclaims what dead files hold and renumbers the live ones.
  void compact();

  uint32_t fileCount() const { return live_; }
  uint32_t deadCount() const { return dead_; }
  size_t filesOf(uint32_t client) const;
  const WordIndex& words() const { return words_; }
  // Heap bytes held by the index (approximate).
  size_t memoryBytes() const;

 private:
  struct FileSlot {
    MD4Hash hash;
    uint32_t tags_at = 0;     // location in arena_
    uint16_t tags_size = 0;
    bool live = false;
    SourceSet sources;
  };

  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;

  uint32_t find(const MD4Hash& hash) const;
  size_t bucketOf(const MD4Hash& hash) const;
  void tableInsert(uint32_t file);
  void tableErase(uint32_t file);
  void tableRebuild(size_t capacity);
  void killFile(uint32_t file);

  Limits limits_;
  std::vector<FileSlot> slots_;
  TagArena arena_;
  WordIndex words_;
  // Open addressing with linear probing: entries are file numbers + 1, 0 = empty.
  std::vector<uint32_t> table_;
  size_t table_used_ = 0;
  uint64_t seed_;  // per-process hash seed: hashes come from the network
  std::unordered_map<uint32_t, std::vector<uint32_t>> owned_;  // client -> its files
  uint32_t live_ = 0;
  uint32_t dead_ = 0;
};
