/*
 * importFile opens a file, sets its name and size, then rewinds before each importer and stops at
 * the first that claims it. A u9_err thrown by an importer is logged, and the record keeps the
 * tags set so far. The helpers here set type, format, string, integer and playing-time tags for
 * the importers. tagsMayBeOutdated picks records worth importing again, and importCollectionFile
 * fills a record with the file's size, path, MD4 hash and part hashes.
 */
#include "media/importer.h"

#include "formats/md4_hash.h"
#include "formats/meta.h"
#include "media/internal/importers.h"
#include "media/playing_time.h"
#include "records/file_record.h"
#include "u9min/file/file.h"
#include "u9min/string/text.h"
#include "u9min/threads/error.h"

bool hasExtension(std::string_view name, std::string_view extension) {
  // The strict comparison means a name that is only the extension, such as ".mp3", matches
  // nothing.
  return name.size() > extension.size() && ends_with_nocase(name, extension);
}

// The order is the order of trial: a file whose name matches an earlier extension table, such as
// .zip, is claimed before CollectionImporter looks at its first bytes.
std::array<Importer*, 11> importerList() {
  static AudioImporter audio;
  static AviImporter avi;
  static CollectionImporter collection;
  return {&audio,
          &avi,
          &ExtensionImporter::images(),
          &ExtensionImporter::videos(),
          &ExtensionImporter::archives(),
          &collection,
          &ExtensionImporter::moreAudio(),
          &ExtensionImporter::moreVideos(),
          &ExtensionImporter::moreImages(),
          &ExtensionImporter::documents(),
          &ExtensionImporter::moreArchives()};
}

void setTypeAndFormat(Meta& meta, const char* type, const char* format) {
  meta.setOrAddSpecialString(SPECIAL_TYPE, type);
  meta.setOrAddSpecialString(SPECIAL_FORMAT, format);
}

void setStringTag(Meta& meta, const char* name, const std::string& value) {
  meta.setOrAddTag(name, value.c_str(), TAG_STRING);
}

void setIntTag(Meta& meta, const char* name, uint32_t value) { meta.setOrAddTag(name, &value, TAG_INT); }

void setPlayingTimeTags(Meta& meta, uint32_t file_bytes, std::chrono::milliseconds time) {
  setStringTag(meta, "length",
               playingTimeText(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(time).count())));
  // No bitrate tag is set when averageKbps gives 0.
  if (const uint32_t kbps = averageKbps(file_bytes, time); kbps != 0) setIntTag(meta, "bitrate", kbps);
}

// Tags are set rather than appended throughout, so that importing a record again (the file
// changed) updates its tags instead of doubling them; on a new record the two are the same.
bool importFile(Meta& meta, const std::string& path, const std::string& name) {
  // open_regular_file refuses files of 4 GiB or more: "Size" is a 32-bit tag.
  std::unique_ptr<u9_file> file = open_regular_file(path.c_str());
  if (!file) return false;
  meta.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  // Name and size are set before any importer runs, so an unrecognised file still carries both.
  meta.setOrAddSpecialInt(SPECIAL_SIZE, file->size());
  try {
    for (Importer* importer : importerList()) {
      // A failed rewind stops the search, but the call still returns true.
      if (file->seek(0) != 0) break;
      if (importer->import(meta, name, path, *file)) break;
    }
  } catch (const u9_err&) {
    log_printf("Exception in import\n");
  }
  // True whenever the file opened, whether an importer claimed it, none did, or one threw.
  return true;
}

bool importFile(FileRecord& record, const std::string& path, const std::string& name) {
  if (!importFile(static_cast<Meta&>(record), path, name)) return false;
  record.setPath(path);
  return true;
}

bool tagsMayBeOutdated(const Meta& meta) {
  char type[16];
  meta.getString(MetaTag::wireName(SPECIAL_TYPE), type, sizeof type);
  const std::string_view kind(type);
  // True when no type was recorded, or when an Audio or Video record lacks a "length" tag: the
  // cases a new import may fill in.
  return kind.empty() || ((kind == "Audio" || kind == "Video") && !meta.findTag("length"));
}

bool importCollectionFile(FileRecord& record, const std::string& path) {
  uint32_t size = 0;
  {
    std::unique_ptr<u9_file> file = open_regular_file(path.c_str());
    if (!file) return false;
    size = file->size();
  }
  MD4Hash id;
  PartHashList parts;
  // The record is changed only after hashing succeeds, so a failure leaves it as it was.
  if (!id.hashFile(path.c_str(), kPartBlocks, parts)) return false;
  record.setOrAddSpecialInt(SPECIAL_SIZE, size);
  record.setPath(path);
  record.setHash(id);
  // Part hashes are replaced, not appended, so importing again does not double them.
  record.partHashes().clear();
  for (const auto& part : parts) record.partHashes().push_back(*part);
  return true;
}
