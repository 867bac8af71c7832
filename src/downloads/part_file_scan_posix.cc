// PartFile::loadAll: the start-up scan of the temporary directory for record files.
#include <algorithm>

#include <dirent.h>
#include <unistd.h>

#include "downloads/part_file.h"
#include "u9min/file/atomic_file.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"

namespace {

// "7.part.met.tmp.Ab12Cd": a record save cut short (the process died before its rename).
bool isLeftOverSave(const std::string& name) {
  const size_t at = name.find(".met.tmp.");
  return at != std::string::npos && isTempPartName(std::string_view(name).substr(0, at)) &&
         name.size() == at + 9 + 6;
}

// The number of a "%u.part.met" name, for a stable load order; others sort after.
uint64_t orderOf(const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 4);
  return isTempPartName(stem) ? std::stoull(stem) : UINT64_MAX;
}

// The most bytes a record that the reader takes can hold: marker, date, hash, part-hash
// count and hashes, then a tag list within Meta's disk ceilings (each tag's bytes counted,
// plus the list's count). Anything longer is no record of ours.
constexpr uint64_t kMaxRecordBytes =
    1 + 4 + 16 + 2 + uint64_t(FileRecord::kMaxPartHashes) * 16 + 4 + Meta::kMaxDiskTagBytes;

// The whole record read at once: the parser reads it a field at a time, and a record of
// tens of thousands of gap tags read a field per system call held the start up.
bool readRecord(u9_file& file, PartRecord& record) {
  const uint64_t size = file.size();
  if (size > kMaxRecordBytes) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && file.read(bytes.data(), uint32_t(size)) != size) return false;
  u9_memory_stream in;
  if (size > 0 && in.write(bytes.data(), uint32_t(size)) != size) return false;
  in.seek(0);
  return record.readFile(in);
}

}  // namespace

std::vector<FoundRecord> PartFile::loadAll(const std::string& temp_dir, DownloadMessages& messages) {
  std::vector<FoundRecord> found;
  DIR* dir = ::opendir(temp_dir.c_str());
  if (!dir) {
    messages.show(std::string(messages.text(STR_CANT_LOAD_PARTIALS)) + ": " + temp_dir);
    return found;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);

  for (const std::string& name : names) {
    const std::string path = temp_dir + "/" + name;
    if (isLeftOverSave(name)) {
      ::unlink(path.c_str());
      continue;
    }
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".met") != 0) continue;
    std::unique_ptr<u9_file> file = open_file(path.c_str(), U9_FILE_READ);
    if (!file) continue;
    auto record = std::make_unique<PartRecord>();
    if (!readRecord(*file, *record)) {
      // Another list file that shares the directory is not ours to judge. A download's own
      // record that cannot be read is kept aside for the user, with its data file, and the
      // user is told; the next save does not bring it back.
      if (isTempPartName(std::string_view(name).substr(0, name.size() - 4))) {
        file.reset();
        const std::string kept = keepDamagedFile(path);
        messages.alert("Error loading: " + path + (kept.empty() ? std::string() : " (kept as " + kept + ")"));
      }
      continue;
    }
    found.push_back({std::move(record), name});
  }
  std::sort(found.begin(), found.end(), [](const FoundRecord& a, const FoundRecord& b) {
    const uint64_t x = orderOf(a.file_name), y = orderOf(b.file_name);
    return x != y ? x < y : a.file_name < b.file_name;
  });
  return found;
}
