// The importers of the media tag import, in the order importFile runs them, and the tag
// helpers they share. Each importer is stateless: one instance serves every import, on
// any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "media/importer.h"

class Meta;

// ".mp3" (when an MPEG audio frame is found), ".ogg", ".mod": Type "Audio". An MP3 also
// gets "Artist", "Album" and "Title" from a non-empty ID3v1 field, "length" and "bitrate";
// an Ogg file "length" and "bitrate" when its pages give its playing time.
class AudioImporter : public Importer {
 public:
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;
};

// ".avi", ".divx" whose RIFF header list reads: Type "Video", Format "avi"/"divx", from the
// first video stream "codec" (its handler), and "length" and "bitrate" from the playing
// time when the headers or the index give one.
class AviImporter : public Importer {
 public:
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;
};

// Reads the playing time a container states; none when it states none or is damaged.
using PlayingTimeReader = std::optional<std::chrono::milliseconds> (*)(u9_stream& file);

// Recognises files by extension, from a table of extension and format word, all of one
// Type. The extension alone decides: an entry with a reader also gets "length" and
// "bitrate" when the reader finds the playing time, and keeps its Type when it does not.
class ExtensionImporter : public Importer {
 public:
  struct Entry {
    const char* extension;
    const char* format;
    PlayingTimeReader reader = nullptr;
  };
  // REQUIRES: `entries` and the texts outlive the importer (static tables).
  ExtensionImporter(const char* type, const Entry* entries, size_t count, bool empty_artist)
      : type_(type), entries_(entries), count_(count), empty_artist_(empty_artist) {}
  bool import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) override;

  static ExtensionImporter& images();    // Type "Image", with an empty "Artist"
  static ExtensionImporter& videos();    // Type "Video"
  static ExtensionImporter& archives();  // Type "Pro"

  // The kinds of files that came into use after the ones above, by the same Types plus
  // "Doc" for documents. They run after the collection importer, so that a collection
  // keeps its Type "Col" whatever name it was published under, as it did before them.
  static ExtensionImporter& moreAudio();     // Type "Audio"
  static ExtensionImporter& moreVideos();    // Type "Video"
  static ExtensionImporter& moreImages();    // Type "Image", with an empty "Artist"
  static ExtensionImporter& documents();     // Type "Doc"
  static ExtensionImporter& moreArchives();  // Type "Pro"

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

// The importers in the order they run: audio, AVI, image, video, archive, collection, then
// the later kinds of audio, video, image, document and archive.
std::array<Importer*, 11> importerList();

// Tag helpers: the well-known "Type" and "Format", and ordinary string and integer tags.
void setTypeAndFormat(Meta& meta, const char* type, const char* format);
void setStringTag(Meta& meta, const char* name, const std::string& value);
void setIntTag(Meta& meta, const char* name, uint32_t value);
// "length" (the playing time as text) and "bitrate" (the file's average in kbit/s, left out
// when it comes to 0).
void setPlayingTimeTags(Meta& meta, uint32_t file_bytes, std::chrono::milliseconds time);
