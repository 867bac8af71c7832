#include "media/mp4_reader.h"

#include <algorithm>
#include <cstring>

#include "media/internal/file_bytes.h"
#include "media/playing_time.h"
#include "u9min/file/stream.h"

namespace {

constexpr uint32_t kBoxHeaderBytes = 8;
constexpr uint32_t kLargeSizeBytes = 8;
// Version 1 of "mvhd": version and flags, two u64 times, the time scale, the u64 duration.
constexpr uint32_t kMovieHeaderBytes = 4 + 8 + 8 + 4 + 8;
// Version 0: version and flags, two u32 times, the time scale, the u32 duration.
constexpr uint32_t kMovieHeaderV0Bytes = 4 + 4 + 4 + 4 + 4;
constexpr uint64_t kUnknownDuration = ~uint64_t(0);
constexpr uint32_t kMovieExtendsHeaderBytes = 4 + 8;

struct Box {
  char type[4];
  uint64_t data = 0;  // offset of its data
  uint64_t end = 0;   // offset after it
};

// Calls visit(box) for each box of [begin, end) of the file, in order, at most
// kMp4MaxBoxesPerLevel of them; stops at a box that runs past `end`, or when visit returns
// true. Returns whether visit did.
template <typename Visit>
bool walkBoxes(u9_stream& file, uint32_t size, uint64_t begin, uint64_t end, Visit visit) {
  uint64_t at = begin;
  uint8_t head[kBoxHeaderBytes + kLargeSizeBytes];
  for (int i = 0; i < kMp4MaxBoxesPerLevel && end - at >= kBoxHeaderBytes; ++i) {
    if (!readAt(file, size, at, head, kBoxHeaderBytes)) return false;
    Box box;
    std::memcpy(box.type, head + 4, 4);
    uint64_t box_bytes = bigEndian32(head);
    box.data = at + kBoxHeaderBytes;
    if (box_bytes == 1) {
      if (!readAt(file, size, box.data, head + kBoxHeaderBytes, kLargeSizeBytes)) return false;
      box_bytes = bigEndian64(head + kBoxHeaderBytes);
      box.data += kLargeSizeBytes;
    } else if (box_bytes == 0) {
      box_bytes = end - at;
    }
    if (box_bytes < box.data - at || box_bytes > end - at) return false;
    box.end = at + box_bytes;
    if (visit(box)) return true;
    at = box.end;
  }
  return false;
}

bool typeIs(const Box& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

// The duration and time scale of "mvhd", or of "mehd" in "mvex" when mvhd's is 0.
struct MovieTime {
  uint64_t duration = 0;
  uint32_t time_scale = 0;
};

// The first bytes of `box`, at most `count` of them; how many were read (0 on a failed read).
uint32_t readBoxStart(u9_stream& file, uint32_t size, const Box& box, uint8_t* data, uint32_t count) {
  const uint32_t bytes = uint32_t(std::min<uint64_t>(box.end - box.data, count));
  return readAt(file, size, box.data, data, bytes) ? bytes : 0;
}

bool readMovieHeader(u9_stream& file, uint32_t size, const Box& box, MovieTime& time) {
  uint8_t data[kMovieHeaderBytes];
  const uint32_t bytes = readBoxStart(file, size, box, data, kMovieHeaderBytes);
  if (bytes >= kMovieHeaderBytes && data[0] == 1) {
    time.time_scale = bigEndian32(data + 20);
    time.duration = bigEndian64(data + 24);
  } else if (bytes >= kMovieHeaderV0Bytes && data[0] == 0) {
    time.time_scale = bigEndian32(data + 12);
    time.duration = bigEndian32(data + 16);
    // All ones in either width: the writer did not know the duration.
    if (time.duration == UINT32_MAX) time.duration = kUnknownDuration;
  } else {
    return false;
  }
  return true;
}

uint64_t readFragmentDuration(u9_stream& file, uint32_t size, const Box& mvex) {
  uint64_t duration = 0;
  walkBoxes(file, size, mvex.data, mvex.end, [&](const Box& box) {
    if (!typeIs(box, "mehd")) return false;
    uint8_t data[kMovieExtendsHeaderBytes];
    const uint32_t bytes = readBoxStart(file, size, box, data, kMovieExtendsHeaderBytes);
    if (bytes >= kMovieExtendsHeaderBytes && data[0] == 1) duration = bigEndian64(data + 4);
    if (bytes >= 8 && data[0] == 0) duration = bigEndian32(data + 4);
    return true;
  });
  return duration;
}

}  // namespace

std::optional<std::chrono::milliseconds> readMp4PlayingTime(u9_stream& file) {
  const uint32_t size = file.size();
  MovieTime time;
  bool have_header = false;
  walkBoxes(file, size, 0, size, [&](const Box& moov) {
    if (!typeIs(moov, "moov")) return false;
    Box mvex{};
    bool have_mvex = false;
    walkBoxes(file, size, moov.data, moov.end, [&](const Box& box) {
      if (typeIs(box, "mvhd") && !have_header) have_header = readMovieHeader(file, size, box, time);
      if (typeIs(box, "mvex") && !have_mvex) mvex = box, have_mvex = true;
      return false;  // mvex may follow the tracks: the whole level is walked
    });
    if (have_header && time.duration == 0 && have_mvex) time.duration = readFragmentDuration(file, size, mvex);
    return true;
  });
  if (!have_header || time.duration == 0 || time.duration == kUnknownDuration) return std::nullopt;
  return playingTime(time.duration, time.time_scale);
}
