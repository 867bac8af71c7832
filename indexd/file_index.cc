/*
 * Keeps the catalogue of shared files. Each known hash has a FileSlot in slots_, found through an
 * open-addressing table of slot numbers plus one. Its tag bytes sit in arena_, its string tags
 * feed words_, and its sharers are held in a SourceSet. owned_ maps each client key to the slots
 * it published. publish() either adds a source to a known slot or appends a new one after growing
 * the table. removeClient() kills slots left without sources and calls compact() once dead ones
 * pile up. Slot numbers are held by slots_, table_, owned_ and words_ alike, so compact() must
 * renumber all four together.
 */
#include "file_index.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "candidate_cursor.h"
#include "index_protocol.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

// ---- SourceSet ----

bool SourceSet::contains(uint32_t client) const {
  // With one source the key lives inline in one_ and many_ is empty, so each count takes its own
  // path; a count of zero matches nothing.
  if (count_ == 1) return one_ == client;
  if (count_ > 1) return std::find(many_->begin(), many_->end(), client) != many_->end();
  return false;
}

void SourceSet::add(uint32_t client) {
  if (count_ == 0) {
    one_ = client;
  } else if (count_ == 1) {
    // Going from one source to two moves the inline key to the front of a new vector, so forEach
    // still yields keys in publishing order.
    many_ = std::make_unique<std::vector<uint32_t>>();
    many_->reserve(4);
    many_->push_back(one_);
    many_->push_back(client);
  } else {
    many_->push_back(client);
  }
  ++count_;
}

bool SourceSet::remove(uint32_t client) {
  if (count_ == 1) {
    if (one_ != client) return false;
    count_ = 0;
    return true;
  }
  if (count_ > 1) {
    // Order is kept: source answers list the earliest publishers first.
    auto it = std::find(many_->begin(), many_->end(), client);
    if (it == many_->end()) return false;
    many_->erase(it);
    // Dropping back to one source folds the vector into one_, keeping many_ only for two or more;
    // e.g. sources {7, 9} minus 9 leave one_ = 7 and free the vector.
    if (--count_ == 1) {
      one_ = many_->front();
      many_.reset();
    }
    return true;
  }
  return false;
}

// ---- FileIndex ----

namespace {

// Alternating shifts and multiplies spread every input bit over the whole word, so hashes
// differing in few bits land in distant buckets.
uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

FileIndex::FileIndex() : FileIndex(Limits()) {}

FileIndex::FileIndex(const Limits& limits) : limits_(limits) {
  std::random_device rd;
  // Two 32-bit draws fill the 64-bit seed, so a hash's bucket differs from process to process.
  seed_ = (uint64_t(rd()) << 32) ^ rd();
  tableRebuild(1024);
}

FileIndex::~FileIndex() = default;

size_t FileIndex::bucketOf(const MD4Hash& hash) const {
  uint64_t a, b;
  std::memcpy(&a, hash.bytes, 8);
  std::memcpy(&b, hash.bytes + 8, 8);
  // Both 8-byte halves are mixed with the seed and combined; masking with size - 1 picks a bucket
  // because tableRebuild keeps the size a power of two.
  return size_t(mix64(a ^ seed_) ^ mix64(b + seed_)) & (table_.size() - 1);
}

uint32_t FileIndex::find(const MD4Hash& hash) const {
  const size_t mask = table_.size() - 1;
  // The load limit in publish() keeps the table at most half full, so an empty cell always ends
  // the probe.
  for (size_t i = bucketOf(hash);; i = (i + 1) & mask) {
    const uint32_t entry = table_[i];
    if (entry == 0) return kNotFound;
    if (slots_[entry - 1].hash == hash) return entry - 1;
  }
}

// REQUIRES: room for one more entry at the load limit (the caller grows the table first).
void FileIndex::tableInsert(uint32_t file) {
  const size_t mask = table_.size() - 1;
  size_t i = bucketOf(slots_[file].hash);
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = file + 1;
  ++table_used_;
}

void FileIndex::tableErase(uint32_t file) {
  const size_t mask = table_.size() - 1;
  size_t i = bucketOf(slots_[file].hash);
  // An empty cell before this slot's own cell means it was not in the table, and nothing changes.
  while (table_[i] != file + 1) {
    if (table_[i] == 0) return;
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: pull later entries of the probe run into the hole so that
  // every entry stays reachable from its home bucket without tombstones.
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; table_[j] != 0; j = (j + 1) & mask) {
    const size_t home = bucketOf(slots_[table_[j] - 1].hash);
    // The entry at j may move to the hole when its home is not within (hole, j].
    const bool home_in_between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!home_in_between) {
      table_[hole] = table_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
  --table_used_;
}

void FileIndex::tableRebuild(size_t capacity) {
  // Sizes are powers of two from 1024 up; e.g. a request for 3000 gives 4096.
  size_t size = 1024;
  while (size < capacity) size *= 2;
  table_.assign(size, 0);
  table_used_ = 0;
  // Only live slots go back in, so dead ones stay unreachable by hash until compact() drops them.
  for (uint32_t f = 0; f < slots_.size(); ++f) {
    if (slots_[f].live) tableInsert(f);
  }
}

FileIndex::PublishResult FileIndex::publish(uint32_t client, const MD4Hash& hash, Meta& tags) {
  std::vector<uint32_t>& mine = owned_[client];
  const uint32_t known = find(hash);
  if (known != kNotFound) {
    FileSlot& slot = slots_[known];
    // A repeat by the same client is caught before the per-client limit, so it reports
    // already_shared even for a full client.
    if (slot.sources.contains(client)) return PublishResult::already_shared;
    if (mine.size() >= limits_.max_files_per_client) return PublishResult::client_full;
    slot.sources.add(client);
    mine.push_back(known);
    return PublishResult::new_source;
  }
  if (mine.size() >= limits_.max_files_per_client) return PublishResult::client_full;

  // The index states availability itself; a published one would mislead every asker.
  while (tags.findSpecial(SPECIAL_AVAILABILITY)) tags.removeTag(MetaTag::wireName(SPECIAL_AVAILABILITY));

  const uint32_t size = tags.byteSize();
  if (size > limits_.max_tag_bytes || size > TagArena::kMaxItemBytes) return PublishResult::too_large;
  u9_memory_stream out(size + 16);
  // The encoded length must equal the size just checked, since that count is what the arena stores
  // and tags_size records.
  if (!tags.toNetwork(out) || out.length() != size) return PublishResult::too_large;
  const uint32_t at = arena_.store(out.data(), size);
  // Failing here leaves nothing to undo: no slot, table cell, posting or client-list entry has
  // been added yet.
  if (at == TagArena::kNoRoom) return PublishResult::index_full;

  // The table grows before the slot is appended, so the rebuild reinserts only existing slots and
  // tableInsert below adds the new one once; e.g. 512 used of 1024 gives 513 * 2 > 1024 and
  // doubles it to 2048.
  if ((table_used_ + 1) * 2 > table_.size()) tableRebuild(table_.size() * 2);
  // The new number is the next index, so files are numbered in publishing order and postings
  // appended for them stay sorted.
  const uint32_t file = uint32_t(slots_.size());
  FileSlot& slot = slots_.emplace_back();
  slot.hash = hash;
  slot.tags_at = at;
  slot.tags_size = uint16_t(size);
  slot.live = true;
  slot.sources.add(client);
  tableInsert(file);
  for (const auto& tag : tags.tags()) {
    if (tag->type() == TAG_STRING) {
      words_.addText(file, static_cast<const MetaTagString&>(*tag).value().view());
    }
  }
  mine.push_back(file);
  ++live_;
  return PublishResult::new_file;
}

// The slot keeps its tag bytes and postings; find() stops returning it at once, while search()
// skips it by the live flag.
void FileIndex::killFile(uint32_t file) {
  FileSlot& slot = slots_[file];
  tableErase(file);
  slot.live = false;
  --live_;
  ++dead_;
}

void FileIndex::removeClient(uint32_t client) {
  auto it = owned_.find(client);
  if (it == owned_.end()) return;
  for (uint32_t file : it->second) {
    FileSlot& slot = slots_[file];
    if (slot.sources.remove(client) && slot.sources.count() == 0) killFile(file);
  }
  owned_.erase(it);
  // With the default 4096, 5000 dead and 6000 live do not compact, while 6000 dead and 6000 live
  // do.
  if (dead_ >= limits_.compact_min_dead && dead_ >= live_) compact();
}

void FileIndex::sources(const MD4Hash& hash, std::vector<uint32_t>& out, size_t max) const {
  const uint32_t file = find(hash);
  if (file == kNotFound) return;
  slots_[file].sources.forEach([&](uint32_t c) {
    if (out.size() < max) out.push_back(c);
  });
}

uint32_t FileIndex::availability(const MD4Hash& hash) const {
  const uint32_t file = find(hash);
  return file == kNotFound ? 0 : slots_[file].sources.count();
}

size_t FileIndex::filesOf(uint32_t client) const {
  auto it = owned_.find(client);
  return it == owned_.end() ? 0 : it->second.size();
}

bool FileIndex::search(const SearchNode& root, uint32_t max, const std::function<void(const FileView&)>& emit,
                       SearchCost* cost) {
  SearchCost local;
  SearchCost& c = cost ? *cost : local;
  // A cost passed in is reset, so it reports this search alone.
  c = SearchCost();
  // Building the cursor may spend half the budget; what it spends counts.
  CursorBudget narrowing;
  narrowing.left = limits_.max_work / 2;
  std::unique_ptr<CandidateCursor> cursor = makeCandidateCursor(root, words_, uint32_t(slots_.size()), narrowing);
  c.work = narrowing.spent;
  std::vector<std::string_view> required;
  requiredTexts(root, required);
  // e.g. two required texts make each candidate cost 4 + 4 * 2 = 12, and a five-node tree makes
  // each examined file cost 1000 + 25 * 5 = 1125.
  const uint64_t candidate_work = kCandidateWork + kRequiredTextWork * required.size();
  const uint64_t examine_work = kExamineWork + kNodeWork * treeNodes(root);
  Meta meta;
  uint32_t found = 0;
  for (uint32_t f = cursor->seek(0); f != CandidateCursor::kEnd; f = cursor->seek(f + 1)) {
    // The check comes before the charge; stopping returns true because unscanned candidates may
    // still match.
    if (c.work + candidate_work > limits_.max_work) {
      c.cut = true;
      return true;
    }
    c.work += candidate_work;
    const FileSlot& slot = slots_[f];
    // Dead slots keep their postings until compact(), so candidates may be dead.
    if (!slot.live) continue;
    // A value holding a text lies whole within the tag bytes: a file whose bytes lack a
    // required text cannot match, and is passed over without building its tag list.
    const uint8_t* bytes = arena_.at(slot.tags_at);
    if (!std::all_of(required.begin(), required.end(),
                     [&](std::string_view t) { return containsFolded(bytes, slot.tags_size, t); })) {
      continue;
    }
    if (c.examined == limits_.max_examined || c.work + examine_work > limits_.max_work) {
      c.cut = true;
      return true;
    }
    ++c.examined;
    c.work += examine_work;
    meta.clearTags();
    // The bytes were written by Meta::toNetwork: they read back whole.
    u9_memory_stream in(const_cast<uint8_t*>(arena_.at(slot.tags_at)), slot.tags_size);
    makeReadable(in);
    if (!meta.fromNetwork(in)) continue;
    // publish() stripped any published Availability tag, so the tree sees the live source count.
    meta.setOrAddSpecialInt(SPECIAL_AVAILABILITY, slot.sources.count());
    if (!root.matches(meta)) continue;
    // One more match after max has been emitted is enough to return true.
    if (found == max) return true;
    emit(FileView{slot.hash, arena_.at(slot.tags_at), slot.tags_size, slot.sources.count()});
    ++found;
  }
  // Every candidate was scanned and all its matches were emitted.
  return false;
}

void FileIndex::compact() {
  // Dead slots map to kDropped, so words_.remap drops their postings.
  std::vector<uint32_t> map(slots_.size(), WordIndex::kDropped);
  std::vector<FileSlot> kept;
  kept.reserve(live_);
  TagArena arena;
  for (uint32_t f = 0; f < slots_.size(); ++f) {
    FileSlot& slot = slots_[f];
    if (!slot.live) continue;
    map[f] = uint32_t(kept.size());
    const uint32_t at = arena.store(arena_.at(slot.tags_at), slot.tags_size);
    slot.tags_at = at;  // cannot fail: the live lists fit where all of them fitted before
    // Live slots keep their relative order, so renumbered postings stay sorted.
    kept.push_back(std::move(slot));
  }
  slots_ = std::move(kept);
  arena_ = std::move(arena);
  dead_ = 0;
  for (auto& [client, files] : owned_) {
    // A client still in owned_ is still a source of every file in its list, so each such file is
    // live and has a new number.
    for (uint32_t& f : files) f = map[f];
  }
  words_.remap(map);
  // Twice the live count keeps the load at most one half; e.g. 3000 live asks for 6001 and gets
  // 8192.
  tableRebuild(size_t(live_) * 2 + 1);
}

size_t FileIndex::memoryBytes() const {
  size_t bytes = slots_.capacity() * sizeof(FileSlot) + table_.capacity() * sizeof(uint32_t);
  for (const FileSlot& slot : slots_) bytes += slot.sources.heapBytes();
  bytes += arena_.memoryBytes() + words_.memoryBytes();
  bytes += owned_.bucket_count() * sizeof(void*);
  for (const auto& [client, files] : owned_) bytes += 48 + files.capacity() * sizeof(uint32_t);
  return bytes;
}
