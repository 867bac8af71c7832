// Made-up file records for the benchmarks that fill a client with many downloads or results.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "formats/meta_tag.h"
#include "records/file_record.h"

// Item `n` named `name`: a hash of its own (never zero; `n` in its first two bytes) and a
// size between 100 KB and about 20 MB, so that some files have one part and most several.
inline FileRecord madeUpRecord(int n, const std::string& name, std::mt19937& random) {
  FileRecord record;
  uint8_t bytes[16];
  for (auto& b : bytes) b = uint8_t(random());
  bytes[0] = uint8_t(n);
  bytes[1] = uint8_t(n >> 8);
  bytes[15] |= 1;
  record.setHash(MD4Hash(bytes));
  record.setOrAddSpecialString(SPECIAL_NAME, name.c_str());
  record.setOrAddSpecialInt(SPECIAL_SIZE, uint32_t(100000 + random() % 20000000));
  return record;
}
