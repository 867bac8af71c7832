/*
 * Record file framing around FileRecord's disk form: one marker byte, then toDisk or fromDisk.
 */
#include "downloads/part_record.h"

#include "u9min/threads/error.h"

bool PartRecord::writeFile(u9_stream& s) const {
  if (write_8(s, kPartRecordMarker) != 1) return false;
  return toDisk(s);
}

bool PartRecord::readFile(u9_stream& s) {
  try {
    // A failed first-byte read surfaces as u9_err, here becoming false.
    if (read_8(s) != kPartRecordMarker) return false;
  } catch (const u9_err&) {
    return false;
  }
  return fromDisk(s);
}

bool PartRecord::hasSize() const {
  const MetaTag* tag = findSpecial(SPECIAL_SIZE);
  return tag && tag->type() == TAG_INT;
}
