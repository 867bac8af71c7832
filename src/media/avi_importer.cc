#include "formats/meta.h"
#include "media/avi_reader.h"
#include "media/internal/importers.h"
#include "u9min/file/stream.h"

bool AviImporter::import(Meta& meta, const std::string& name, const std::string& path, u9_stream& file) {
  const char* format = hasExtension(name, ".avi") ? "avi" : hasExtension(name, ".divx") ? "divx" : nullptr;
  if (format == nullptr) return false;
  AviInfo info;
  if (!readAvi(file, info)) return false;
  setTypeAndFormat(meta, "Video", format);
  // An AVI without a video stream (sound only) is still a video file by its container;
  // it has no handler to tell.
  if (info.video) setStringTag(meta, "codec", info.video->handler);
  // Without a frame rate or a frame count the playing time is unknown: no "length" rather
  // than a made-up one.
  if (info.playing_time) setPlayingTimeTags(meta, file.size(), *info.playing_time);
  return true;
}
