// The importers of the media tag import, in the order importFile runs them, and the tag
// helpers they share. Each importer is stateless: one instance serves every import, on
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "media/importer.h"

class Meta;

// ".mp3" (when an MPEG audio frame is found), ".ogg", ".mod": Type "Audio". An MP3 also
// gets "Artist", "Album" and "Title" from a non-empty ID3v1 field, "length" and "bitrate".
class AudioImporter : public Importer {
 public:
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;
};

// ".avi", ".divx" whose RIFF header list reads: Type "Video", Format "avi"/"divx", and from
// the first video stream "codec" (its handler) and "length" (hours and minutes).
class AviImporter : public Importer {
 public:
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;
};

// Recognises files by extension alone, without reading them, from a table of extension
// and format word, all of one Type.
class ExtensionImporter : public Importer {
 public:
  struct Entry {
    const char* extension;
    const char* format;
  };
  // REQUIRES: `entries` and the texts outlive the importer (static tables).
  ExtensionImporter(const char* type, const Entry* entries, size_t count, bool empty_artist)
      : type_(type), entries_(entries), count_(count), empty_artist_(empty_artist) {}
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;

  static ExtensionImporter& images();    // Type "Image", with an empty "Artist"
  static ExtensionImporter& videos();    // Type "Video"
  static ExtensionImporter& archives();  // Type "Pro"

 private:
  const char* type_;
  const Entry* entries_;
  size_t count_;
  bool empty_artist_;
};

// A collection file (it begins with the string "collectio2" in the string encoding) stops
// the list; it gets Type "Col", the type under which collections are searched.
class CollectionImporter : public Importer {
 public:
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;
};

// The importers in the order they run: audio, AVI, image, video, archive, collection.
std::array<Importer*, 6> importerList();

// Tag helpers: the well-known "Type" and "Format", and ordinary string and integer tags.
void setTypeAndFormat(Meta& meta, const char* type, const char* format);
void setStringTag(Meta& meta, const char* name, const std::string& value);
void setIntTag(Meta& meta, const char* name, uint32_t value);
