#include "media/matroska_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/internal/file_bytes.h"
#include "media/playing_time.h"
#include "u9min/file/stream.h"

namespace {

constexpr uint32_t kEbmlHeaderId = 0x1A45DFA3;
constexpr uint32_t kSegmentId = 0x18538067;
constexpr uint32_t kInfoId = 0x1549A966;
constexpr uint32_t kClusterId = 0x1F43B675;
constexpr uint32_t kTimestampScaleId = 0x2AD7B1;
constexpr uint32_t kDurationId = 0x4489;
constexpr uint64_t kDefaultTimestampScaleNs = 1000000;
constexpr uint64_t kUnknownSize = ~uint64_t(0);
// Elements before the Segment: the EBML header, and Void or CRC elements a writer may add.
constexpr int kMaxElementsBeforeSegment = 16;
constexpr uint32_t kMaxHeaderBytes = 4 + 8;

struct Element {
  uint32_t id = 0;
  uint64_t data = 0;  // offset of its data
  uint64_t size = 0;  // bytes of data, or kUnknownSize
};

// A variable-length integer at p[0..available): its length (0 when the first byte is 0 or
// it runs past `available` or `max_length`) and its value, the marker bit kept or not.
uint32_t readVint(const uint8_t* p, size_t available, uint32_t max_length, bool keep_marker, uint64_t& value) {
  if (available == 0 || p[0] == 0) return 0;
  const uint32_t length = uint32_t(std::countl_zero(p[0])) + 1;
  if (length > max_length || length > available) return 0;
  value = keep_marker ? p[0] : p[0] & (0xFF >> length);
  bool all_ones = value == uint64_t(0xFF >> length);
  for (uint32_t i = 1; i < length; ++i) {
    value = value << 8 | p[i];
    all_ones = all_ones && p[i] == 0xFF;
  }
  if (!keep_marker && all_ones) value = kUnknownSize;
  return length;
}

// The element whose header starts `p` (`available` bytes of it), at file offset `at`;
// false when the bytes are no element header.
bool parseHeader(const uint8_t* p, size_t available, uint64_t at, Element& element) {
  uint64_t id = 0;
  const uint32_t id_length = readVint(p, available, 4, true, id);
  if (id_length == 0) return false;
  uint64_t size = 0;
  const uint32_t size_length = readVint(p + id_length, available - id_length, 8, false, size);
  if (size_length == 0) return false;
  element = Element{uint32_t(id), at + id_length + size_length, size};
  return true;
}

// The element whose header is at `at` in the file, below `end`.
bool readHeader(u9_stream& file, uint32_t file_size, uint64_t at, uint64_t end, Element& element) {
  uint8_t head[kMaxHeaderBytes];
  const uint32_t bytes = uint32_t(std::min<uint64_t>(kMaxHeaderBytes, end > at ? end - at : 0));
  if (bytes < 2 || !readAt(file, file_size, at, head, bytes)) return false;
  if (!parseHeader(head, bytes, at, element)) return false;
  return element.data <= end && (element.size == kUnknownSize || element.size <= end - element.data);
}

uint64_t unsignedValue(const uint8_t* p, uint64_t bytes) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}

double floatValue(const uint8_t* p, uint64_t bytes) {
  if (bytes == 4) return double(std::bit_cast<float>(bigEndian32(p)));
  if (bytes == 8) return std::bit_cast<double>(bigEndian64(p));
  return 0;
}

// The time that the children of Info state, in memory.
std::optional<std::chrono::milliseconds> infoTime(const std::vector<uint8_t>& info) {
  uint64_t scale_ns = kDefaultTimestampScaleNs;
  double duration = 0;
  size_t at = 0;
  for (int i = 0; i < kMatroskaMaxElementsPerLevel && at < info.size(); ++i) {
    Element child;
    if (!parseHeader(info.data() + at, info.size() - at, at, child)) break;
    if (child.size == kUnknownSize || child.size > info.size() - child.data) break;
    const uint8_t* data = info.data() + child.data;
    if (child.id == kTimestampScaleId && child.size >= 1 && child.size <= 8) scale_ns = unsignedValue(data, child.size);
    if (child.id == kDurationId) duration = floatValue(data, child.size);
    at = child.data + child.size;
  }
  if (!(duration > 0) || !std::isfinite(duration) || scale_ns == 0) return std::nullopt;
  // Nanoseconds in a double: exact to the microsecond for any time that fits 32 bits of
  // seconds, and a damaged value that does not fit is caught before the conversion.
  const double ns = duration * double(scale_ns);
  if (!(ns < double(UINT32_MAX) * 1e9)) return std::nullopt;
  return playingTime(uint64_t(ns), 1000000000);
}

}  // namespace

std::optional<std::chrono::milliseconds> readMatroskaPlayingTime(u9_stream& file) {
  const uint32_t size = file.size();
  Element element;
  if (!readHeader(file, size, 0, size, element) || element.id != kEbmlHeaderId || element.size == kUnknownSize) {
    return std::nullopt;
  }
  uint64_t at = element.data + element.size;
  bool in_segment = false;
  for (int i = 0; i < kMaxElementsBeforeSegment && !in_segment; ++i) {
    if (!readHeader(file, size, at, size, element)) return std::nullopt;
    if (element.id == kSegmentId) {
      in_segment = true;
    } else if (element.size == kUnknownSize) {
      return std::nullopt;
    } else {
      at = element.data + element.size;
    }
  }
  if (!in_segment) return std::nullopt;
  // A Segment of unknown size (a live stream) runs to the end of the file.
  const uint64_t segment_end = element.size == kUnknownSize ? size : element.data + element.size;
  at = element.data;
  for (int i = 0; i < kMatroskaMaxElementsPerLevel; ++i) {
    if (!readHeader(file, size, at, segment_end, element)) return std::nullopt;
    if (element.id == kClusterId || element.size == kUnknownSize) return std::nullopt;
    if (element.id == kInfoId) {
      if (element.size > kMatroskaMaxInfoBytes) return std::nullopt;
      std::vector<uint8_t> info(size_t(element.size));
      if (!readAt(file, size, element.data, info.data(), uint32_t(info.size()))) return std::nullopt;
      return infoTime(info);
    }
    at = element.data + element.size;
  }
  return std::nullopt;
}
