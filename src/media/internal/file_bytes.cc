#include "media/internal/file_bytes.h"

#include <algorithm>

#include "u9min/file/stream.h"

namespace {

constexpr uint32_t kId3v2HeaderBytes = 10;
// ID3v2 tags in a row at the start of a file that are stepped over; a file with more is
// read from where the last one stepped over ends.
constexpr int kMaxId3v2Tags = 16;

// Bytes of the ID3v2 tag whose first 10 bytes are `head` (header and body, and the footer
// when its flag is set), or 0 when they are no ID3v2 header: "ID3", a version and a
// revision other than 0xFF, flags, and a size of four bytes of 7 bits each.
uint64_t id3v2TagBytes(const uint8_t* head) {
  if (!std::equal(head, head + 3, "ID3") || head[3] == 0xFF || head[4] == 0xFF) return 0;
  uint64_t body = 0;
  for (int i = 6; i < 10; ++i) {
    if (head[i] & 0x80) return 0;
    body = body << 7 | head[i];
  }
  const bool footer = (head[5] & 0x10) != 0;
  return kId3v2HeaderBytes + body + (footer ? kId3v2HeaderBytes : 0);
}

}  // namespace

bool readAt(u9_stream& file, uint32_t size, uint64_t offset, uint8_t* buffer, uint32_t count) {
  if (offset > size || size - offset < count) return false;
  if (file.seek(uint32_t(offset)) != offset) return false;
  return read_up_to(file, buffer, count) == count;
}

int64_t skipId3v2Tags(u9_stream& file, uint32_t size) {
  uint64_t at = 0;
  uint8_t head[kId3v2HeaderBytes];
  for (int i = 0; i < kMaxId3v2Tags && readAt(file, size, at, head, sizeof head); ++i) {
    const uint64_t bytes = id3v2TagBytes(head);
    if (bytes == 0) break;
    at += bytes;
    if (at > size) return -1;
  }
  return int64_t(at);
}
