// Meta: an ordered list of owned tags, the attributes of one described object (a shared
// file, a search result, a server, a partial download, the preferences).
// MetaList: an ordered, locked list of owned Meta items; the ".met" list files and many
// message payloads. Both encode through saveList (serializable.h).
//
// Meta stream form (disk and network alike): tag count (32-bit), then each tag in order.
// MetaList network form: item count (32-bit), then each item's network form; disk form:
// the byte 0x0E, the count, then each item's disk form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "formats/meta_tag.h"
#include "formats/serializable.h"
#include "u9min/threads/threads.h"

class Search;

// Leading byte of a MetaList's disk form.
constexpr uint8_t kMetListMarker = 0x0E;

// A Meta has no lock of its own: the object that owns it guards it. Tags are looked up by
// exact, case-sensitive byte comparison of names; a well-known tag is addressed by its
// one-byte wire name (MetaTag::wireName(id)). Records of other subsystems derive from Meta
// and add fields of their own around the tag list.
class Meta : public Serializable {
 public:
  // Ceilings of a tag list read from a stream (tags held after the read, and their bytes);
  // a list past one is refused as malformed. Records on the wire (results, clients, server
  // identities) carry a handful of tags; records in data files carry more (a partial
  // download's record holds two tags per gap), so the disk form is allowed more.
  static constexpr size_t kMaxNetworkTags = 128;
  static constexpr uint32_t kMaxNetworkTagBytes = 128 * 1024;
  // The most bytes a tag list that reads takes in its network form: the count and tags
  // whose bytes stay within kMaxNetworkTagBytes (a tag's byteSize is never below what it
  // took from the stream).
  static constexpr uint32_t kMaxNetworkBytes = 4 + kMaxNetworkTagBytes;
  static constexpr size_t kMaxDiskTags = 65536;
  static constexpr uint32_t kMaxDiskTagBytes = 8 * 1024 * 1024;

  Meta() = default;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;
  ~Meta() override;

  bool toNetwork(u9_stream& stream) const override;
  // Appends the tags read to those already held. A bad tag, or a list past the network
  // ceilings, logs "ERROR: Meta::fromNetwork()\n" and gives false (tags read before it
  // stay); a u9_err raised by a read is caught and gives false.
  bool fromNetwork(u9_stream& stream) override;
  bool toDisk(u9_stream& stream) const override;
  // As fromNetwork, but first destroys the tags held and checks the disk ceilings; logs
  // "ERROR: Meta::fromDisk()\n".
  bool fromDisk(u9_stream& stream) override;
  uint32_t byteSize() const override;  // 4 + the tags' sizes
  // Replaces this list's tags by clones of other's, in order.
  virtual void copyFrom(const Meta& other);

  MetaTag* findTag(const char* name) const;  // first match, or null
  MetaTag* findSpecial(int id) const { return findTag(MetaTag::wireName(id)); }
  // False when a tag of that name exists; else appends makeTag(type, name, null).
  bool addTag(const char* name, int type);
  void appendTag(std::unique_ptr<MetaTag> tag);  // a null tag is ignored
  void removeTag(const char* name);              // no-op when absent
  // Removes every tag for which `drop` is true, keeping the others in order; one walk, so
  // a record of tens of thousands of tags is stripped in linear time.
  void removeTagsIf(const std::function<bool(const MetaTag&)>& drop);
  // True when the tag exists (its value is then replaced).
  // REQUIRES: `value` points to the kind of value of the tag's type (see MetaTag::makeTag).
  bool setTag(const char* name, const void* value);
  // Sets the first tag of that name, or appends makeTag(type, name, value). A tag of the
  // name held under another type is replaced in place by the new one.
  void setOrAddTag(const char* name, const void* value, int type);
  // The same for a well-known tag, of the table's type, with makeSpecialTag(id, value).
  void setOrAddSpecial(int id, const void* value);
  // Typed conveniences over setOrAddSpecial.
  void setOrAddSpecialInt(int id, uint32_t value) { setOrAddSpecial(id, &value); }
  void setOrAddSpecialString(int id, const char* value) { setOrAddSpecial(id, value); }

  uint32_t getInt(const char* name) const;  // 0 when absent (or not an integer tag)
  float getFloat(const char* name) const;   // 0.0 when absent (or not a float tag)
  // The tag's toText, or "" when absent. REQUIRES: length >= 1.
  void getString(const char* name, char* buffer, uint32_t length) const;
  const void* valueOf(const char* name) const;  // valuePtr, or null when absent

  // One log line "%s: %s\n" per tag (display name, text).
  void print() const;

  const std::vector<std::unique_ptr<MetaTag>>& tags() const { return tags_; }
  size_t tagCount() const { return tags_.size(); }
  void clearTags() { tags_.clear(); }

 private:
  bool readTags(u9_stream& stream, const char* failure_line, size_t max_tags, uint32_t max_bytes);

  std::vector<std::unique_ptr<MetaTag>> tags_;  // insertion order = stream order
};

// A MetaList is loaded (fromDisk/fromNetwork/load) before other threads see it, so the
// readers append without the lock. Every other access goes under lock(), which is not
// re-entrant: the writers, copyFrom, appendAll, search and print take it themselves and
// must not be called with it held; the container access below requires it held.
class MetaList : public Serializable {
 public:
  MetaList() = default;
  MetaList(const MetaList&) = delete;
  MetaList& operator=(const MetaList&) = delete;
  ~MetaList() override;

  bool toNetwork(u9_stream& stream) const override EXCLUDES(lock_);
  // Reads a count and that many items made by newItem(), in time linear in the input. A
  // failed item logs "meta #:%d, n=%d\n" (count, index) and
  // "ERROR: MetaList::fromNetwork()\n" and gives false; items read before it stay. Items
  // past the read ceiling are read and destroyed (see setReadCeiling).
  bool fromNetwork(u9_stream& stream) override;
  bool toDisk(u9_stream& stream) const override EXCLUDES(lock_);
  // As fromNetwork after the leading 0x0E (anything else: false at once); logs
  // "ERROR: MetaList::fromDisk()\n".
  bool fromDisk(u9_stream& stream) override;
  uint32_t byteSize() const override EXCLUDES(lock_);  // 4 + the items' sizes (no 0x0E)
  // The item type of this list; lists of records derived from Meta override it.
  virtual std::unique_ptr<Meta> newItem() const { return std::make_unique<Meta>(); }
  // Reads the file's disk form; false when it cannot be opened (absent, not a regular
  // file) or read.
  virtual bool load(const char* fileName);
  // Writes the disk form atomically (saveFileAtomically: a temporary file of its own,
  // created exclusively beside fileName, flushed, then renamed over it), so that the old
  // file stays whole when the save fails. False on any failure.
  virtual bool save(const char* fileName) const EXCLUDES(lock_);
  // Under both locks: clears this list, then appends a copy (newItem + copyFrom) of each
  // of other's items.
  virtual void copyFrom(const MetaList& other) EXCLUDES(lock_, other.lock_);
  // Under both locks: appends a copy of each of list's items.
  virtual void appendAll(const MetaList& list) EXCLUDES(lock_, list.lock_);

  // The most items a read (fromNetwork/fromDisk/load) keeps in the list; 0, the default,
  // keeps all. An item past it is still read, so that the stream stays in step and a
  // damaged item still fails the read, but is destroyed and counted in droppedOnRead(), and
  // one log line tells of the first drop of a read.
  void setReadCeiling(size_t max_items) { read_ceiling_ = max_items; }
  size_t droppedOnRead() const { return dropped_on_read_; }

  // Under the lock: appends to `out` each item that `query` matches, in list order,
  // stopping after `max` matches. The pointers stay owned by this list.
  void search(const Search& query, std::vector<Meta*>& out, uint32_t max) const EXCLUDES(lock_);
  // For each item i a log line "\nMeta (%d)" and the item's print().
  void print() const EXCLUDES(lock_);

  u9_mutex& lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  // Container access, under lock() (a list no other thread sees yet takes it uncontended).
  const std::vector<std::unique_ptr<Meta>>& items() const REQUIRES(lock_) { return items_; }
  size_t count() const REQUIRES(lock_) { return items_.size(); }
  Meta* at(size_t index) const REQUIRES(lock_) { return items_[index].get(); }
  void append(std::unique_ptr<Meta> item) REQUIRES(lock_);
  std::unique_ptr<Meta> remove(const Meta* item) REQUIRES(lock_);  // null when not in the list
  void clear() REQUIRES(lock_) {
    items_.clear();
    ++reshapes_;
  }
  // Hands over every item in order and leaves the list empty, in constant time (a caller
  // moving items one by one from the front would do quadratic work).
  std::vector<std::unique_ptr<Meta>> takeAll() REQUIRES(lock_);
  // Counts the changes that drop or move items (remove, clear, takeAll, a replacing copy);
  // appends leave it alone. An index of the items by position stays true while this is
  // unchanged: only new items past its end need adding.
  uint64_t reshapes() const REQUIRES(lock_) { return reshapes_; }

 private:
  // Appends without the lock: the list is not shared yet while it is read.
  bool readItems(u9_stream& stream, SerialForm form) NO_THREAD_SAFETY_ANALYSIS;
  // Appends (after clearing, when `replace`) a copy of each of from's items. Both lists'
  // locks are held: taken together by std::scoped_lock, which the analysis does not follow.
  void copyItemsLocked(const MetaList& from, bool replace) NO_THREAD_SAFETY_ANALYSIS;

  mutable u9_mutex lock_;
  std::vector<std::unique_ptr<Meta>> items_ GUARDED_BY(lock_);
  uint64_t reshapes_ GUARDED_BY(lock_) = 0;
  size_t read_ceiling_ = 0;     // set before the list is shared
  size_t dropped_on_read_ = 0;  // items destroyed by reads past the ceiling, all reads
};
