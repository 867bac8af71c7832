/*
 * Checks how PartRecord reads and writes a partial-download record, and how PartFile::loadAll
 * scans a directory of such records. Two helpers run every read and write through in-memory
 * streams, so each test compares exact bytes. The film record from record_bytes.h must read into
 * known fields and write back byte for byte, and a record built by hand must write a known layout.
 * Cut or malformed input must be refused. loadAll must keep only whole `N.part.met` files, set
 * aside a damaged one and report it to the owner.
 */
#include "downloads/part_record.h"

#include <gtest/gtest.h>

#include "downloads/part_file.h"
#include "downloads_fixture.h"
#include "record_bytes.h"
#include "support/log_capture.h"
#include "u9min/memory/memory_stream.h"

using namespace downloads_test;

namespace {

// Copies the bytes into a growing memory stream and rewinds it so readFile starts at offset 0. The
// write is skipped for empty input, so a zero-length cut reaches readFile as an empty stream.
bool readRecord(const Bytes& data, PartRecord& record) {
  u9_memory_stream in;
  if (!data.empty()) in.write(data.data(), uint32_t(data.size()));
  in.seek(0);
  return record.readFile(in);
}

// Writes the record into a fresh stream and returns every byte written. A failed write is marked
// as a test failure, but the bytes are still returned for comparison.
Bytes written(const PartRecord& record) {
  u9_memory_stream out;
  EXPECT_TRUE(record.writeFile(out));
  return Bytes(out.data(), out.data() + out.length());
}

// Round trip: the literal layout must read into the fields below and write back identical bytes,
// so writing keeps the tag order and both part hashes. The date bytes 04 03 02 01 read as
// 0x01020304, and the tag count 0A 00 00 00 reads as 10, so these fields are little-endian.
TEST(PartRecord, ReadsTheRecordFileLayout) {
  PartRecord record;
  ASSERT_TRUE(readRecord(filmRecordBytes(), record));
  EXPECT_EQ(record.date(), 0x01020304u);
  EXPECT_EQ(record.hash().toHex(), kFilmHash);
  ASSERT_EQ(record.partHashes().size(), 2u);
  EXPECT_EQ(record.partHashes()[0].toHex(), kPartA);
  EXPECT_EQ(record.partHashes()[1].toHex(), kPartB);
  EXPECT_EQ(record.name(), "film.avi");
  EXPECT_EQ(record.size(), kFilmSize);
  EXPECT_EQ(record.tagCount(), 10u);
  EXPECT_EQ(written(record), filmRecordBytes());
}

// With no part hashes, the writer puts a zero part-hash count (00 00) straight after the file
// hash, then a tag count of 2 (02 00 00 00). The date 7 becomes 07 00 00 00, and the size 20
// becomes 14 00 00 00 inside its integer tag.
TEST(PartRecord, WritesAOnePartRecordWithNoPartHashes) {
  PartRecord record;
  record.setDate(7);
  record.setHash(MD4Hash(hex("1876eb908ddb68329f3675e02535e644").data()));
  record.setOrAddSpecialString(SPECIAL_NAME, "s");
  record.setOrAddSpecialInt(SPECIAL_SIZE, 20);
  EXPECT_EQ(written(record), join({bytes({0xE0, 0x07, 0x00, 0x00, 0x00}), hex("1876eb908ddb68329f3675e02535e644"),
                                   bytes({0x00, 0x00, 0x02, 0x00, 0x00, 0x00}),
                                   bytes({0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 's'}),
                                   bytes({0x03, 0x01, 0x00, 0x02, 0x14, 0x00, 0x00, 0x00})}));
}

// Every proper prefix of a valid record, and each malformed row, must make readFile return false
// rather than succeed.
TEST(PartRecord, DamagedRecordsAreRefused) {
  support::LogCapture quiet;  // the log lines that bad records make the readers write
  const Bytes whole = filmRecordBytes();
  // Every cut of the record, from nothing to one byte short.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    PartRecord record;
    EXPECT_FALSE(readRecord(Bytes(whole.begin(), whole.begin() + long(length)), record));
  }
  struct Row {
    const char* name;
    Bytes data;
  };
  // After their first byte, the rows carry a 4-byte date and a 16-byte zero hash, then differ in
  // one place: a count far larger than the bytes that remain, the tag type byte 0x09, or a string
  // length of FF FF (65535) with no text behind it. The first row uses the leading bytes written
  // to known.met in the loadAll test, so a list file is never taken for a record.
  const std::vector<Row> rows = {
      {"a tag-list file, not a record", bytes({0x0E, 0x00, 0x00, 0x00, 0x00})},
      {"part-hash count far beyond the bytes",
       join({bytes({0xE0, 0, 0, 0, 0}), Bytes(16, 0), bytes({0xFF, 0xFF}), Bytes(40, 0)})},
      {"tag count far beyond the bytes",
       join({bytes({0xE0, 0, 0, 0, 0}), Bytes(16, 0), bytes({0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})})},
      {"unknown tag type", join({bytes({0xE0, 0, 0, 0, 0}), Bytes(16, 0), bytes({0x00, 0x00, 0x01, 0, 0, 0, 0x09})})},
      {"string length FF FF",
       join({bytes({0xE0, 0, 0, 0, 0}), Bytes(16, 0), bytes({0x00, 0x00, 0x01, 0, 0, 0, 0x02, 0xFF, 0xFF})})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartRecord record;
    EXPECT_FALSE(readRecord(row.data, record));
  }
}

// loadAll must return only the readable `N.part.met` files. 3.part.met comes first even though
// 7.part.met was written first. It must delete the leftover `.tmp.` save of a record, leave other
// files alone, and rename a cut record to `.damaged` with one message to the owner.
TEST(PartRecord, LoadAllTakesOnlyWholeRecordFiles) {
  support::LogCapture quiet;  // the log lines that bad records make the readers write
  ScratchDirs dirs;
  const Bytes whole = filmRecordBytes();
  writeFile(dirs.temp() / "7.part.met", whole);
  writeFile(dirs.temp() / "3.part.met", whole);
  writeFile(dirs.temp() / "known.met", bytes({0x0E, 0x00, 0x00, 0x00, 0x00}));
  writeFile(dirs.temp() / "8.part.met", Bytes(whole.begin(), whole.end() - 3));  // cut short
  writeFile(dirs.temp() / ".met", whole);                                        // name too short
  writeFile(dirs.temp() / "9.part.met.tmp.a1B2c3", whole);                       // a save cut short
  writeFile(dirs.temp() / "notes.met.tmp.a1B2c3", whole);                        // not ours
  writeFile(dirs.temp() / "7.part", Bytes());
  RecordingOwner messages;
  std::vector<FoundRecord> found = PartFile::loadAll(dirs.temp().string(), messages);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].file_name, "3.part.met");
  EXPECT_EQ(found[1].file_name, "7.part.met");
  EXPECT_EQ(found[1].record->name(), "film.avi");
  // The temporary save of a record is removed, while a temporary file whose stem is not a part
  // record stays.
  EXPECT_FALSE(fs::exists(dirs.temp() / "9.part.met.tmp.a1B2c3"));
  EXPECT_TRUE(fs::exists(dirs.temp() / "notes.met.tmp.a1B2c3"));
  // The cut record of a download is kept aside, with its data, and the user is told; a
  // list file of another kind is left as it is.
  const std::string cut = (dirs.temp() / "8.part.met").string();
  // The message names the original path and the set-aside path, which is the original with
  // `.damaged` appended.
  EXPECT_EQ(messages.messages(), std::vector<std::string>{"Error loading: " + cut + " (kept as " + cut + ".damaged)"});
  EXPECT_FALSE(fs::exists(dirs.temp() / "8.part.met"));
  // The set-aside file keeps its exact bytes, three short of the whole record.
  EXPECT_EQ(readFile(dirs.temp() / "8.part.met.damaged"), Bytes(whole.begin(), whole.end() - 3));
  EXPECT_TRUE(fs::exists(dirs.temp() / "known.met"));
  // The next start finds nothing to complain about.
  RecordingOwner again;
  // A second scan finds no 8.part.met and no temporary file, so it loads the same two records and
  // sends no message; the `.damaged` file is not read as a record.
  EXPECT_EQ(PartFile::loadAll(dirs.temp().string(), again).size(), 2u);
  EXPECT_TRUE(again.messages().empty());
}

// A directory that does not exist gives an empty result and exactly one message naming the path.
TEST(PartRecord, LoadAllOfAMissingDirectorySaysSo) {
  ScratchDirs dirs;
  RecordingOwner messages;
  const std::string missing = (dirs.root() / "nowhere").string();
  EXPECT_TRUE(PartFile::loadAll(missing, messages).empty());
  EXPECT_EQ(messages.messages(), std::vector<std::string>{"Couldn't load partials: " + missing});
}

}  // namespace
