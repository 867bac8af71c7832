// An MP3 reader over arbitrary bytes: never crashes, reads no byte outside the input, and
// every derived value is computed without a fault (sanitizers watch the divisions), whatever
// the ID3v2 sizes and the frame lengths say.
#include "media/mp3_reader.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silenceLog();
  u9_memory_stream input;
  inputStream(data, size, input);
  Mp3Info info;
  if (!readMp3(input, info)) return 0;
  FUZZ_CHECK(info.audio_offset <= size);
  FUZZ_CHECK(info.header_offset >= info.audio_offset);
  FUZZ_CHECK(info.header_offset - info.audio_offset <= kMp3LastHeaderOffset);
  FUZZ_CHECK(uint64_t(info.header_offset) + 4 <= size);
  FUZZ_CHECK(isMp3FrameHeader(info.header));
  FUZZ_CHECK(info.tableBitrate() > 0 && info.samplingRate() > 0);
  FUZZ_CHECK(info.frameBytes() > 0 && info.frameBytes() <= kMp3MaxFrameBytes);
  FUZZ_CHECK(info.audioBytes() <= info.file_size);
  FUZZ_CHECK(info.title.size() <= 30 && info.artist.size() <= 30 && info.album.size() <= 30);
  info.frameCount();
  // The same header over other sizes, tags and Xing counts, as a damaged file could give them.
  const uint32_t audio_offset = info.audio_offset;
  for (uint32_t file_size : {0u, 1u, info.file_size, UINT32_MAX}) {
    for (uint32_t offset : {0u, audio_offset, UINT32_MAX}) {
      for (int64_t frames : {int64_t(-1), int64_t(0), int64_t(1), info.xing_frames, int64_t(UINT32_MAX)}) {
        for (bool cbr_info : {false, true}) {
          info.file_size = file_size;
          info.audio_offset = offset;
          info.xing = true;
          info.cbr_info = cbr_info;
          info.xing_frames = frames;
          FUZZ_CHECK(info.audioBytes() <= file_size);
          info.bitrate();
          info.frameCount();
          const std::string text = playingTimeText(info.playingSeconds());
          FUZZ_CHECK(text.size() >= 5);
        }
      }
    }
  }
  return 0;
}
