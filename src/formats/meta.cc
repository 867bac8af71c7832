#include "formats/meta.h"

#include <cstring>

#include "u9min/threads/error.h"

namespace {

bool sameName(const MetaTag& tag, const char* name) {
  if (name == nullptr) return tag.name().is_null();
  return !tag.name().is_null() && std::strcmp(tag.name().c_str(), name) == 0;
}

// Gives the first tag named `name` the value when the tag has `type`, the kind the value
// points to. A tag of another type (a file or a peer may send any type under any name) is
// replaced in place by made(): its setValue would read the value as another kind of object
// (a string as a blob's count and pointer, an integer as a 16-byte hash). Appends made()
// when no tag has the name.
template <typename Make>
void setTyped(std::vector<std::unique_ptr<MetaTag>>& tags, const char* name, int type, const void* value,
              Make made) {
  for (auto& tag : tags) {
    if (!sameName(*tag, name)) continue;
    if (tag->type() == type) {
      tag->setValue(value);
    } else if (std::unique_ptr<MetaTag> replacement = made()) {
      tag = std::move(replacement);
    }
    return;
  }
  if (std::unique_ptr<MetaTag> added = made()) tags.push_back(std::move(added));
}

}  // namespace

Meta::~Meta() = default;

bool Meta::toNetwork(u9_stream& stream) const { return saveList(stream, tags_, SerialForm::network); }

bool Meta::toDisk(u9_stream& stream) const { return saveList(stream, tags_, SerialForm::disk); }

bool Meta::readTags(u9_stream& stream, const char* failure_line, size_t max_tags, uint32_t max_bytes) {
  try {
    const uint32_t count = read_32(stream);
    // No reservation from the count: each tag is allocated only once its bytes are read.
    // Ceilings count what the list holds after the read (fromNetwork appends).
    bool over = tags_.size() + size_t(count) > max_tags;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count && !over; ++i) {
      std::unique_ptr<MetaTag> tag = MetaTag::tagFromBytes(stream);
      if (!tag) {
        log_printf("%s", failure_line);
        return false;
      }
      bytes += tag->byteSize();
      over = bytes > max_bytes;
      tags_.push_back(std::move(tag));
    }
    if (over) {
      log_printf("tag list past its ceiling\n");
      log_printf("%s", failure_line);
      return false;
    }
    return true;
  } catch (const u9_err&) {
    return false;
  }
}

bool Meta::fromNetwork(u9_stream& stream) {
  return readTags(stream, "ERROR: Meta::fromNetwork()\n", kMaxNetworkTags, kMaxNetworkTagBytes);
}

bool Meta::fromDisk(u9_stream& stream) {
  tags_.clear();
  return readTags(stream, "ERROR: Meta::fromDisk()\n", kMaxDiskTags, kMaxDiskTagBytes);
}

uint32_t Meta::byteSize() const {
  uint32_t size = 4;
  for (const auto& tag : tags_) size += tag->byteSize();
  return size;
}

void Meta::copyFrom(const Meta& other) {
  if (&other == this) return;
  tags_.clear();
  for (const auto& tag : other.tags_) tags_.push_back(tag->clone());
}

MetaTag* Meta::findTag(const char* name) const {
  for (const auto& tag : tags_) {
    if (sameName(*tag, name)) return tag.get();
  }
  return nullptr;
}

bool Meta::addTag(const char* name, int type) {
  if (findTag(name)) return false;
  std::unique_ptr<MetaTag> tag = MetaTag::makeTag(type, name, nullptr);
  if (!tag) return false;
  tags_.push_back(std::move(tag));
  return true;
}

void Meta::appendTag(std::unique_ptr<MetaTag> tag) {
  if (tag) tags_.push_back(std::move(tag));
}

void Meta::removeTag(const char* name) {
  for (auto it = tags_.begin(); it != tags_.end(); ++it) {
    if (sameName(**it, name)) {
      tags_.erase(it);
      return;
    }
  }
}

void Meta::removeTagsIf(const std::function<bool(const MetaTag&)>& drop) {
  std::erase_if(tags_, [&drop](const std::unique_ptr<MetaTag>& tag) { return drop(*tag); });
}

bool Meta::setTag(const char* name, const void* value) {
  MetaTag* tag = findTag(name);
  if (!tag) return false;
  tag->setValue(value);
  return true;
}

void Meta::setOrAddTag(const char* name, const void* value, int type) {
  setTyped(tags_, name, type, value, [&] { return MetaTag::makeTag(type, name, value); });
}

void Meta::setOrAddSpecial(int id, const void* value) {
  setTyped(tags_, MetaTag::wireName(id), MetaTag::specialType(id), value,
           [&] { return MetaTag::makeSpecialTag(id, value); });
}

uint32_t Meta::getInt(const char* name) const {
  const MetaTag* tag = findTag(name);
  return (tag && tag->type() == TAG_INT) ? static_cast<const MetaTagInt*>(tag)->value() : 0;
}

float Meta::getFloat(const char* name) const {
  const MetaTag* tag = findTag(name);
  return (tag && tag->type() == TAG_FLOAT) ? static_cast<const MetaTagFloat*>(tag)->value() : 0.0f;
}

void Meta::getString(const char* name, char* buffer, uint32_t length) const {
  if (length == 0) return;
  buffer[0] = 0;
  if (const MetaTag* tag = findTag(name)) tag->toText(buffer, length);
}

const void* Meta::valueOf(const char* name) const {
  const MetaTag* tag = findTag(name);
  return tag ? tag->valuePtr() : nullptr;
}

void Meta::print() const {
  for (const auto& tag : tags_) {
    char text[255] = {};
    tag->toText(text, sizeof text);
    log_printf("%s: %s\n", tag->displayName(), text);
  }
}
