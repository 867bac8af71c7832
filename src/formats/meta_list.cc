/*
 * Reads, writes, copies and searches a list of owned Meta records under one mutex. Both stream
 * forms come from saveList and the readers go through readItems, which builds each item with the
 * virtual newItem, so a derived list reads its own record type. Reads append without the lock,
 * because a list is filled before it is shared; every other path locks. Copies between two lists
 * take both locks together. A count of reshapes tells outside position indexes whether they can be
 * kept.
 */
#include <cstdio>
#include <string>

#include "formats/meta.h"
#include "formats/search_expr.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"
#include "u9min/threads/error.h"

MetaList::~MetaList() = default;

// The lock is held for the whole encode, so no item can be added or dropped while it is written.
bool MetaList::toNetwork(u9_stream& stream) const {
  u9_lock_guard guard(lock_);
  return saveList(stream, items_, SerialForm::network);
}

bool MetaList::toDisk(u9_stream& stream) const {
  // The marker is written before the lock is taken; if that write is short, the method gives false
  // before locking.
  if (write_8(stream, kMetListMarker) != 1) return false;
  u9_lock_guard guard(lock_);
  return saveList(stream, items_, SerialForm::disk);
}

bool MetaList::readItems(u9_stream& stream, SerialForm form) {
  const bool disk = form == SerialForm::disk;
  // dropped_on_read_ totals every read, so this snapshot is what limits the drop log line to once
  // per read.
  const size_t dropped_before = dropped_on_read_;
  try {
    // read_32 raises u9_err on a short read; the outer catch turns that into false.
    const uint32_t n = read_32(stream);
    // No reservation from the count: an item is allocated only when its turn comes.
    for (uint32_t i = 0; i < n; ++i) {
      std::unique_ptr<Meta> item = newItem();
      bool read_ok = false;
      // An item's own reader may raise rather than return false; this catch sends both cases
      // through the same logged failure.
      try {
        read_ok = disk ? item->fromDisk(stream) : item->fromNetwork(stream);
      } catch (const u9_err&) {
        read_ok = false;
      }
      if (!read_ok) {
        item.reset();
        log_printf("meta #:%d, n=%d\n", n, i);
        log_printf(disk ? "ERROR: MetaList::fromDisk()\n" : "ERROR: MetaList::fromNetwork()\n");
        return false;
      }
      // The ceiling counts items already held. Example: ceiling 100 and 90 items held before a
      // read of 30 items: 10 are kept, 20 are read and destroyed, and dropped_on_read_ grows by
      // 20.
      if (read_ceiling_ != 0 && items_.size() >= read_ceiling_) {
        // The post-increment compares the old value, so this is true only for the first drop of
        // this read.
        if (dropped_on_read_++ == dropped_before) {
          log_printf("MetaList: items past the ceiling of %u dropped\n", unsigned(read_ceiling_));
        }
        continue;  // destroyed here
      }
      items_.push_back(std::move(item));
    }
    return true;
  } catch (const u9_err&) {
    return false;
  }
}

bool MetaList::fromNetwork(u9_stream& stream) { return readItems(stream, SerialForm::network); }

bool MetaList::fromDisk(u9_stream& stream) {
  try {
    // Any other leading byte, or a stream too short to give one, fails before any item is read.
    if (read_8(stream) != kMetListMarker) return false;
  } catch (const u9_err&) {
    return false;
  }
  return readItems(stream, SerialForm::disk);
}

// The count is for the network form; the disk form is one byte longer because of the marker.
uint32_t MetaList::byteSize() const {
  u9_lock_guard guard(lock_);
  uint32_t size = 4;
  for (const auto& item : items_) size += item->byteSize();
  return size;
}

bool MetaList::load(const char* fileName) {
  // The whole file is read into memory first, and fromDisk parses that copy.
  std::unique_ptr<u9_memory_stream> content = read_regular_file(fileName);
  if (!content) return false;
  return fromDisk(*content);
}

bool MetaList::save(const char* fileName) const {
  // toDisk takes lock_ inside the callback, so save must not be called with the lock held.
  return saveFileAtomically(fileName, [this](u9_stream& out) { return toDisk(out); });
}

void MetaList::copyFrom(const MetaList& other) {
  if (&other == this) return;
  // std::scoped_lock takes both locks without deadlock even when two threads copy between the same
  // two lists in opposite directions.
  std::scoped_lock guard(lock_, other.lock_);  // both at once: no order between two lists
  copyItemsLocked(other, true);
}

void MetaList::appendAll(const MetaList& list) {
  if (&list == this) {
    // One lock, taken once: the lock is not re-entrant.
    u9_lock_guard guard(lock_);
    copyItemsLocked(list, false);
    return;
  }
  std::scoped_lock guard(lock_, list.lock_);
  copyItemsLocked(list, false);
}

void MetaList::copyItemsLocked(const MetaList& from, bool replace) {
  if (replace) {
    items_.clear();
    ++reshapes_;
  }
  const size_t n = from.items_.size();  // appending a list to itself copies it once
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<Meta> copy = newItem();
    // Meta::copyFrom is virtual, so a derived record copies its own fields as well as the tags.
    copy->copyFrom(*from.items_[i]);
    items_.push_back(std::move(copy));
  }
}

void MetaList::search(const Search& query, std::vector<Meta*>& out, uint32_t max) const {
  u9_lock_guard guard(lock_);
  uint32_t found = 0;
  for (const auto& item : items_) {
    // The check comes before the match, so a max of 0 returns nothing and no query is run after
    // the limit is reached.
    if (found >= max) break;
    if (query.matches(*item)) {
      out.push_back(item.get());
      ++found;
    }
  }
}

void MetaList::print() const {
  u9_lock_guard guard(lock_);
  for (size_t i = 0; i < items_.size(); ++i) {
    log_printf("\nMeta (%d)", int(i));
    items_[i]->print();
  }
}

void MetaList::append(std::unique_ptr<Meta> item) {
  // A null item is dropped. Appends leave reshapes_ unchanged, so position indexes stay valid.
  if (item) items_.push_back(std::move(item));
}

std::vector<std::unique_ptr<Meta>> MetaList::takeAll() {
  std::vector<std::unique_ptr<Meta>> taken;
  // Swapping with an empty vector hands the items over without moving them one by one.
  taken.swap(items_);
  ++reshapes_;
  return taken;
}

std::unique_ptr<Meta> MetaList::remove(const Meta* item) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Items are matched by pointer identity in a linear walk. erase shifts the items that follow,
    // which is why reshapes_ is counted.
    if (it->get() == item) {
      std::unique_ptr<Meta> taken = std::move(*it);
      items_.erase(it);
      ++reshapes_;
      return taken;
    }
  }
  return nullptr;
}
