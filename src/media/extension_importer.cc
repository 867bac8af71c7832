/*
 * Tables map file-name extensions to a format word and, for some, to a reader of the playing time.
 * Each ExtensionImporter is built once, on first use, by its accessor and walks one table in
 * order, claiming the first entry whose extension the name carries. A claim sets type and format,
 * an empty "Artist" tag when empty_artist_ is set, and length and bitrate tags when the entry's
 * reader returns a time. A reader that finds nothing does not undo the claim, so any name in a
 * table is claimed whatever the file holds.
 */
#include "formats/meta.h"
#include "media/flac_reader.h"
#include "media/internal/importers.h"
#include "media/matroska_reader.h"
#include "media/mp4_reader.h"
#include "media/ogg_reader.h"
#include "u9min/file/stream.h"

namespace {

// Entries without a third field have no reader: only type and format are set.
constexpr ExtensionImporter::Entry kImages[] = {
    {".bmp", "bmp"}, {".gif", "gif"}, {".png", "png"}, {".jpg", "jpeg"},
};
// ".mov" alone in this table reads a playing time, through the MP4 reader.
constexpr ExtensionImporter::Entry kVideos[] = {
    {".rm", "rm"},     {".mov", "mov", readMp4PlayingTime}, {".asf", "asf"}, {".mpg", "mpg"},
    {".mpeg", "mpeg"}, {".m2v", "m2v"},                     {".wmv", "wmv"}, {".vcd", "vcd"},
};
constexpr ExtensionImporter::Entry kArchives[] = {
    {".exe", "exe"}, {".zip", "zip"}, {".rar", "rar"}, {".ace", "ace"}, {".sit", "sit"}, {".iso", "iso"},
};

// The format word is the extension's, except where two extensions name one format.
constexpr ExtensionImporter::Entry kMoreAudio[] = {
    {".flac", "flac", readFlacPlayingTime}, {".opus", "opus", readOggPlayingTime}, {".oga", "ogg", readOggPlayingTime},
    {".spx", "spx", readOggPlayingTime},    {".m4a", "m4a", readMp4PlayingTime},   {".m4b", "m4b", readMp4PlayingTime},
    {".mka", "mka", readMatroskaPlayingTime}, {".aac", "aac"},  {".wav", "wav"},    {".wma", "wma"},
    {".aif", "aiff"},  {".aiff", "aiff"},  {".ape", "ape"},    {".wv", "wv"},      {".mpc", "mpc"},
    {".mid", "midi"},  {".midi", "midi"},  {".xm", "xm"},      {".s3m", "s3m"},    {".it", "it"},
};
// ".qt" gives the word "mov" and ".mts" gives "m2ts", so searches by format find both spellings.
constexpr ExtensionImporter::Entry kMoreVideos[] = {
    {".mp4", "mp4", readMp4PlayingTime},       {".m4v", "m4v", readMp4PlayingTime},
    {".mkv", "mkv", readMatroskaPlayingTime},  {".webm", "webm", readMatroskaPlayingTime},
    {".3gp", "3gp", readMp4PlayingTime},       {".qt", "mov", readMp4PlayingTime},
    {".ogv", "ogv", readOggPlayingTime},       {".flv", "flv"},
    {".m2ts", "m2ts"},  {".mts", "m2ts"},  {".vob", "vob"},  {".rmvb", "rmvb"},
};
// kImages already holds ".jpg"; ".jpeg" here gives the same "jpeg" word.
constexpr ExtensionImporter::Entry kMoreImages[] = {
    {".jpeg", "jpeg"}, {".webp", "webp"}, {".tif", "tiff"}, {".tiff", "tiff"},
    {".svg", "svg"},   {".heic", "heic"}, {".avif", "avif"}, {".ico", "ico"},
};
constexpr ExtensionImporter::Entry kDocuments[] = {
    {".txt", "txt"},   {".pdf", "pdf"},   {".epub", "epub"}, {".odt", "odt"},   {".ods", "ods"},
    {".odp", "odp"},   {".doc", "doc"},   {".docx", "docx"}, {".rtf", "rtf"},   {".md", "md"},
    {".html", "html"}, {".htm", "html"},  {".xls", "xls"},   {".xlsx", "xlsx"}, {".ppt", "ppt"},
    {".pptx", "pptx"}, {".mobi", "mobi"}, {".azw3", "azw3"}, {".djvu", "djvu"}, {".tex", "tex"},
    {".ps", "ps"},
};
constexpr ExtensionImporter::Entry kMoreArchives[] = {
    {".7z", "7z"},   {".tar", "tar"}, {".gz", "gz"},   {".tgz", "tgz"}, {".bz2", "bz2"},
    {".xz", "xz"},   {".zst", "zst"}, {".dmg", "dmg"}, {".deb", "deb"}, {".rpm", "rpm"},
    {".msi", "msi"}, {".apk", "apk"}, {".jar", "jar"}, {".appimage", "appimage"},
};

}  // namespace

// The first matching entry wins and returns true, with or without a time; no match returns false
// so the next importer in importerList gets the file.
bool ExtensionImporter::import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) {
  for (size_t i = 0; i < count_; ++i) {
    if (!hasExtension(name, entries_[i].extension)) continue;
    setTypeAndFormat(meta, type_, entries_[i].format);
    // The tag is set with an empty string value, not left out.
    if (empty_artist_) setStringTag(meta, "Artist", "");
    if (entries_[i].reader != nullptr) {
      // The bitrate tag is derived from the whole file's size over this time.
      if (auto time = entries_[i].reader(file)) setPlayingTimeTags(meta, file.size(), *time);
    }
    return true;
  }
  return false;
}

// A function-local static: built on the first call, then the same object on every call, so
// importerList hands out stable pointers.
ExtensionImporter& ExtensionImporter::images() {
  static ExtensionImporter importer("Image", kImages, std::size(kImages), true);
  return importer;
}

ExtensionImporter& ExtensionImporter::videos() {
  static ExtensionImporter importer("Video", kVideos, std::size(kVideos), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::archives() {
  // Both archive tables use the type word "Pro", and documents use "Doc"; two tables share each of
  // "Image", "Video" and "Pro".
  static ExtensionImporter importer("Pro", kArchives, std::size(kArchives), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::moreAudio() {
  static ExtensionImporter importer("Audio", kMoreAudio, std::size(kMoreAudio), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::moreVideos() {
  static ExtensionImporter importer("Video", kMoreVideos, std::size(kMoreVideos), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::moreImages() {
  static ExtensionImporter importer("Image", kMoreImages, std::size(kMoreImages), true);
  return importer;
}

ExtensionImporter& ExtensionImporter::documents() {
  static ExtensionImporter importer("Doc", kDocuments, std::size(kDocuments), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::moreArchives() {
  static ExtensionImporter importer("Pro", kMoreArchives, std::size(kMoreArchives), false);
  return importer;
}
