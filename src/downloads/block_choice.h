// The choice of the next block to ask of one source, apart from the download that keeps
// its inputs: the gap counter's entries (received at kGapFinished, requested at
// kGapRequested, free below; stretches with no entry have never been counted and are free),
// the number of known sources having each part, the parts the source has and the longest
// block asked at once ("pSize").
//
// The counter's entries may come in any order: the counter appends the pieces it makes,
// so after a restart or a pause the received ranges stand first and the free stretches
// after them. The choice looks at them by address.
#pragma once

#include <cstdint>
#include <vector>

#include "downloads/gap_counter.h"
#include "downloads/source.h"

class BoolArray;

struct BlockChoiceInput {
  std::vector<GapCount> counter;        // any order; disjoint
  std::vector<uint32_t> part_sources;   // per part: known sources having it
  const BoolArray* source_parts = nullptr;  // null or empty: the source has every part
  uint32_t file_size = 0;
  uint32_t block_size = 1;              // at least 1 byte is asked
};

// The block: within the rarest part (fewest sources, lower part first among equals) that
// the source has and that holds a free byte, the free run from its first free byte up to
// the next requested or received byte or the part's end, cut to block_size. Empty when no
// part of the source has a free byte. Pure: nothing is reserved.
BlockRequest chooseBlock(BlockChoiceInput input);
