/*
 * Implements typed attribute tags: a table of well-known ids with each id's type, default display
 * name and editability; factories that build a tag from a type code, an id or a stream; the shared
 * header encoding; and one subclass per value type. A stream read goes tagFromBytes →
 * makeTag(type) → fromBytes, which reads the name, turns a one-byte name into special_id_, then
 * calls the subclass's readValue. A write goes toBytes → writeValue. Short writes are raised as
 * u9_err and caught in toBytes, which then returns false. Display names are process-wide and can
 * be replaced while other threads read them.
 */
#include "formats/meta_tag.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "u9min/memory/bool_array.h"
#include "u9min/threads/error.h"
#include "u9min/threads/threads.h"

namespace {

// One row per well-known id. default_name is null only for the unused entry 0.
struct SpecialEntry {
  int type;
  const char* default_name;
  bool editable;
};

// Ids 0..23. Entry 0 is empty; no entry is removable.
constexpr SpecialEntry kSpecialTable[SPECIAL_TAG_COUNT] = {
    {0, nullptr, false},
    {TAG_STRING, "Name", true},
    {TAG_INT, "Size", false},
    {TAG_STRING, "Type", false},
    {TAG_STRING, "Format", false},
    {TAG_STRING, "Collection Type", true},
    {TAG_STRING, "Part path", false},
    {TAG_HASH, "Part Hash", false},
    {TAG_INT, "part trans", false},
    {TAG_INT, "gap start", false},
    {TAG_INT, "gap end", false},
    {TAG_STRING, "Description", true},
    {TAG_INT, "ping", false},
    {TAG_INT, "history", false},
    {TAG_INT, "pref", false},
    {TAG_INT, "Port", false},
    {TAG_INT, "IP", false},
    {TAG_INT, "Version", false},
    {TAG_STRING, "tempFileName", false},
    {TAG_INT, "Priority", false},
    {TAG_INT, "state", false},
    {TAG_INT, "Availability", false},
    {TAG_INT, "QTime", false},
    {TAG_INT, "parts", false},
};

// Display names as currently set. A replaced name is kept alive (names_kept) so that a
// pointer handed out earlier stays valid; replacements are rare (string table loads).
std::atomic<const char*> g_display_names[SPECIAL_TAG_COUNT] = {};
// Guards only the kept-name store; readers reach names through the atomics without taking it.
u9_mutex g_names_mutex;
// A deque never moves its existing elements on emplace_back, so the c_str pointers already
// published stay valid for the life of the process.
std::deque<std::string> g_names_kept GUARDED_BY(g_names_mutex);

// Excludes entry 0 and the negative ids that fromBytes derives from one-byte names with the high
// bit set.
bool inTable(int id) { return id >= 1 && id < SPECIAL_TAG_COUNT; }

// One-byte wire names for every id a byte can carry.
struct WireNames {
  // Row i holds byte i followed by a NUL, so wireName can return a one-character C string that
  // lives for the whole process.
  char names[256][2];
  WireNames() {
    for (int i = 0; i < 256; ++i) {
      names[i][0] = char(i);
      names[i][1] = 0;
    }
  }
};
const WireNames g_wire_names;

// Writers that report a short write as the library error, so that a tag never claims
// to be written when the stream took less.
void put8(u9_stream& s, uint8_t v) {
  if (write_8(s, v) != 1) U9_ERROR("write error");
}
void put32(u9_stream& s, uint32_t v) {
  if (write_32(s, v) != 4) U9_ERROR("write error");
}
// With n == 0 nothing is written, so an empty blob's null pointer is never passed to the stream.
void putBytes(u9_stream& s, const void* bytes, uint32_t n) {
  if (n != 0 && s.write(bytes, n) != n) U9_ERROR("write error");
}
void putString(u9_stream& s, const u9_string& text) {
  // The 16-bit length cannot say more; a longer string would corrupt the stream.
  if (text.length() > 65534) U9_ERROR("write string error");
  write_string(s, text);
}

// A buffer of `count` bytes read from the stream. Never allocates more than the stream can
// still deliver: a stream that knows its size is checked first, any other is read in
// pieces that grow with the bytes actually received. A short read raises "readAll error".
std::unique_ptr<uint8_t[]> readCounted(u9_stream& s, uint32_t count) {
  const uint32_t size = s.size();
  const uint32_t position = s.position();
  if (size != 0 || position != 0) {
    // position is compared to size first, so size - position cannot wrap. Example: size 100,
    // position 90, count 20 raises because 20 > 10.
    if (position > size || count > size - position) U9_ERROR_AT("u9min/file/file", "readAll error");
    auto block = std::make_unique<uint8_t[]>(count);
    readAll(s, block.get(), count);
    return block;
  }
  // On a stream of unknown size a false count costs at most one 64 KiB piece, because readAll
  // raises on the first piece that comes up short.
  constexpr uint32_t kPiece = 64 * 1024;
  std::vector<uint8_t> bytes;
  while (bytes.size() < count) {
    const uint32_t piece = std::min<uint32_t>(kPiece, count - uint32_t(bytes.size()));
    const size_t at = bytes.size();
    bytes.resize(at + piece);
    readAll(s, bytes.data() + at, piece);
  }
  // The bytes are copied into an array of exactly count bytes to give the same return type as the
  // sized path.
  auto block = std::make_unique<uint8_t[]>(count);
  if (count != 0) std::memcpy(block.get(), bytes.data(), count);
  return block;
}

}  // namespace

// ---- table ----

const char* MetaTag::wireName(int id) { return (id >= 1 && id <= 255) ? g_wire_names.names[id] : ""; }

// Both out-of-range ids and entry 0 give type 0, which makeTag rejects, so makeSpecialTag returns
// null for such ids.
int MetaTag::specialType(int id) { return (id >= 0 && id < SPECIAL_TAG_COUNT) ? kSpecialTable[id].type : 0; }

const char* MetaTag::specialDisplayName(int id) {
  if (!inTable(id)) return nullptr;
  // The acquire load pairs with the release store in setSpecialDisplayName, so the name's bytes
  // are visible before its pointer is.
  const char* set = g_display_names[id].load(std::memory_order_acquire);
  return set ? set : kSpecialTable[id].default_name;
}

void MetaTag::setSpecialDisplayName(int id, const char* name) {
  if (!inTable(id)) return;
  u9_lock_guard guard(g_names_mutex);
  // A null name is kept as an empty string. Every call adds a string that is never freed.
  g_names_kept.emplace_back(name ? name : "");
  g_display_names[id].store(g_names_kept.back().c_str(), std::memory_order_release);
}

bool MetaTag::specialEditable(int id) { return inTable(id) && kSpecialTable[id].editable; }

// ---- factories ----

std::unique_ptr<MetaTag> MetaTag::makeTag(int type, const char* name, const void* value) {
  std::unique_ptr<MetaTag> tag;
  switch (type) {
    case TAG_HASH: tag = std::make_unique<MetaTagHash>(); break;
    case TAG_STRING: tag = std::make_unique<MetaTagString>(); break;
    case TAG_INT: tag = std::make_unique<MetaTagInt>(); break;
    case TAG_FLOAT: tag = std::make_unique<MetaTagFloat>(); break;
    case TAG_BOOL: tag = std::make_unique<MetaTagBool>(); break;
    case TAG_BOOL_ARRAY: tag = std::make_unique<MetaTagBoolArray>(); break;
    case TAG_BLOB: tag = std::make_unique<MetaTagBlob>(); break;
    default:
      // The type byte of a stream tag reaches this point unchecked; a null return is how
      // tagFromBytes refuses an unknown type.
      log_printf("ERROR: unknown type MetaTag::makeTag() %d\n", type);
      return nullptr;
  }
  // tagFromBytes passes no name and no value here; fromBytes then supplies both from the stream.
  tag->name_ = name;
  // With a null value the subclass keeps its constructed default.
  if (value) tag->setValue(value);
  return tag;
}

std::unique_ptr<MetaTag> MetaTag::makeSpecialTag(int id, const void* value) {
  std::unique_ptr<MetaTag> tag = makeTag(specialType(id), wireName(id), value);
  // Only tags built here get the id directly; a tag read from a stream gets its id in fromBytes
  // from its one-byte name.
  if (tag) tag->special_id_ = id;
  return tag;
}

std::unique_ptr<MetaTag> MetaTag::tagFromBytes(u9_stream& stream) {
  // A short read raises u9_err out of this function; Meta::readTags catches it.
  const uint8_t type = read_8(stream);
  std::unique_ptr<MetaTag> tag = makeTag(type, nullptr, nullptr);
  // fromBytes always returns true, so every read failure inside it arrives here as a raised
  // u9_err, not as false.
  if (!tag || !tag->fromBytes(stream)) {
    log_printf("error in tag from bytes\n");
    return nullptr;
  }
  return tag;
}

// ---- common part ----

void MetaTag::copyHeaderFrom(const MetaTag& other) {
  // The type is not copied: each clone has already built a tag of its own type.
  special_id_ = other.special_id_;
  name_ = other.name_;
}

// An id in the table gives its display name, possibly replaced at run time. Any other tag shows
// its raw name bytes, including one-byte names outside 1..23.
const char* MetaTag::displayName() const {
  if (inTable(special_id_)) return specialDisplayName(special_id_);
  return name_.c_str();
}

// Well-known tags are never removable and are editable only as the table allows; every other tag
// is both editable and removable.
bool MetaTag::isEditable() const { return inTable(special_id_) ? kSpecialTable[special_id_].editable : true; }

bool MetaTag::isRemovable() const { return !inTable(special_id_); }

bool MetaTag::toBytes(u9_stream& stream) const {
  try {
    put8(stream, type_);
    // A null name goes out as the text "n", which fromBytes reads back as a null name.
    if (name_.is_null()) {
      putString(stream, u9_string("n"));
    } else {
      putString(stream, name_);
    }
    // If writeValue raises, the catch below returns false, but the type and name already written
    // stay in the stream.
    writeValue(stream);
    return true;
  } catch (const u9_err&) {
    log_printf("**U9 error in MetaTag::toBytes()\n");
    return false;
  }
}

bool MetaTag::fromBytes(u9_stream& stream) {
  special_id_ = 0;
  u9_string name;
  read_string(stream, name);
  if (name.view() == "n") {
    name_.clear();
  } else {
    // A name of one byte is a well-known tag's id (any signed byte); an empty name gives 0.
    if (name.length() < 2) special_id_ = int8_t(name.c_str()[0]);
    name_ = std::move(name);
  }
  // Subclass readers raise u9_err on short input, since this path has no failure return.
  readValue(stream);
  return true;
}

uint32_t MetaTag::byteSize() const {
  // byteSize mirrors toBytes: 1 type byte, a 2-byte length, then the name bytes (1 for the "n" of
  // a null name), then the value. Example: a 5-byte name gives 8 + valueSize().
  const uint32_t name_bytes = name_.is_null() ? 1 : uint32_t(name_.length());
  return 1 + 2 + name_bytes + valueSize();
}

// ---- hash ----

std::unique_ptr<MetaTag> MetaTagHash::clone() const {
  auto tag = std::make_unique<MetaTagHash>();
  tag->copyHeaderFrom(*this);
  tag->value_ = value_;
  return tag;
}

// A null value gives the all-zero hash.
void MetaTagHash::setValue(const void* value) { value_ = value ? *static_cast<const MD4Hash*>(value) : MD4Hash(); }

void MetaTagHash::toText(char* buffer, uint32_t length) const {
  if (length == 0) return;
  // All 32 digits need a length of at least 33; a shorter buffer gets a truncated, terminated
  // prefix.
  std::snprintf(buffer, length, "%s", value_.toHex().c_str());
}

void MetaTagHash::writeValue(u9_stream& stream) const { putBytes(stream, value_.bytes, 16); }

void MetaTagHash::readValue(u9_stream& stream) { readAll(stream, value_.bytes, 16); }

// ---- string ----

bool MetaTagString::toBytes(u9_stream& stream) const {
  try {
    put8(stream, type());
    putString(stream, name().is_null() ? u9_string("n") : name());
  } catch (const u9_err&) {
    log_printf("**U9 error in MetaTag::toBytes()\n");
    return false;
  }
  try {
    writeValue(stream);
    return true;
  } catch (const u9_err&) {
    log_printf("**U9 error in MetaTagString::toBytes()\n");
    return false;
  }
}

std::unique_ptr<MetaTag> MetaTagString::clone() const {
  auto tag = std::make_unique<MetaTagString>();
  tag->copyHeaderFrom(*this);
  tag->value_ = value_;
  return tag;
}

void MetaTagString::setValue(const void* value) { value_ = static_cast<const char*>(value); }

void MetaTagString::toText(char* buffer, uint32_t length) const {
  // Neither case writes a terminator; Meta::getString terminates the buffer before calling this.
  if (value_.is_null() || length == 0) return;
  // The copy is cut to length - 1 bytes. Example: "abcdef" with length 4 gives "abc".
  const size_t n = std::min<size_t>(value_.length(), length - 1);
  std::memcpy(buffer, value_.c_str(), n);
  buffer[n] = 0;
}

void MetaTagString::writeValue(u9_stream& stream) const { putString(stream, value_); }

void MetaTagString::readValue(u9_stream& stream) { read_string(stream, value_); }

// ---- integer ----

std::unique_ptr<MetaTag> MetaTagInt::clone() const {
  auto tag = std::make_unique<MetaTagInt>();
  tag->copyHeaderFrom(*this);
  tag->value_ = value_;
  return tag;
}

// Four raw bytes are copied, so value must point to at least 4 bytes; setOrAddSpecialInt passes a
// uint32_t.
void MetaTagInt::setValue(const void* value) {
  value_ = 0;
  if (value) std::memcpy(&value_, value, 4);
}

// Integer tags hold unsigned values (sizes reach 4 GiB - 1): shown as such, never negative.
void MetaTagInt::toText(char* buffer, uint32_t length) const {
  if (length != 0) std::snprintf(buffer, length, "%u", unsigned(value_));
}

void MetaTagInt::writeValue(u9_stream& stream) const { put32(stream, value_); }

void MetaTagInt::readValue(u9_stream& stream) { value_ = read_32(stream); }

// ---- float ----

std::unique_ptr<MetaTag> MetaTagFloat::clone() const {
  auto tag = std::make_unique<MetaTagFloat>();
  tag->copyHeaderFrom(*this);
  tag->value_ = value_;
  return tag;
}

void MetaTagFloat::setValue(const void* value) {
  value_ = 0.0f;
  if (value) std::memcpy(&value_, value, 4);
}

void MetaTagFloat::toText(char* buffer, uint32_t length) const {
  if (length != 0) std::snprintf(buffer, length, "%f", double(value_));
}

// The float travels as its raw bit pattern through put32, so its byte order is the same as an
// integer's; readValue undoes this.
void MetaTagFloat::writeValue(u9_stream& stream) const {
  uint32_t bits;
  std::memcpy(&bits, &value_, 4);
  put32(stream, bits);
}

void MetaTagFloat::readValue(u9_stream& stream) {
  const uint32_t bits = read_32(stream);
  std::memcpy(&value_, &bits, 4);
}

// ---- bool ----

std::unique_ptr<MetaTag> MetaTagBool::clone() const {
  auto tag = std::make_unique<MetaTagBool>();
  tag->copyHeaderFrom(*this);
  tag->value_ = value_;
  return tag;
}

// Only the first byte is read, and any nonzero byte is stored as 1.
void MetaTagBool::setValue(const void* value) { value_ = (value && *static_cast<const uint8_t*>(value)) ? 1 : 0; }

void MetaTagBool::toText(char* buffer, uint32_t length) const {
  if (length != 0) std::snprintf(buffer, length, "%s", value_ ? "true" : "false");
}

void MetaTagBool::writeValue(u9_stream& stream) const { put8(stream, value_ ? 1 : 0); }

// Any nonzero byte from the stream is stored as 1, so later writes always give 0 or 1.
void MetaTagBool::readValue(u9_stream& stream) { value_ = read_8(stream) != 0 ? 1 : 0; }

// ---- bit array ----

MetaTagBoolArray::MetaTagBoolArray() : MetaTag(TAG_BOOL_ARRAY), value_(std::make_unique<BoolArray>(0)) {}

MetaTagBoolArray::~MetaTagBoolArray() = default;

std::unique_ptr<MetaTag> MetaTagBoolArray::clone() const {
  auto tag = std::make_unique<MetaTagBoolArray>();
  tag->copyHeaderFrom(*this);
  // The copy goes into the new tag's own array, built empty by its constructor.
  tag->value_->copy_from(value_.get());
  return tag;
}

const void* MetaTagBoolArray::valuePtr() const { return value_.get(); }

void MetaTagBoolArray::setValue(const void* value) {
  if (value) {
    value_->copy_from(static_cast<const BoolArray*>(value));
  } else {
    // A null value clears every bit but keeps the array's size.
    value_->fill(false);
  }
}

uint32_t MetaTagBoolArray::valueSize() const { return value_->byte_size(); }

void MetaTagBoolArray::writeValue(u9_stream& stream) const {
  // The count travels in 16 bits; a larger array cannot be written whole.
  if (value_->size() > 0xFFFF) U9_ERROR("bit array of %d bits cannot be written", value_->size());
  const uint32_t before = stream.position();
  value_->write(stream);
  if (stream.position() != before + value_->byte_size() && stream.position() != 0) U9_ERROR("write error");
}

void MetaTagBoolArray::readValue(u9_stream& stream) { value_->read(stream); }

// ---- blob ----

std::unique_ptr<MetaTag> MetaTagBlob::clone() const {
  auto tag = std::make_unique<MetaTagBlob>();
  tag->copyHeaderFrom(*this);
  // The clone goes through setValue, so it owns a separate block; an empty blob passes a count of
  // 0 and the clone stays empty.
  BlobValue value{count_, block_.get()};
  tag->setValue(&value);
  return tag;
}

void MetaTagBlob::setValue(const void* value) {
  block_.reset();
  count_ = 0;
  const auto* blob = static_cast<const BlobValue*>(value);
  // A null value or a zero count leaves the blob empty, with no block allocated.
  if (!blob || blob->count == 0) return;
  block_ = std::make_unique<uint8_t[]>(blob->count);
  // A count without bytes gives a zeroed block of that size.
  if (blob->bytes) {
    std::memcpy(block_.get(), blob->bytes, blob->count);
  } else {
    std::memset(block_.get(), 0, blob->count);
  }
  count_ = blob->count;
}

void MetaTagBlob::writeValue(u9_stream& stream) const {
  // For an empty blob only the count is written, because putBytes skips zero lengths.
  put32(stream, count_);
  putBytes(stream, block_.get(), count_);
}

void MetaTagBlob::readValue(u9_stream& stream) {
  // The old block is cleared first, so a raise from a later read leaves an empty blob, not the old
  // data with a new count.
  block_.reset();
  count_ = 0;
  const uint32_t count = read_32(stream);
  if (count == 0) return;
  // The count from the stream is capped before anything is allocated for it.
  if (count > kMaxReadBytes) U9_ERROR("blob too long");
  block_ = readCounted(stream, count);
  // count_ is set only after the whole block has been read, so it never describes bytes that did
  // not arrive.
  count_ = count;
}
