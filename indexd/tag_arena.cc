/*
 * Appends each list to the last chunk, opening a fresh chunk when too little room is left, and
 * returns the chunk number shifted above the offset.
 */
#include "tag_arena.h"

#include <cstring>

uint32_t TagArena::store(const uint8_t* bytes, uint32_t size) {
  if (kChunkBytes - used_ < size) {
    if (chunks_.size() == kMaxChunks) return kNoRoom;
    // Not zeroed: only stored bytes are ever read.
    chunks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kChunkBytes]));
    used_ = 0;
  }
  // Chunk 2 at offset 100 gives 0x200064.
  const uint32_t location = uint32_t(chunks_.size() - 1) << kChunkBits | used_;
  if (size) std::memcpy(chunks_.back().get() + used_, bytes, size);
  used_ += size;
  return location;
}
