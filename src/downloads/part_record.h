// PartRecord: the description of a file being downloaded, as its partial-download record
// holds it: the record's leading 32-bit date field, the file hash, the part hashes and the
// tags ("Name", "Size", ... and, in the record file, the download's own tags).
//
// Disk form (the bytes after the record file's leading 0xE0):
//   date (u32) | hash (16) | part-hash count (u16) | part hashes (16 each) | tag list
// This is the known-file record's disk form; the two agree byte for byte, so a record built
// elsewhere passes through toDisk/fromDisk unchanged.
// A record has no lock: its owner (a PartFile, or the loader before any thread sees it)
// guards it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "formats/meta.h"

// First byte of a partial-download record file.
constexpr uint8_t kPartRecordMarker = 0xE0;

class PartRecord : public Meta {
 public:
  PartRecord() = default;
  PartRecord(const PartRecord& other);
  PartRecord& operator=(const PartRecord& other);

  // The network form is the file record's: hash, client ID 0, port 0, tags.
  bool toNetwork(u9_stream& s) const override;
  bool fromNetwork(u9_stream& s) override;
  bool toDisk(u9_stream& s) const override;
  // The part-hash count is checked against the bytes left before anything is allocated;
  // false on any short or bad read.
  bool fromDisk(u9_stream& s) override;
  uint32_t byteSize() const override;  // network form
  void copyFrom(const Meta& other) override;

  // The record file: the marker, then the disk form. readFile is false when the first
  // byte is not the marker or the rest is not a whole record.
  bool writeFile(u9_stream& s) const;
  bool readFile(u9_stream& s);

  uint32_t date() const { return date_; }
  void setDate(uint32_t date) { date_ = date; }
  const MD4Hash& hash() const { return hash_; }
  void setHash(const MD4Hash& hash) { hash_ = hash; }
  std::vector<MD4Hash>& partHashes() { return part_hashes_; }
  const std::vector<MD4Hash>& partHashes() const { return part_hashes_; }

  std::string name() const;  // the "Name" tag's bytes, "" when absent or not a string
  uint32_t size() const;     // the "Size" tag, 0 when absent
  bool hasSize() const;      // a "Size" tag of the integer type is present

 private:
  uint32_t date_ = 0;  // copied as found; the known-file list gives it its meaning
  MD4Hash hash_;
  std::vector<MD4Hash> part_hashes_;  // one per part; empty for a one-part file
};
