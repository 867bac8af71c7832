#include "media/avi_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "media/internal/file_bytes.h"
#include "media/playing_time.h"
#include "u9min/file/stream.h"
#include "u9min/threads/error.h"

namespace {

// Bytes before the header list's data: "RIFF", size, "AVI ", "LIST", n, "hdrl".
constexpr uint32_t kPreambleBytes = 24;
constexpr uint32_t kMainHeaderBytes = 56;
// The stream header fields used lie in its first 36 bytes, the sample size in the first
// 48; a shorter "strh" is ignored, one without the sample size has 0.
constexpr uint32_t kStreamHeaderUsedBytes = 36;
constexpr uint32_t kStreamHeaderWithSampleSizeBytes = 48;
constexpr uint32_t kChunkHeaderBytes = 8;
constexpr uint32_t kIndexEntryBytes = 16;
// Chunks of the RIFF list stepped over to find "movi" and "idx1": after the header list
// real files hold an "INFO" list and some "JUNK" at most.
constexpr int kMaxTopChunks = 256;
// Index entries read at a time.
constexpr uint32_t kIndexBlockEntries = 4096;
// Bytes read at a time by the walk of the "movi" list: a block usually holds the headers
// of several sound chunks; a large video chunk costs one read of a block.
constexpr uint32_t kWalkBlockBytes = 4096;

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

// The stream header in `strh`, the stream being number `number` of the header list.
std::optional<AviStreamHeader> streamHeader(const Chunk& strh, int number) {
  if (strh.size < kStreamHeaderUsedBytes) return std::nullopt;
  AviStreamHeader stream;
  stream.handler.assign(reinterpret_cast<const char*>(strh.data + 4), 4);
  stream.scale = littleEndian32(strh.data + 20);
  stream.rate = littleEndian32(strh.data + 24);
  stream.length = littleEndian32(strh.data + 32);
  if (strh.size >= kStreamHeaderWithSampleSizeBytes) stream.sample_size = littleEndian32(strh.data + 44);
  stream.number = number;
  return stream;
}

// Where the stream chunks and the index lie, from the walk of the RIFF list's chunks.
struct Layout {
  uint64_t movi_begin = 0, movi_end = 0;    // the "movi" list's chunks; empty when none
  uint64_t index_begin = 0, index_end = 0;  // "idx1" entries; empty when none
};

// Steps over the chunks of the RIFF list after the header list, whose end is `from`. A
// chunk that passes the end of the file is cut there: a file written through a pipe keeps
// the placeholder sizes of its RIFF and "movi" lists, and its chunks run to its end.
Layout findLayout(u9_stream& file, uint32_t file_size, uint32_t riff_size, uint64_t from) {
  Layout layout;
  const uint64_t riff_end = std::min<uint64_t>(uint64_t(riff_size) + 8, file_size);
  uint64_t at = from;
  uint8_t head[12];
  for (int i = 0; i < kMaxTopChunks && readAt(file, file_size, at, head, kChunkHeaderBytes); ++i) {
    const uint32_t size = littleEndian32(head + 4);
    const uint64_t data = at + kChunkHeaderBytes;
    const uint64_t end = std::min<uint64_t>(data + size, riff_end);
    if (idIs(head, "LIST") && readAt(file, file_size, data, head + 8, 4) && idIs(head + 8, "movi")) {
      if (layout.movi_end == 0) layout.movi_begin = data + 4, layout.movi_end = std::max(end, data + 4);
    } else if (idIs(head, "idx1")) {
      if (layout.index_end == 0) layout.index_begin = data, layout.index_end = end;
    }
    if (end >= riff_end) break;
    at = end + (size & 1);  // chunks are padded to an even size
  }
  return layout;
}

// Whether a chunk id names a chunk of `stream` that counts: its number in two decimal
// digits, then the kind of data.
bool chunkOfStream(const uint8_t* id, const AviStreamHeader& stream, bool video) {
  if (stream.number < 0 || stream.number > 99) return false;
  if (id[0] != '0' + stream.number / 10 || id[1] != '0' + stream.number % 10) return false;
  // Video frames are "dc" (compressed) or "db"; "pc" changes the palette and is no frame.
  return video ? (id[2] == 'd' && (id[3] == 'c' || id[3] == 'b')) : (id[2] == 'w' && id[3] == 'b');
}

// The chunks of one stream and their bytes, counted in the index or the "movi" list.
struct UnitCount {
  uint64_t chunks = 0;
  uint64_t bytes = 0;
  // Frames (a chunk each), or samples of sample_size bytes.
  uint64_t units(const AviStreamHeader& stream) const {
    return stream.sample_size != 0 ? bytes / stream.sample_size : chunks;
  }
  void add(uint32_t size) {
    ++chunks;
    bytes += size;
  }
};

// Units of `stream` in the "idx1" entries; reads the index in blocks of bounded size.
UnitCount countInIndex(u9_stream& file, uint32_t file_size, const Layout& layout, const AviStreamHeader& stream,
                       bool video) {
  UnitCount count;
  std::vector<uint8_t> block;
  for (uint64_t at = layout.index_begin; layout.index_end - at >= kIndexEntryBytes;) {
    const uint64_t entries = std::min<uint64_t>((layout.index_end - at) / kIndexEntryBytes, kIndexBlockEntries);
    block.resize(size_t(entries * kIndexEntryBytes));
    if (!readAt(file, file_size, at, block.data(), uint32_t(block.size()))) break;
    for (size_t e = 0; e < entries; ++e) {
      const uint8_t* entry = block.data() + e * kIndexEntryBytes;
      if (chunkOfStream(entry, stream, video)) count.add(littleEndian32(entry + 12));
    }
    at += block.size();
  }
  return count;
}

// Chunk headers of a file read from a block of bytes around them, so that a walk over
// small chunks does not read each header on its own.
class HeaderReader {
 public:
  HeaderReader(u9_stream& file, uint32_t file_size) : file_(file), file_size_(file_size) {}

  // The 8 bytes at `offset`, or null when the file does not hold them.
  const uint8_t* at(uint64_t offset) {
    if (offset < block_start_ || offset + kChunkHeaderBytes > block_start_ + block_.size()) {
      if (offset > file_size_) return nullptr;
      const uint32_t want = uint32_t(std::min<uint64_t>(kWalkBlockBytes, file_size_ - offset));
      if (want < kChunkHeaderBytes) return nullptr;
      block_.resize(want);
      if (!readAt(file_, file_size_, offset, block_.data(), want)) return nullptr;
      block_start_ = offset;
    }
    return block_.data() + (offset - block_start_);
  }

 private:
  u9_stream& file_;
  const uint32_t file_size_;
  uint64_t block_start_ = 0;
  std::vector<uint8_t> block_;
};

// Units of `stream` among the chunks of the "movi" list, or none when the walk would pass
// kAviMaxWalkedChunks (the count would fall short).
std::optional<UnitCount> countInMovi(u9_stream& file, uint32_t file_size, const Layout& layout,
                                     const AviStreamHeader& stream, bool video) {
  UnitCount count;
  HeaderReader headers(file, file_size);
  uint64_t at = layout.movi_begin;
  // A chunk's size may step past the list's end: `at` is compared before it is subtracted.
  for (uint32_t walked = 0; at < layout.movi_end && layout.movi_end - at >= kChunkHeaderBytes; ++walked) {
    if (walked == kAviMaxWalkedChunks) return std::nullopt;
    const uint8_t* head = headers.at(at);
    if (head == nullptr) break;
    const uint32_t size = littleEndian32(head + 4);
    if (idIs(head, "LIST")) {
      at += kChunkHeaderBytes + 4;  // a "rec " list groups chunks: they follow its type
      continue;
    }
    if (chunkOfStream(head, stream, video)) count.add(size);
    at += kChunkHeaderBytes + uint64_t(size) + (size & 1);
  }
  return count;
}

// Whether `units` of `stream` fit in a file of `file_size` bytes: every chunk takes at
// least its 8-byte header, every sample its bytes. A pipe leaves ffmpeg's placeholder of
// 2^30 frames in the header, which no file below 4 GiB can hold.
bool plausible(uint64_t units, const AviStreamHeader& stream, uint32_t file_size) {
  const uint64_t min_bytes = stream.sample_size != 0 ? stream.sample_size : kChunkHeaderBytes;
  return units != 0 && units <= file_size / min_bytes;
}

std::optional<std::chrono::milliseconds> resolvePlayingTime(u9_stream& file, uint32_t file_size, uint32_t riff_size,
                                                            uint64_t header_list_end, const AviInfo& info) {
  const bool video = info.video.has_value();
  const AviStreamHeader* stream = video ? &*info.video : info.audio ? &*info.audio : nullptr;
  if (stream == nullptr) return std::nullopt;
  // A unit lasts unit_ticks / ticks_per_second seconds.
  uint64_t unit_ticks = 0, ticks_per_second = 0;
  if (stream->rate != 0 && stream->scale != 0) {
    unit_ticks = stream->scale, ticks_per_second = stream->rate;
  } else if (video && info.microsPerFrame() != 0) {
    unit_ticks = info.microsPerFrame(), ticks_per_second = 1000000;
  } else {
    return std::nullopt;
  }
  uint64_t units = 0;
  if (plausible(stream->length, *stream, file_size)) {
    units = stream->length;
  } else if (video && plausible(info.odml_frames, *stream, file_size)) {
    units = info.odml_frames;
  } else if (video && plausible(info.totalFrames(), *stream, file_size)) {
    units = info.totalFrames();
  } else {
    const Layout layout = findLayout(file, file_size, riff_size, header_list_end);
    UnitCount count;
    if (layout.index_end > layout.index_begin) count = countInIndex(file, file_size, layout, *stream, video);
    if (count.chunks == 0 && layout.movi_end > layout.movi_begin) {
      const auto walked = countInMovi(file, file_size, layout, *stream, video);
      if (!walked) return std::nullopt;
      count = *walked;
    }
    units = count.units(*stream);
    if (units == 0) return std::nullopt;
  }
  // Both factors are below 2^32: the product fits 64 bits.
  return playingTime(units * unit_ticks, ticks_per_second);
}

}  // namespace

uint32_t AviInfo::microsPerFrame() const { return littleEndian32(main_header); }
uint32_t AviInfo::totalFrames() const { return littleEndian32(main_header + 16); }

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
  int streams = 0;
  walkChunks(list.data(), list.data() + list.size(), [&](const Chunk& chunk) {
    if (idIs(chunk.id, "avih")) {
      if (chunk.size != kMainHeaderBytes) {
        bad_main_header = true;
        return false;
      }
      std::memcpy(info.main_header, chunk.data, kMainHeaderBytes);
      info.has_main_header = true;
    } else if (idIs(chunk.id, "LIST") && chunk.size >= 4 && idIs(chunk.data, "strl")) {
      const int number = streams++;
      walkChunks(chunk.data + 4, chunk.data + chunk.size, [&](const Chunk& sub) {
        if (!idIs(sub.id, "strh")) return true;  // "strf", "strn", "indx": not used
        auto header = streamHeader(sub, number);
        if (header && idIs(sub.data, "vids") && !info.video) info.video = std::move(header);
        if (header && idIs(sub.data, "auds") && !info.audio) info.audio = std::move(header);
        return true;
      });
    } else if (idIs(chunk.id, "LIST") && chunk.size >= 4 && idIs(chunk.data, "odml")) {
      walkChunks(chunk.data + 4, chunk.data + chunk.size, [&](const Chunk& sub) {
        if (idIs(sub.id, "dmlh") && sub.size >= 4) info.odml_frames = littleEndian32(sub.data);
        return true;
      });
    }
    return true;
  });
  if (bad_main_header) {
    log_printf("AVI header not correct size!\n");
    return false;
  }
  // The header list is padded to an even size like every chunk.
  const uint64_t header_list_end = uint64_t(kPreambleBytes) + data_size + (list_size & 1);
  info.playing_time = resolvePlayingTime(file, file_size, littleEndian32(preamble + 4), header_list_end, info);
  return true;
}

std::optional<std::string> aviLengthText(const AviStreamHeader& stream) {
  if (stream.scale == 0) return std::nullopt;
  const auto time = playingTime(uint64_t(stream.length) * stream.scale, stream.rate);
  if (!time) return std::nullopt;
  return playingTimeText(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(*time).count()));
}
