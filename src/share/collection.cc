#include "share/collection.h"

#include <atomic>
#include <cerrno>

#include <unistd.h>

#include "formats/meta_tag.h"
#include "settings/paths.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/file/stream.h"
#include "u9min/string/u9_string.h"
#include "u9min/threads/error.h"

bool Collection::load(const std::string& path) {
  clearTags();
  {
    u9_lock_guard hold(entries_.lock());
    entries_.clear();
  }
  // Streamed a block at a time: the peak is the entries kept plus one block and the entry
  // being read, never a copy of the whole file (entries past kMaxEntries are read and
  // dropped one by one).
  std::unique_ptr<u9_buffered_reader> content = open_buffered_regular_file(path.c_str());
  if (!content) return false;
  entries_.setReadCeiling(kMaxEntries);
  try {
    u9_string header;
    read_string(*content, header);
  } catch (const u9_err&) {
    return false;
  }
  if (!entries_.fromDisk(*content)) return false;
  return fromDisk(*content);
}

bool Collection::save(const std::string& path) const {
  return saveFileAtomically(path, [this](u9_stream& out) {
    try {
      write_string(out, kHeader);
      return entries_.toDisk(out) && toDisk(out);
    } catch (const u9_err&) {
      log_printf("**U9 error in Collection::save\n");
      return false;
    }
  });
}

std::string Collection::publish(const std::string& directory) {
  const std::string own = name();
  if (own.empty()) return "";
  setOrAddSpecialString(SPECIAL_TYPE, kType);
  // Saved whole under a hidden name first, then linked to the first free name ("name",
  // then "k_name" for k = 2..99, as finished downloads are named): a file already there,
  // perhaps another collection of that name, is never replaced.
  static std::atomic<uint32_t> serial{0};
  const std::string temp =
      directory + "/.tnd4-collection." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
  if (!save(temp)) return "";
  const std::string safe = storedFileName(own);
  std::string published;
  for (unsigned k = 1; k <= 99 && published.empty(); ++k) {
    const std::string path = directory + '/' + (k == 1 ? safe : std::to_string(k) + "_" + safe);
    if (::link(temp.c_str(), path.c_str()) == 0) {
      published = path;
    } else if (errno != EEXIST) {
      break;
    }
  }
  ::unlink(temp.c_str());
  return published;
}

void Collection::downloadAll(const std::function<void(std::unique_ptr<FileRecord>)>& download) const {
  u9_lock_guard hold(entries_.lock());
  for (const auto& item : entries_.items()) {
    auto copy = std::make_unique<FileRecord>();
    copy->copyFrom(*item);
    download(std::move(copy));
  }
}

std::unique_ptr<FileRecord> Collection::entry(size_t index) const {
  u9_lock_guard hold(entries_.lock());
  if (index >= entries_.count()) return nullptr;
  auto copy = std::make_unique<FileRecord>();
  copy->copyFrom(*entries_.at(index));
  return copy;
}

void Collection::addEntry(const FileRecord& file) {
  auto description = std::make_unique<FileRecord>();
  description->setOrAddSpecialString(SPECIAL_NAME, file.name().c_str());
  description->setOrAddSpecialInt(SPECIAL_SIZE, file.size());
  description->setHash(file.hash());
  u9_lock_guard hold(entries_.lock());
  entries_.append(std::move(description));
}

size_t Collection::entryCount() const {
  u9_lock_guard hold(entries_.lock());
  return entries_.count();
}

std::string Collection::name() const {
  const MetaTag* tag = findSpecial(SPECIAL_NAME);
  if (!tag || tag->type() != TAG_STRING) return "";
  return static_cast<const MetaTagString*>(tag)->value().str();
}

void Collection::setName(const std::string& name) { setOrAddSpecialString(SPECIAL_NAME, name.c_str()); }
