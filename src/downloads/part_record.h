// PartRecord: the description of a file being downloaded, as its partial-download record
// holds it: a file record (the record's leading 32-bit date field is the file record's
// time field, copied as found), with the download's own tags among its tags.
//
// Record file: 0xE0, then the file record's disk form:
//   date (u32) | hash (16) | part-hash count (u16) | part hashes (16 each) | tag list
// A record has no lock: its owner (a PartFile, or the loader before any thread sees it)
// guards it.
#pragma once

#include <cstdint>

#include "records/file_record.h"

// First byte of a partial-download record file.
constexpr uint8_t kPartRecordMarker = 0xE0;

class PartRecord : public FileRecord {
 public:
  PartRecord() = default;

  // The record file: the marker, then the disk form. readFile is false when the first
  // byte is not the marker or the rest is not a whole record.
  bool writeFile(u9_stream& s) const;
  bool readFile(u9_stream& s);

  uint32_t date() const { return modified(); }
  void setDate(uint32_t date) { setModified(date); }
  bool hasSize() const;  // a "Size" tag of the integer type is present
};
