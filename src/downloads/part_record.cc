#include "downloads/part_record.h"

#include "u9min/threads/error.h"

namespace {
// hash (16) + client ID (4) + port (2) before the tag list of the network form.
constexpr uint32_t kNetworkHeadBytes = 22;
}  // namespace

PartRecord::PartRecord(const PartRecord& other) : Meta() { copyFrom(other); }

PartRecord& PartRecord::operator=(const PartRecord& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

void PartRecord::copyFrom(const Meta& other) {
  Meta::copyFrom(other);
  if (auto* record = dynamic_cast<const PartRecord*>(&other)) {
    date_ = record->date_;
    hash_ = record->hash_;
    part_hashes_ = record->part_hashes_;
  }
}

bool PartRecord::toNetwork(u9_stream& s) const {
  try {
    if (s.write(hash_.bytes, 16) != 16) return false;
    write_32(s, 0);
    write_16(s, 0);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toNetwork(s);
}

bool PartRecord::fromNetwork(u9_stream& s) {
  try {
    readAll(s, hash_.bytes, 16);
    read_32(s);
    read_16(s);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromNetwork(s);
}

bool PartRecord::toDisk(u9_stream& s) const {
  try {
    if (part_hashes_.size() > UINT16_MAX) return false;
    if (write_32(s, date_) != 4) return false;
    if (s.write(hash_.bytes, 16) != 16) return false;
    if (write_16(s, uint16_t(part_hashes_.size())) != 2) return false;
    for (const MD4Hash& part : part_hashes_) {
      if (s.write(part.bytes, 16) != 16) return false;
    }
  } catch (const u9_err&) {
    return false;
  }
  return Meta::toDisk(s);
}

bool PartRecord::fromDisk(u9_stream& s) {
  try {
    date_ = read_32(s);
    readAll(s, hash_.bytes, 16);
    const uint16_t count = read_16(s);
    if (!stream_can_follow(s, count, 16)) return false;
    part_hashes_.assign(count, MD4Hash());
    for (MD4Hash& part : part_hashes_) readAll(s, part.bytes, 16);
  } catch (const u9_err&) {
    return false;
  }
  return Meta::fromDisk(s);
}

uint32_t PartRecord::byteSize() const { return Meta::byteSize() + kNetworkHeadBytes; }

bool PartRecord::writeFile(u9_stream& s) const {
  if (write_8(s, kPartRecordMarker) != 1) return false;
  return toDisk(s);
}

bool PartRecord::readFile(u9_stream& s) {
  try {
    if (read_8(s) != kPartRecordMarker) return false;
  } catch (const u9_err&) {
    return false;
  }
  return fromDisk(s);
}

std::string PartRecord::name() const {
  const MetaTag* tag = findSpecial(SPECIAL_NAME);
  if (!tag || tag->type() != TAG_STRING) return "";
  return static_cast<const MetaTagString*>(tag)->value().str();
}

uint32_t PartRecord::size() const { return getInt(MetaTag::wireName(SPECIAL_SIZE)); }

bool PartRecord::hasSize() const {
  const MetaTag* tag = findSpecial(SPECIAL_SIZE);
  return tag && tag->type() == TAG_INT;
}
