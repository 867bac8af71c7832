#include "formats/meta.h"
#include "media/internal/importers.h"

namespace {

constexpr ExtensionImporter::Entry kImages[] = {
    {".bmp", "bmp"}, {".gif", "gif"}, {".png", "png"}, {".jpg", "jpeg"},
};
constexpr ExtensionImporter::Entry kVideos[] = {
    {".rm", "rm"},   {".mov", "mov"}, {".asf", "asf"}, {".mpg", "mpg"},
    {".mpeg", "mpeg"}, {".m2v", "m2v"}, {".wmv", "wmv"}, {".vcd", "vcd"},
};
constexpr ExtensionImporter::Entry kArchives[] = {
    {".exe", "exe"}, {".zip", "zip"}, {".rar", "rar"}, {".ace", "ace"}, {".sit", "sit"}, {".iso", "iso"},
};

}  // namespace

bool ExtensionImporter::import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) {
  for (size_t i = 0; i < count_; ++i) {
    if (!hasExtension(name, entries_[i].extension)) continue;
    setTypeAndFormat(meta, type_, entries_[i].format);
    if (empty_artist_) setStringTag(meta, "Artist", "");
    return true;
  }
  return false;
}

ExtensionImporter& ExtensionImporter::images() {
  static ExtensionImporter importer("Image", kImages, std::size(kImages), true);
  return importer;
}

ExtensionImporter& ExtensionImporter::videos() {
  static ExtensionImporter importer("Video", kVideos, std::size(kVideos), false);
  return importer;
}

ExtensionImporter& ExtensionImporter::archives() {
  static ExtensionImporter importer("Pro", kArchives, std::size(kArchives), false);
  return importer;
}
