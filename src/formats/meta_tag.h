// MetaTag: one typed name/value attribute, the unit of every tag list on disk and on the
// wire. Seven concrete types; a well-known ("special") tag travels under a one-byte name
// that is its id. The special-tag table gives each well-known id its creation type,
// display name and flags.
//
// Tag stream form: type code (1 byte), name (16-bit length + bytes; "n" for no name; a
// well-known tag writes its id byte), then the value bytes of the type.
// A tag is used by one thread at a time; its owner (a Meta) is guarded by the Meta's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/md4_hash.h"
#include "formats/serializable.h"
#include "u9min/string/u9_string.h"

class BoolArray;

enum : uint8_t {
  TAG_HASH = 1,
  TAG_STRING = 2,
  TAG_INT = 3,
  TAG_FLOAT = 4,
  TAG_BOOL = 5,
  TAG_BOOL_ARRAY = 6,
  TAG_BLOB = 7,
};

// Well-known tag ids (index of the special-tag table).
enum : int {
  SPECIAL_NAME = 1,
  SPECIAL_SIZE = 2,
  SPECIAL_TYPE = 3,
  SPECIAL_FORMAT = 4,
  SPECIAL_COLLECTION_TYPE = 5,
  SPECIAL_PART_PATH = 6,
  SPECIAL_PART_HASH = 7,
  SPECIAL_PART_TRANS = 8,
  SPECIAL_GAP_START = 9,
  SPECIAL_GAP_END = 10,
  SPECIAL_DESCRIPTION = 11,
  SPECIAL_PING = 12,
  SPECIAL_HISTORY = 13,
  SPECIAL_PREF = 14,
  SPECIAL_PORT = 15,
  SPECIAL_IP = 16,
  SPECIAL_VERSION = 17,
  SPECIAL_TEMP_FILE_NAME = 18,
  SPECIAL_PRIORITY = 19,
  SPECIAL_STATE = 20,
  SPECIAL_AVAILABILITY = 21,
  SPECIAL_QTIME = 22,
  SPECIAL_PARTS = 23,
  SPECIAL_TAG_COUNT = 24,  // table size: ids 0..23
};

// The value of a blob tag for makeTag/setValue.
struct BlobValue {
  uint32_t count = 0;
  const void* bytes = nullptr;
};

class MetaTag : public Serializable {
 public:
  MetaTag(const MetaTag&) = delete;
  MetaTag& operator=(const MetaTag&) = delete;
  ~MetaTag() override = default;

  // The type code, the name (may be null) and the initial value: a pointer to the value
  // (MD4Hash, C string, uint32_t, float, uint8_t, BoolArray, BlobValue by type) or null for
  // the type's empty value. A code outside 1..7 logs
  // "ERROR: unknown type MetaTag::makeTag() %d\n" and returns null.
  static std::unique_ptr<MetaTag> makeTag(int type, const char* name, const void* value);
  // A well-known tag with the table's type for `id` (1..23), its wire name and `value`.
  static std::unique_ptr<MetaTag> makeSpecialTag(int id, const void* value);
  // Reads a whole tag. Logs "error in tag from bytes\n" and returns null on an unknown
  // type; a short read raises u9_err (the tag is not kept).
  static std::unique_ptr<MetaTag> tagFromBytes(u9_stream& stream);

  // The one-byte wire name of a well-known id ("" for ids outside 1..255).
  static const char* wireName(int id);
  // Special-tag table. The display names can be replaced (the string table does so at
  // start-up, before other threads run); ids outside 1..23 have none.
  static int specialType(int id);
  static const char* specialDisplayName(int id);
  static void setSpecialDisplayName(int id, const char* name);
  static bool specialEditable(int id);

  // The network forms are the tag's one encoding.
  bool toNetwork(u9_stream& stream) const override { return toBytes(stream); }
  bool fromNetwork(u9_stream& stream) override { return fromBytes(stream); }
  bool toDisk(u9_stream& stream) const override { return toBytes(stream); }
  bool fromDisk(u9_stream& stream) override { return fromBytes(stream); }
  // Writes type, name and value. A u9_err while writing is logged
  // ("**U9 error in MetaTag::toBytes()\n") and gives false.
  virtual bool toBytes(u9_stream& stream) const;
  // Reads name and value (the caller has read the type code); a short read raises u9_err.
  virtual bool fromBytes(u9_stream& stream);
  uint32_t byteSize() const override;

  virtual std::unique_ptr<MetaTag> clone() const = 0;
  // The held value (a string tag gives its characters, null for a null string).
  virtual const void* valuePtr() const = 0;
  // Replaces the value by a copy of *value (same pointer kinds as makeTag).
  virtual void setValue(const void* value) = 0;
  // The value as display text into buffer[0..length): integer "%u" (unsigned), float "%f", bool
  // "true"/"false", hash 32 hex digits, string cut to length - 1 bytes. A null string, a
  // bit array or a blob leave the buffer unchanged.
  virtual void toText(char* buffer, uint32_t length) const = 0;

  uint8_t type() const { return type_; }
  int32_t specialId() const { return special_id_; }
  const u9_string& name() const { return name_; }
  void setName(const char* name) { name_ = name; }
  // A tag whose special id lies outside 1..23 (a one-byte name from the network) is shown
  // and treated as an ordinary tag.
  // The table's display name for a well-known tag in 1..23, else the tag's own name.
  const char* displayName() const;
  bool isEditable() const;   // the table's flag for 1..23; true otherwise
  bool isRemovable() const;  // false for 1..23; true otherwise

 protected:
  explicit MetaTag(uint8_t type) : type_(type) {}
  void copyHeaderFrom(const MetaTag& other);

  // Value bytes on the stream.
  virtual void writeValue(u9_stream& stream) const = 0;
  virtual void readValue(u9_stream& stream) = 0;
  virtual uint32_t valueSize() const = 0;

 private:
  const uint8_t type_;
  int32_t special_id_ = 0;  // 0 ordinary, 1..23 well known; any signed byte when read
  u9_string name_;          // null: no name
};

class MetaTagHash : public MetaTag {
 public:
  MetaTagHash() : MetaTag(TAG_HASH) {}
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return &value_; }
  void setValue(const void* value) override;
  void toText(char* buffer, uint32_t length) const override;
  const MD4Hash& value() const { return value_; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return 16; }

 private:
  MD4Hash value_;
};

class MetaTagString : public MetaTag {
 public:
  MetaTagString() : MetaTag(TAG_STRING) {}
  // The string's own write errors log "**U9 error in MetaTagString::toBytes()\n".
  bool toBytes(u9_stream& stream) const override;
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return value_.get(); }
  void setValue(const void* value) override;  // a C string, or null for a null string
  void toText(char* buffer, uint32_t length) const override;
  const u9_string& value() const { return value_; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return string_byte_size(value_); }

 private:
  u9_string value_;
};

class MetaTagInt : public MetaTag {
 public:
  MetaTagInt() : MetaTag(TAG_INT) {}
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return &value_; }
  void setValue(const void* value) override;
  void toText(char* buffer, uint32_t length) const override;
  uint32_t value() const { return value_; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return 4; }

 private:
  uint32_t value_ = 0;
};

class MetaTagFloat : public MetaTag {
 public:
  MetaTagFloat() : MetaTag(TAG_FLOAT) {}
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return &value_; }
  void setValue(const void* value) override;
  void toText(char* buffer, uint32_t length) const override;
  float value() const { return value_; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return 4; }

 private:
  float value_ = 0.0f;
};

class MetaTagBool : public MetaTag {
 public:
  MetaTagBool() : MetaTag(TAG_BOOL) {}
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return &value_; }
  void setValue(const void* value) override;  // a uint8_t; nonzero is true
  void toText(char* buffer, uint32_t length) const override;
  bool value() const { return value_ != 0; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return 1; }

 private:
  uint8_t value_ = 0;  // 0 or 1
};

class MetaTagBoolArray : public MetaTag {
 public:
  MetaTagBoolArray();
  ~MetaTagBoolArray() override;
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override;  // the BoolArray
  void setValue(const void* value) override;  // a BoolArray; null clears every bit
  void toText(char* buffer, uint32_t length) const override {}
  const BoolArray& value() const { return *value_; }
  BoolArray& value() { return *value_; }

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override;

 private:
  std::unique_ptr<BoolArray> value_;  // never null
};

class MetaTagBlob : public MetaTag {
 public:
  // A blob read from a stream that announces more bytes than this is refused before
  // anything is allocated (no tag list may hold more: Meta's disk ceiling).
  static constexpr uint32_t kMaxReadBytes = 8 * 1024 * 1024;

  MetaTagBlob() : MetaTag(TAG_BLOB) {}
  std::unique_ptr<MetaTag> clone() const override;
  const void* valuePtr() const override { return count_ ? block_.get() : nullptr; }
  void setValue(const void* value) override;  // a BlobValue; null empties the blob
  void toText(char* buffer, uint32_t length) const override {}
  uint32_t count() const { return count_; }
  const uint8_t* bytes() const { return block_.get(); }  // null when count() is 0

 protected:
  void writeValue(u9_stream& stream) const override;
  void readValue(u9_stream& stream) override;
  uint32_t valueSize() const override { return 4 + count_; }

 private:
  uint32_t count_ = 0;
  std::unique_ptr<uint8_t[]> block_;  // count_ bytes; null when count_ is 0
};
