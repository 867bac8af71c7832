// The container readers that time media files over arbitrary bytes: never crash, never
// allocate past their bounds, and a time they give fits 32 bits of seconds.
#include "fuzz_support.h"
#include "media/avi_reader.h"
#include "media/flac_reader.h"
#include "media/matroska_reader.h"
#include "media/mp4_reader.h"
#include "media/ogg_reader.h"

namespace {

void check(const std::optional<std::chrono::milliseconds>& time) {
  if (time) FUZZ_CHECK(time->count() >= 0 && time->count() / 1000 <= int64_t(UINT32_MAX));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  u9_memory_stream input;
  inputStream(data, size, input);
  check(readFlacPlayingTime(input));
  check(readOggPlayingTime(input));
  check(readMp4PlayingTime(input));
  check(readMatroskaPlayingTime(input));
  AviInfo info;
  if (readAvi(input, info)) check(info.playing_time);
  return 0;
}
