#include "media/avi_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

// Bytes before the header list's data: "RIFF", size, "AVI ", "LIST", n, "hdrl".
constexpr uint32_t kPreambleBytes = 24;
constexpr uint32_t kMainHeaderBytes = 56;
// The stream header fields used lie in its first 36 bytes; a shorter "strh" is ignored.
constexpr uint32_t kStreamHeaderUsedBytes = 36;

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool idIs(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// One chunk of a list being walked: [data, data + size) lies inside the list.
struct Chunk {
  const uint8_t* id;
  const uint8_t* data;
  uint32_t size;
};

// Calls visit(chunk) for each chunk of [begin, end), in order; stops at a chunk whose
// header or data does not fit in what remains, or when visit returns false. Returns false
// when visit did.
template <typename Visit>
bool walkChunks(const uint8_t* begin, const uint8_t* end, Visit visit) {
  const uint8_t* at = begin;
  while (end - at >= 8) {
    const uint32_t size = littleEndian32(at + 4);
    if (uint64_t(end - at - 8) < size) break;  // also a size that would wrap a pointer
    if (!visit(Chunk{at, at + 8, size})) return false;
    at += 8 + uint64_t(size);
  }
  return true;
}

void takeVideoHeader(const Chunk& strh, AviInfo& info) {
  if (info.video || strh.size < kStreamHeaderUsedBytes || !idIs(strh.data, "vids")) return;
  AviVideoHeader video;
  video.handler.assign(reinterpret_cast<const char*>(strh.data + 4), 4);
  video.scale = littleEndian32(strh.data + 20);
  video.rate = littleEndian32(strh.data + 24);
  video.length = littleEndian32(strh.data + 32);
  info.video = std::move(video);
}

}  // namespace

bool readAvi(u9_stream& file, AviInfo& info) {
  info = AviInfo{};
  const uint32_t file_size = file.size();
  uint8_t preamble[kPreambleBytes];
  if (file.seek(0) != 0 || read_up_to(file, preamble, kPreambleBytes) != kPreambleBytes) return false;
  if (!idIs(preamble, "RIFF") || !idIs(preamble + 8, "AVI ") || !idIs(preamble + 12, "LIST") ||
      !idIs(preamble + 20, "hdrl")) {
    return false;
  }
  const uint32_t list_size = littleEndian32(preamble + 16);
  // The size comes from the file: it must count the list type and fit in what follows.
  if (list_size < 4) return false;
  const uint32_t data_size = list_size - 4;
  if (file_size < kPreambleBytes || data_size > file_size - kPreambleBytes || data_size > kAviMaxHeaderListBytes) {
    return false;
  }
  std::vector<uint8_t> list(data_size);
  if (read_up_to(file, list.data(), data_size) != data_size) return false;

  bool bad_main_header = false;
  walkChunks(list.data(), list.data() + list.size(), [&](const Chunk& chunk) {
    if (idIs(chunk.id, "avih")) {
      if (chunk.size != kMainHeaderBytes) {
        bad_main_header = true;
        return false;
      }
      std::memcpy(info.main_header, chunk.data, kMainHeaderBytes);
      info.has_main_header = true;
    } else if (idIs(chunk.id, "LIST") && chunk.size >= 4 && idIs(chunk.data, "strl")) {
      walkChunks(chunk.data + 4, chunk.data + chunk.size, [&](const Chunk& sub) {
        if (idIs(sub.id, "strh")) takeVideoHeader(sub, info);
        return true;  // "strf", "strn" and the rest describe the stream further: not used
      });
    }
    return true;
  });
  if (bad_main_header) {
    log_printf("AVI header not correct size!\n");
    return false;
  }
  return true;
}

std::optional<std::string> aviLengthText(const AviVideoHeader& video) {
  if (video.rate == 0 || video.scale == 0) return std::nullopt;
  const double seconds = std::trunc(double(video.length) / (double(video.rate) / double(video.scale)));
  if (!(seconds >= 0 && seconds <= double(UINT32_MAX))) return std::nullopt;
  const uint32_t minutes = uint32_t(seconds) / 60;
  char text[32];
  std::snprintf(text, sizeof text, "%u:%2u", minutes / 60, minutes % 60);
  return std::string(text);
}
