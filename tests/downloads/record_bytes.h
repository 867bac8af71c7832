// A partial-download record file as literal bytes: "film.avi", 9,729,000 bytes (two parts:
// 9,728,000 bytes of 'A', then 1000 bytes of 'B'), temporary name "7.part", 100 bytes
// transferred, running, high priority, gaps (100, 200) and (9,728,500, 9,729,000).
// Hashes are the MD4 digests given by an independent implementation.
#pragma once

#include "downloads_fixture.h"

namespace downloads_test {

constexpr uint32_t kFilmSize = 9729000;
inline const char* const kPartA = "4aa78db364cbb0b323b6f0b53d7a8a98";  // 9,728,000 x 'A'
inline const char* const kPartB = "dfd30a40a2e6dfb0a76d735f41701adb";  // 1000 x 'B'
inline const char* const kFilmHash = "0b589a8e6df7ef9a7929780c365eb279";  // MD4 of both

inline Bytes filmHead() {
  return join({bytes({0xE0}), bytes({0x04, 0x03, 0x02, 0x01}), hex(kFilmHash), bytes({0x02, 0x00}), hex(kPartA),
               hex(kPartB)});
}

inline Bytes filmFileTags() {
  return join({bytes({0x02, 0x01, 0x00, 0x01, 0x08, 0x00}), text("film.avi"),  // Name
               bytes({0x03, 0x01, 0x00, 0x02, 0xE8, 0x73, 0x94, 0x00})});     // Size
}

inline Bytes filmRecordBytes() {
  return join({filmHead(), bytes({0x0A, 0x00, 0x00, 0x00}), filmFileTags(),
               bytes({0x02, 0x01, 0x00, 0x12, 0x06, 0x00}), text("7.part"),  // tempFileName
               bytes({0x03, 0x01, 0x00, 0x08, 0x64, 0x00, 0x00, 0x00}),      // part trans 100
               bytes({0x03, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00}),      // state 0
               bytes({0x03, 0x01, 0x00, 0x13, 0x02, 0x00, 0x00, 0x00}),      // Priority 2
               bytes({0x03, 0x02, 0x00, 0x09, '0', 0x64, 0x00, 0x00, 0x00}),  // gap start 0
               bytes({0x03, 0x02, 0x00, 0x0A, '0', 0xC8, 0x00, 0x00, 0x00}),  // gap end 0
               bytes({0x03, 0x02, 0x00, 0x09, '1', 0xF4, 0x71, 0x94, 0x00}),  // gap start 1
               bytes({0x03, 0x02, 0x00, 0x0A, '1', 0xE8, 0x73, 0x94, 0x00})});  // gap end 1
}

}  // namespace downloads_test
