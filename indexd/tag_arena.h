// TagArena: the tag lists of the indexed files, packed one after another into 1 MiB
// chunks so that a file's tags cost their own bytes and no allocation of their own. Space
// of a removed file is not reused; the owner copies the live lists into a fresh arena
// when it compacts.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class TagArena {
 public:
  static constexpr uint32_t kChunkBits = 20;
  static constexpr uint32_t kChunkBytes = 1u << kChunkBits;
  static constexpr uint32_t kMaxChunks = 1u << (32 - kChunkBits);
  // The largest list the arena takes (a list never straddles two chunks).
  static constexpr uint32_t kMaxItemBytes = 0xFFFF;
  static constexpr uint32_t kNoRoom = 0xFFFFFFFFu;

  TagArena() = default;
  TagArena(TagArena&&) = default;
  TagArena& operator=(TagArena&&) = default;
  TagArena(const TagArena&) = delete;
  TagArena& operator=(const TagArena&) = delete;

  // Copies `size` bytes in and returns their location, or kNoRoom when the arena is full.
  // REQUIRES: size <= kMaxItemBytes.
  uint32_t store(const uint8_t* bytes, uint32_t size);
  // The bytes stored at `location`.
  const uint8_t* at(uint32_t location) const {
    return chunks_[location >> kChunkBits].get() + (location & (kChunkBytes - 1));
  }

  size_t memoryBytes() const { return chunks_.size() * size_t(kChunkBytes) + chunks_.capacity() * sizeof(void*); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  uint32_t used_ = kChunkBytes;  // bytes used in the last chunk; full before the first
};
