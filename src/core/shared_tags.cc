/*
 * Reads and edits the tags of a shared file found by hash. Every read and check walks the
 * shared-file list under its lock through editIn. An accepted edit then goes through
 * applyEverywhere, which applies it to the record with that hash in each list and publishes a copy
 * of the shared one. Adding and removing both check the shared record in one pass and change it in
 * a second.
 */
#include "core/shared_tags.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/client.h"
#include "formats/meta_tag.h"
#include "records/file_record.h"
#include "share/known_files.h"

namespace {

constexpr size_t kMinNameLength = 3;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxValueLength = 255;

bool sameName(const MetaTag& tag, const std::string& name) {
  // A tag matches by its display name or by its wire name, so the editor may give either.
  return name == tag.displayName() || name == tag.name().c_str();
}

// Runs `edit` on the record with this hash in `list`, under the list's lock; false when the
// list has none.
bool editIn(MetaList& list, const MD4Hash& file, const std::function<void(FileRecord&)>& edit) {
  u9_lock_guard hold(list.lock());
  for (const std::unique_ptr<Meta>& item : list.items()) {
    auto& record = static_cast<FileRecord&>(*item);
    if (record.hash() == file) {
      edit(record);
      return true;
    }
  }
  return false;
}

// The edit on both lists, then the shared record published again.
void applyEverywhere(Client& client, const MD4Hash& file, const std::function<void(FileRecord&)>& edit) {
  std::unique_ptr<FileRecord> published;
  editIn(client.sharedFiles(), file, [&](FileRecord& record) {
    edit(record);
    // The copy is taken under the lock after the edit, so the published record carries the change;
    // publishOne runs only after both locks are released, and only when the shared list held the
    // file.
    published = std::make_unique<FileRecord>(record);
  });
  // The known list is edited even when the shared list no longer held the file.
  editIn(client.knownFiles(), file, edit);
  if (published) client.publishOne(std::move(published));
}

}  // namespace

const char* tagEditText(TagEdit result) {
  switch (result) {
    case TagEdit::kDone: return "";
    case TagEdit::kNoFile: return "That file is no longer shared.";
    case TagEdit::kExists: return "Tag already exists.";
    case TagEdit::kTooShort: return "Name must be at least three characters.";
    case TagEdit::kNotRemovable: return "Can't remove this tag.";
    case TagEdit::kNotANumber: return "A number tag takes a whole number.";
    case TagEdit::kNoSuchTag: return "No such tag.";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

std::optional<std::vector<SharedTag>> sharedFileTags(Client& client, const MD4Hash& file) {
  std::optional<std::vector<SharedTag>> tags;
  editIn(client.sharedFiles(), file, [&](FileRecord& record) {
    tags.emplace();
    char text[256];
    for (const std::unique_ptr<MetaTag>& tag : record.tags()) {
      tag->toText(text, sizeof text);
      // number is set for every tag type except TAG_STRING.
      tags->push_back(SharedTag{tag->displayName(), text, tag->type() != TAG_STRING, tag->isRemovable()});
    }
  });
  return tags;
}

TagEdit addSharedFileTag(Client& client, const MD4Hash& file, const std::string& name, const std::string& value,
                         bool number) {
  // The length check comes before truncation: a 2-character name is refused, while a 100-character
  // one is kept as its first 64 characters.
  if (name.size() < kMinNameLength) return TagEdit::kTooShort;
  uint32_t amount = 0;
  if (number) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value.c_str(), &end, 10);
    // strtoull accepts a leading minus and wraps the value, hence the '-' check. "42" gives 42;
    // "42k" stops at 'k' and is refused; "4294967296" exceeds 32 bits and is refused; an empty
    // value is refused before end is read.
    if (value.empty() || *end != '\0' || errno != 0 || parsed > 0xFFFFFFFFull || value[0] == '-') return TagEdit::kNotANumber;
    amount = uint32_t(parsed);
  }
  const std::string kept_name = name.substr(0, kMaxNameLength);
  const std::string kept_value = value.substr(0, kMaxValueLength);
  TagEdit result = TagEdit::kNoFile;
  editIn(client.sharedFiles(), file, [&](FileRecord& record) {
    result = TagEdit::kDone;
    for (const std::unique_ptr<MetaTag>& tag : record.tags()) {
      // The clash check uses the truncated name, the one that will be stored.
      if (sameName(*tag, kept_name)) result = TagEdit::kExists;
    }
  });
  // kNoFile when the shared list lacks the hash, kExists on a clash.
  if (result != TagEdit::kDone) return result;
  applyEverywhere(client, file, [&](FileRecord& record) {
    if (number) {
      record.appendTag(MetaTag::makeTag(TAG_INT, kept_name.c_str(), &amount));
    } else {
      record.appendTag(MetaTag::makeTag(TAG_STRING, kept_name.c_str(), kept_value.c_str()));
    }
  });
  return TagEdit::kDone;
}

TagEdit removeSharedFileTag(Client& client, const MD4Hash& file, const std::string& name) {
  TagEdit result = TagEdit::kNoFile;
  std::string wire_name;
  editIn(client.sharedFiles(), file, [&](FileRecord& record) {
    result = TagEdit::kNoSuchTag;
    for (const std::unique_ptr<MetaTag>& tag : record.tags()) {
      if (!sameName(*tag, name)) continue;
      result = tag->isRemovable() ? TagEdit::kDone : TagEdit::kNotRemovable;
      // The wire name is kept so that the removal below finds the tag even when the editor gave
      // its display name.
      wire_name = tag->name().c_str();
      break;
    }
  });
  if (result != TagEdit::kDone) return result;
  // The tag is looked up again by name in each list at the time of the edit, not reused from the
  // check above.
  applyEverywhere(client, file, [&](FileRecord& record) { record.removeTag(wire_name.c_str()); });
  return TagEdit::kDone;
}
