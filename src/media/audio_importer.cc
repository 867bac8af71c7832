/*
 * Recognises audio files by name. An .mp3 must also parse as MP3, and then gets its ID3 tags,
 * length and bitrate. An .ogg gets a playing time when one can be read, and a .mod gets only its
 * type. Any other name returns false, leaving the file to later importers.
 */
#include "formats/meta.h"
#include "media/internal/importers.h"
#include "media/mp3_reader.h"
#include "media/ogg_reader.h"
#include "u9min/file/stream.h"

bool AudioImporter::import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) {
  if (hasExtension(name, ".mp3")) {
    Mp3Info info;
    // Without a frame the file is no MP3 whatever its name: the importers after this one
    // get their look at it.
    if (!readMp3(file, info)) return false;
    setTypeAndFormat(meta, "Audio", "mp3");
    if (info.has_id3) {
      if (!info.artist.empty()) setStringTag(meta, "Artist", info.artist);
      if (!info.album.empty()) setStringTag(meta, "Album", info.album);
      if (!info.title.empty()) setStringTag(meta, "Title", info.title);
    }
    // Length and bitrate come from the MP3 frame data, so they are set even without ID3 tags.
    setStringTag(meta, "length", playingTimeText(info.playingSeconds()));
    setIntTag(meta, "bitrate", info.bitrate());
    return true;
  }
  if (hasExtension(name, ".ogg")) {
    setTypeAndFormat(meta, "Audio", "ogg");
    // Unlike an MP3, an .ogg whose time cannot be read is still claimed.
    if (auto time = readOggPlayingTime(file)) setPlayingTimeTags(meta, file.size(), *time);
    return true;
  }
  if (hasExtension(name, ".mod")) {
    setTypeAndFormat(meta, "Audio", "mod");
    return true;
  }
  return false;
}
