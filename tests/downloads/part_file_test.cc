/*
 * Tests the download part file through its whole life: creating a download from a request record,
 * saving and loading its record, writing the bytes that arrive, checking parts against their
 * hashes, and moving the finished file into the incoming directory. Each test works in scratch
 * temp and incoming directories, and a recording owner collects the messages meant for the user
 * and the gap counts. The helpers build request records and feed data as a source does: write
 * first, then mark the range received. Table tests run each row with its own scratch directories
 * and owner, so rows never see each other's files.
 */
#include "downloads/part_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "downloads_fixture.h"
#include "record_bytes.h"
#include "support/log_capture.h"
#include "u9min/file/file.h"
#include "u9min/memory/memory_stream.h"

using namespace downloads_test;

namespace {

const char* const kSmallHash = "1876eb908ddb68329f3675e02535e644";  // MD4 of kSmallText
const char* const kSmallText = "small file contents\n";

// Parses raw record bytes into a PartRecord. The stream is rewound to 0 before reading, because
// the write leaves the position at the end and readFile would find nothing there. The EXPECT makes
// a parse failure fail the calling test.
PartRecord recordOf(const Bytes& data) {
  u9_memory_stream in;
  in.write(data.data(), uint32_t(data.size()));
  in.seek(0);
  PartRecord record;
  EXPECT_TRUE(record.readFile(in));
  return record;
}

// A download request as a search result gives it: hash, part hashes, name and size.
PartRecord smallRecord(const char* name = "small.txt") {
  PartRecord record;
  record.setHash(MD4Hash(hex(kSmallHash).data()));
  record.setOrAddSpecialString(SPECIAL_NAME, name);
  record.setOrAddSpecialInt(SPECIAL_SIZE, 20);
  return record;
}

// A two-part request: the whole-file hash plus one hash per part, in part order.
PartRecord filmRequest() {
  PartRecord record;
  record.setHash(MD4Hash(hex(kFilmHash).data()));
  record.partHashes() = {MD4Hash(hex(kPartA).data()), MD4Hash(hex(kPartB).data())};
  record.setOrAddSpecialString(SPECIAL_NAME, "film.avi");
  record.setOrAddSpecialInt(SPECIAL_SIZE, kFilmSize);
  return record;
}

class PartFileTest : public ::testing::Test {
 protected:
  // Every file made here shares the fixture's owner and temp directory, so later calls can inspect
  // owner_'s messages and counter.
  std::shared_ptr<PartFile> newFile() { return std::make_shared<PartFile>(owner_, dirs_.temp().string()); }

  // Writes and marks as received, as a source does with data that arrives.
  void arrive(PartFile& file, uint32_t start, const Bytes& data) {
    // Write must come before received: only missing bytes are written, so marking the range first
    // would turn the write into notNeeded and fail this ASSERT.
    ASSERT_EQ(file.write(start, start + uint32_t(data.size()), data.data()), PartWrite::written);
    file.received(start, start + uint32_t(data.size()));
  }

  std::shared_ptr<PartFile> smallDownload(const char* name = "small.txt") {
    auto file = newFile();
    EXPECT_TRUE(file->create(smallRecord(name)));
    return file;
  }

  CompletionSettings settings() const {
    CompletionSettings s;
    s.incoming_dir = dirs_.incoming().string();
    return s;
  }

  // The literal film record as temp/7.part.met with an empty data file beside it.
  void putFilmRecord(const Bytes& record_bytes = filmRecordBytes()) {
    writeFile(dirs_.temp() / "7.part.met", record_bytes);
    writeFile(dirs_.temp() / "7.part", Bytes());
  }

  ScratchDirs dirs_;
  std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>(kFilmSize);
};

TEST_F(PartFileTest, CreateSavesTheRecordAtOnce) {
  auto file = smallDownload();
  const std::string name = file->tempName();
  ASSERT_TRUE(isTempPartName(name));
  // Create leaves exactly two files: the empty data file and its record under the same name plus
  // ".met".
  EXPECT_EQ(ScratchDirs::names(dirs_.temp()), (std::vector<std::string>{name, name + ".met"}));
  EXPECT_EQ(readFile(dirs_.temp() / name), Bytes());
  // The length byte of the temp name tag comes from name.size(), because the name is only chosen
  // by create.
  EXPECT_EQ(readFile(dirs_.temp() / (name + ".met")),
            join({bytes({0xE0, 0x00, 0x00, 0x00, 0x00}), hex(kSmallHash), bytes({0x00, 0x00}),
                  bytes({0x08, 0x00, 0x00, 0x00}),                                          // 8 tags
                  bytes({0x02, 0x01, 0x00, 0x01, 0x09, 0x00}), text("small.txt"),           // Name
                  bytes({0x03, 0x01, 0x00, 0x02, 0x14, 0x00, 0x00, 0x00}),                  // Size 20
                  bytes({0x02, 0x01, 0x00, 0x12, uint8_t(name.size()), 0x00}), text(name),  // tempFileName
                  bytes({0x03, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00}),                  // part trans
                  bytes({0x03, 0x01, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00}),                  // state
                  bytes({0x03, 0x01, 0x00, 0x13, 0x01, 0x00, 0x00, 0x00}),                  // Priority
                  bytes({0x03, 0x02, 0x00, 0x09, '0', 0x00, 0x00, 0x00, 0x00}),              // gap start 0
                  bytes({0x03, 0x02, 0x00, 0x0A, '0', 0x14, 0x00, 0x00, 0x00})}));          // gap end 0
  EXPECT_TRUE(file->singlePart());
  EXPECT_EQ(file->gaps().ranges(), (std::vector<GapRange>{{0, 20}}));

  // A second download takes another name.
  auto other = smallDownload();
  // Two downloads of the same request must never share a data file.
  EXPECT_NE(other->tempName(), name);
}

TEST_F(PartFileTest, CreateRefusesWhatItCannotHold) {
  // Without a size there is no gap list to build, so create refuses.
  PartRecord no_size = smallRecord();
  no_size.removeTag(MetaTag::wireName(SPECIAL_SIZE));
  EXPECT_FALSE(newFile()->create(no_size));

  // A temp directory that does not exist: create fails and leaves nothing behind.
  auto file = std::make_shared<PartFile>(owner_, (dirs_.root() / "no-such-dir").string());
  EXPECT_FALSE(file->create(smallRecord()));
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty());

  // Sizes must fit in 32 bits: 0xFFFFFFFF is the largest size allowed, one more is refused.
  EXPECT_TRUE(fileSizeAllowed(0xFFFFFFFFull));
  EXPECT_FALSE(fileSizeAllowed(0x100000000ull));
}

TEST_F(PartFileTest, PartCounts) {
  struct Row {
    const char* name;
    uint32_t size;
    uint32_t parts;
  };
  // The expected counts agree with size / 9728000 + 1: 9727999 gives 0 + 1 = 1, 9728000 gives 1 +
  // 1 = 2 (a second, empty part), and 0xFFFFFFFF gives 441 + 1 = 442, since 441 parts cover
  // 4290048000 bytes and 4919295 remain.
  const std::vector<Row> rows = {
      {"empty", 0, 1},
      {"one byte short of a part", 9727999, 1},
      {"exactly one part: a second, empty part", 9728000, 2},
      {"one byte more", 9728001, 2},
      {"the largest size", 0xFFFFFFFFu, 442},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(partCount(row.size), row.parts);
  }
}

TEST_F(PartFileTest, LoadedRecordSavesBackTheSameBytes) {
  putFilmRecord();
  // loadAll scans the directory and returns each record it could parse with the file it came from;
  // loadRecord then ties the record to its data file.
  std::vector<FoundRecord> found = PartFile::loadAll(dirs_.temp().string(), *owner_);
  ASSERT_EQ(found.size(), 1u);
  auto file = newFile();
  EXPECT_EQ(file->loadRecord(*found[0].record, found[0].file_name), PartLoad::running);
  EXPECT_EQ(file->tempName(), "7.part");
  EXPECT_EQ(file->fileSize(), kFilmSize);
  EXPECT_EQ(file->parts(), 2u);
  EXPECT_FALSE(file->singlePart());
  EXPECT_EQ(file->transferred(), 100u);
  EXPECT_EQ(file->priority(), 2u);
  EXPECT_EQ(file->gaps().ranges(), (std::vector<GapRange>{{100, 200}, {9728500, kFilmSize}}));
  // The download's own tags are taken out of the file's description.
  EXPECT_EQ(file->record().tagCount(), 2u);

  ASSERT_TRUE(file->saveRecord());
  // Byte-for-byte equality shows that loading and saving keep every tag, its order and the gap
  // pairs.
  EXPECT_EQ(readFile(dirs_.temp() / "7.part.met"), filmRecordBytes());
}

TEST_F(PartFileTest, LoadRecordOutcomes) {
  struct Row {
    const char* name;
    std::function<void(PartRecord&)> change;
    std::function<void(const fs::path& temp)> prepare;
    PartLoad result;
    // The "$" is cut off with substr(1), and the data file's full path is put in its place.
    std::string message;  // "$" stands for the data file's path
    std::vector<GapRange> gaps;
  };
  // setTag is given a pointer to a local uint32_t, so it changes a tag's value in place.
  auto setInt = [](PartRecord& r, const std::string& name, uint32_t v) { r.setTag(name.c_str(), &v); };
  const std::vector<GapRange> both = {{100, 200}, {9728500, kFilmSize}};
  // Each row starts from the literal film record and its two gaps; change edits the record and
  // prepare edits the temp directory before the load.
  const std::vector<Row> rows = {
      {"running", [](PartRecord&) {}, [](const fs::path&) {}, PartLoad::running, "", both},
      {"paused", [&](PartRecord& r) { setInt(r, "\x14", 1); }, [](const fs::path&) {}, PartLoad::paused, "", both},
      {"data file missing", [](PartRecord&) {}, [](const fs::path& t) { fs::remove(t / "7.part"); },
       PartLoad::failed, "$ not found.", both},
      {"data file cannot be opened",
       [](PartRecord&) {},
       [](const fs::path& t) {
         fs::remove(t / "7.part");
         // A directory named like the data file exists but cannot be opened as a file, which gives
         // a message other than "not found".
         fs::create_directory(t / "7.part");
       },
       PartLoad::failed, "$ Couldn't be opened.", both},
      {"gap pair 1 without its end stops the gaps there",
       [](PartRecord& r) { r.removeTag("\x0A" "1"); }, [](const fs::path&) {}, PartLoad::running, "",
       {{100, 200}}},
      {"gap pair 0 missing: no gaps, even with pair 1 present",
       [](PartRecord& r) { r.removeTag("\x09" "0"); }, [](const fs::path&) {}, PartLoad::running, "", {}},
      {"a gap past the end of the file is cut at it",
       [&](PartRecord& r) { setInt(r, "\x0A" "1", 0xFFFFFFF0u); }, [](const fs::path&) {}, PartLoad::running, "",
       both},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirs dirs;
    // An empty data file is written first, so a prepare step that does nothing leaves a loadable
    // download.
    writeFile(dirs.temp() / "7.part", Bytes());
    row.prepare(dirs.temp());
    // The record comes from recordOf, not from loadAll, so the record file on disk plays no part
    // in these rows.
    PartRecord record = recordOf(filmRecordBytes());
    row.change(record);
    auto owner = std::make_shared<RecordingOwner>();
    PartFile file(owner, dirs.temp().string());
    EXPECT_EQ(file.loadRecord(record, "7.part.met"), row.result);
    std::vector<std::string> expected;
    if (!row.message.empty()) {
      expected.push_back((dirs.temp() / "7.part").string() + row.message.substr(1));
    }
    EXPECT_EQ(owner->messages(), expected);
    EXPECT_EQ(file.gaps().ranges(), row.gaps);
  }
}

// However many pieces a peer cut the gaps into, the record saved loads again and every
// byte missing stays missing (received bytes may be fetched again, never taken as held).
TEST_F(PartFileTest, RecordsOfScatteredGapsLoadAgain) {
  struct Row {
    const char* name;
    uint32_t gaps;        // one-byte gaps, a byte apart
    uint32_t extra_tags;  // tags of the file's description besides name and size
    bool exact;           // the gaps come back as they were
  };
  const std::vector<Row> rows = {
      {"a few thousand gaps are kept as they are", 3000, 0, true},
      {"137,251 gaps, as a peer sending single bytes left them", 137251, 0, false},
      {"a description of many tags leaves less room", 40000, 30000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirs dirs;
    // Two bytes per gap: with 3000 gaps the file is 6000 bytes and the gaps are [1,2), [3,4) …
    // [5999,6000).
    const uint32_t size = row.gaps * 2;
    PartRecord request;
    request.setHash(MD4Hash(hex(kSmallHash).data()));
    request.setOrAddSpecialString(SPECIAL_NAME, "scattered.bin");
    request.setOrAddSpecialInt(SPECIAL_SIZE, size);
    // Extra integer tags make the description larger, which leaves less room in the record for gap
    // pairs.
    for (uint32_t i = 0; i < row.extra_tags; ++i) {
      request.appendTag(MetaTag::makeTag(TAG_INT, ("note" + std::to_string(i)).c_str(), &i));
    }
    auto owner = std::make_shared<RecordingOwner>();
    auto file = std::make_shared<PartFile>(owner, dirs.temp().string());
    ASSERT_TRUE(file->create(request));
    std::vector<GapRange> scattered;
    // The even bytes stay received, so no two gaps touch and none can be merged.
    for (uint32_t i = 0; i < row.gaps; ++i) scattered.push_back({2 * i + 1, 2 * i + 2});
    file->gaps().assign(scattered);
    ASSERT_TRUE(file->saveRecord());

    std::vector<FoundRecord> found = PartFile::loadAll(dirs.temp().string(), *owner);
    // On failure the owner's messages are printed, which show why the record did not load.
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(owner->messages());
    PartFile loaded(owner, dirs.temp().string());
    ASSERT_EQ(loaded.loadRecord(*found[0].record, found[0].file_name), PartLoad::running);
    const std::vector<GapRange> gaps = loaded.gaps().ranges();
    if (row.exact) {
      EXPECT_EQ(gaps, scattered);
    } else {
      // When the record cannot hold every gap, fewer and wider gaps come back; received bytes may
      // then be fetched again.
      EXPECT_LT(gaps.size(), scattered.size());
    }
    // Every byte missing before is missing after (both lists are sorted).
    size_t at = 0;
    size_t uncovered = 0;
    for (const GapRange& g : scattered) {
      while (at < gaps.size() && gaps[at].end < g.end) ++at;
      uncovered += at < gaps.size() && gaps[at].start <= g.start ? 0 : 1;
    }
    EXPECT_EQ(uncovered, 0u);
    // Only the two special tags (name and size) and the extra tags stay in the description once
    // the download's own tags are taken out.
    EXPECT_EQ(loaded.record().tagCount(), row.extra_tags + 2);
  }
}

TEST_F(PartFileTest, TemporaryNamesFromTheRecordStayInTheTemporaryDirectory) {
  struct Row {
    const char* name;
    const char* temp_name;  // null: no tag
    const char* record_file;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no tag: the record file's name", nullptr, "7.part.met", "7.part"},
      {"a path out of the directory", "../../outside.part", "7.part.met", "7.part"},
      {"an absolute path", "/etc/passwd", "7.part.met", "7.part"},
      {"not a number", "abc.part", "7.part.met", "7.part"},
      {"neither usable: the file hash", "../x", "odd.met", std::string(kFilmHash) + ".part"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartRecord record = recordOf(filmRecordBytes());
    // The temp name tag is removed first, so a row without one really loads a record with no such
    // tag.
    record.removeTag(MetaTag::wireName(SPECIAL_TEMP_FILE_NAME));
    if (row.temp_name) record.setOrAddSpecialString(SPECIAL_TEMP_FILE_NAME, row.temp_name);
    auto file = newFile();
    // The result is not checked: no data file was put in this directory, so the load may fail, yet
    // the name is still set and is all that matters here.
    file->loadRecord(record, row.record_file);
    EXPECT_EQ(file->tempName(), row.expected);
    EXPECT_EQ(file->path(), (dirs_.temp() / row.expected).string());
  }
}

TEST_F(PartFileTest, WriteTakesOnlyMissingBytesInsideTheFile) {
  putFilmRecord();
  auto file = newFile();
  ASSERT_EQ(file->loadRecord(recordOf(filmRecordBytes()), "7.part.met"), PartLoad::running);
  // A 100-byte buffer; each row hands its own range to write.
  const Bytes data = filled(100, 'A');
  struct Row {
    const char* name;
    uint32_t start, end;
    PartWrite result;
  };
  const std::vector<Row> rows = {
      {"a whole gap", 100, 200, PartWrite::written},
      {"reaching into a gap", 50, 150, PartWrite::written},
      {"received already", 0, 100, PartWrite::notNeeded},
      {"past the end of the file", kFilmSize - 50, kFilmSize + 50, PartWrite::notNeeded},
      {"reversed", 150, 100, PartWrite::notNeeded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file->write(row.start, row.end, data.data()), row.result);
  }
  // Only missing bytes are written: [50, 100) was received already and keeps its bytes.
  EXPECT_EQ(readFile(dirs_.temp() / "7.part"), join({Bytes(100, 0), filled(100, 'A')})) << "at their offsets";
  file->received(100, 200);
  // Marking [100,200) received removes the first gap and raises transferred from 100 to 200.
  EXPECT_EQ(file->gaps().ranges(), (std::vector<GapRange>{{9728500, kFilmSize}}));
  EXPECT_EQ(file->transferred(), 200u);
  Bytes back(100);
  EXPECT_TRUE(file->read(100, 200, back.data()));
  EXPECT_EQ(back, data);
}

TEST_F(PartFileTest, PartsAreCheckedAsTheyComplete) {
  auto file = newFile();
  ASSERT_TRUE(file->create(filmRequest()));
  // The counter is set up over the whole file before any part is checked, so the entries compared
  // later come from checkParts alone.
  owner_->gapCounter().finish(0, kFilmSize);

  // Exactly one full part of 9728000 bytes, so part 0 can be checked while part 1 is still
  // missing.
  arrive(*file, 0, filled(9728000, 'A'));
  EXPECT_TRUE(file->checkParts());
  EXPECT_TRUE(file->partVerified(0));
  EXPECT_FALSE(file->partVerified(1));
  EXPECT_EQ(owner_->verifiedCalls(), 1);
  // The record was saved with the part's check: its only gap is the second part.
  PartRecord saved = recordOf(readFile(file->recordPath()));
  EXPECT_EQ(saved.getInt("\x09" "0"), 9728000u);
  EXPECT_EQ(saved.getInt("\x0A" "0"), kFilmSize);
  EXPECT_EQ(saved.findTag("\x09" "1"), nullptr);

  // The second part holds 1000 bytes, so this fills it, but with the wrong bytes; its hash check
  // fails.
  arrive(*file, 9728000, filled(1000, 'C'));  // corrupted on the way
  EXPECT_TRUE(file->checkParts());
  EXPECT_FALSE(file->partVerified(1));
  EXPECT_EQ(owner_->messages(), std::vector<std::string>{"Corruption found in film.avi at 1"});
  // The failed part is missing again as a whole, transferred drops back to the size of part 0, and
  // the saved record still shows that gap.
  EXPECT_EQ(file->gaps().ranges(), (std::vector<GapRange>{{9728000, kFilmSize}}));
  EXPECT_EQ(file->transferred(), 9728000u);
  EXPECT_EQ(owner_->gapCounter().entries(),
            (std::vector<GapCount>{{0, 9728000, 2000}, {9728000, kFilmSize, 0}}));
  EXPECT_EQ(recordOf(readFile(file->recordPath())).getInt("\x09" "0"), 9728000u);

  // The same range sent again with the right bytes now passes the check.
  arrive(*file, 9728000, filled(1000, 'B'));
  EXPECT_TRUE(file->checkParts());
  EXPECT_TRUE(file->partVerified(1));
  EXPECT_EQ(owner_->verifiedCalls(), 2);

  // Completion moves the data file into the incoming directory under the file's name and removes
  // the record, leaving temp empty.
  ASSERT_TRUE(file->complete(settings()));
  EXPECT_EQ(file->state(), PartState::complete);
  EXPECT_EQ(file->completedPath(), (dirs_.incoming() / "film.avi").string());
  EXPECT_EQ(fs::file_size(dirs_.incoming() / "film.avi"), kFilmSize);
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty());
  // A finished download takes no more data.
  EXPECT_EQ(file->write(0, 1, "x"), PartWrite::complete);
}

TEST_F(PartFileTest, CompletionTakesTheFirstFreeName) {
  // The name and its "2_" and "3_" forms are taken, so completion moves on to "4_small.txt" and
  // leaves the old files untouched.
  for (const char* taken : {"small.txt", "2_small.txt", "3_small.txt"}) writeFile(dirs_.incoming() / taken, text("old"));
  auto file = smallDownload();
  arrive(*file, 0, text(kSmallText));
  ASSERT_TRUE(file->complete(settings()));
  EXPECT_EQ(file->completedPath(), (dirs_.incoming() / "4_small.txt").string());
  EXPECT_EQ(readFile(dirs_.incoming() / "4_small.txt"), text(kSmallText));
  EXPECT_EQ(readFile(dirs_.incoming() / "small.txt"), text("old"));
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty());
}

TEST_F(PartFileTest, CompletionWaitsForTheLastGap) {
  auto file = smallDownload();
  // Only 10 of the 20 bytes arrive, so a gap remains and completion does nothing.
  arrive(*file, 0, text("small file"));
  EXPECT_FALSE(file->complete(settings()));
  EXPECT_EQ(file->state(), PartState::inProgress);
  EXPECT_TRUE(ScratchDirs::names(dirs_.incoming()).empty());
}

TEST_F(PartFileTest, CorruptedDownloads) {
  struct Row {
    const char* name;
    const char* file_name;
    bool save_corrupted;
    std::vector<std::string> temp_after;  // "" stands for nothing left
  };
  const std::vector<Row> rows = {
      {"dropped", "small.txt", false, {}},
      {"kept in the temporary directory", "small.txt", true, {"small.txt"}},
      {"kept under a name the loader never takes", "9.part.met", true, {"9.part.met_"}},
      {"kept under none of the client's own names", "CD_Clint.so", true, {"_CD_Clint.so"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirs dirs;
    auto owner = std::make_shared<RecordingOwner>();
    auto file = std::make_shared<PartFile>(owner, dirs.temp().string());
    ASSERT_TRUE(file->create(smallRecord(row.file_name)));
    // The same length as kSmallText but in capitals, so every byte is received yet the whole-file
    // hash does not match.
    arrive(*file, 0, text("SMALL FILE CONTENTS\n"));
    CompletionSettings s;
    s.incoming_dir = dirs.incoming().string();
    s.save_corrupted = row.save_corrupted;
    EXPECT_FALSE(file->complete(s));
    EXPECT_EQ(file->state(), PartState::failed);
    EXPECT_EQ(owner->messages(), std::vector<std::string>{std::string("Corrupted Download: ") + row.file_name});
    EXPECT_EQ(ScratchDirs::names(dirs.temp()), row.temp_after);
    EXPECT_TRUE(ScratchDirs::names(dirs.incoming()).empty());
    // A failed download takes no more data.
    EXPECT_EQ(file->write(0, 1, "x"), PartWrite::failed);
  }
}

TEST_F(PartFileTest, AFailedMoveKeepsTheDownload) {
  auto file = smallDownload();
  arrive(*file, 0, text(kSmallText));
  const std::string data = file->path();
  // Removing the incoming directory makes the move fail.
  fs::remove(dirs_.incoming());
  EXPECT_FALSE(file->complete(settings()));
  EXPECT_EQ(owner_->messages(), std::vector<std::string>{data + " could not be moved to " +
                                                         (dirs_.incoming() / "small.txt").string()});
  EXPECT_EQ(file->state(), PartState::inProgress);
  // Record and data stay, so a restart still knows the download.
  std::vector<FoundRecord> found = PartFile::loadAll(dirs_.temp().string(), *owner_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(readFile(data), text(kSmallText));

  // With the directory back, the same call finishes the download.
  fs::create_directory(dirs_.incoming());
  ASSERT_TRUE(file->complete(settings()));
  EXPECT_EQ(readFile(dirs_.incoming() / "small.txt"), text(kSmallText));
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty());
}

// Given as the rename in completion settings, this makes every rename fail as if across devices,
// which forces the copy path.
int failAcrossDevices(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

// A symbolic link put in place of the data file is never followed: not by the load after a
// restart, not when the file is opened again while running, and the link itself is never
// moved into the incoming directory as the finished file.
TEST_F(PartFileTest, ALinkInPlaceOfTheDataFileIsNeverFollowed) {
  struct Row {
    const char* name;
    // In the restart rows the link is planted after a partial download's record was saved; in the
    // other rows it is planted after a failed move while the file object lives on.
    bool restart;  // planted before a restart; else after a failed move, while running
    std::function<void(PartFile& file, const CompletionSettings& s)> act;
  };
  const Row rows[] = {
      {"planted before a restart", true, [](PartFile&, const CompletionSettings&) {}},
      {"planted while running, the file read again for an upload", false,
       [](PartFile& file, const CompletionSettings&) {
         Bytes out(20);
         EXPECT_FALSE(file.read(0, 20, out.data()));
       }},
      {"planted while running, completion tried again", false,
       [](PartFile& file, const CompletionSettings& s) {
         EXPECT_FALSE(file.complete(s));
         EXPECT_NE(file.state(), PartState::complete);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDirs dirs;
    const fs::path target = dirs.root() / "precious";
    writeFile(target, text("not to be touched"));
    auto owner = std::make_shared<RecordingOwner>();
    auto file = std::make_shared<PartFile>(owner, dirs.temp().string());
    ASSERT_TRUE(file->create(smallRecord()));
    CompletionSettings s;
    s.incoming_dir = dirs.incoming().string();
    if (row.restart) {
      ASSERT_EQ(file->write(0, 5, "small"), PartWrite::written);
      file->received(0, 5);
      ASSERT_TRUE(file->saveRecord());
    } else {
      ASSERT_EQ(file->write(0, 20, kSmallText), PartWrite::written);
      file->received(0, 20);
      fs::remove(dirs.incoming());
      // The incoming directory is removed first so this move fails; it is made again afterwards,
      // so the later act can try completion.
      ASSERT_FALSE(file->complete(s));  // the move failed: the data file is let go
      fs::create_directory(dirs.incoming());
    }
    const std::string data = file->path();
    fs::remove(data);
    // The data file is replaced with a link to a file outside the scratch directories whose
    // contents must never change.
    fs::create_symlink(target, data);
    if (row.restart) {
      // The old object is dropped before the reload, as a restart would.
      file.reset();
      std::vector<FoundRecord> found = PartFile::loadAll(dirs.temp().string(), *owner);
      ASSERT_EQ(found.size(), 1u);
      file = std::make_shared<PartFile>(owner, dirs.temp().string());
      EXPECT_EQ(file->loadRecord(*found[0].record, found[0].file_name), PartLoad::failed);
      // After a failed load, writes are refused instead of going through the link.
      EXPECT_EQ(file->write(5, 20, kSmallText + 5), PartWrite::writeError);
    }
    row.act(*file, s);
    // Each act is judged by the target's contents, the link still standing where the data file
    // was, and an empty incoming directory.
    EXPECT_EQ(readFile(target), text("not to be touched"));
    EXPECT_TRUE(fs::is_symlink(data));
    EXPECT_TRUE(ScratchDirs::names(dirs.incoming()).empty());
  }
}

TEST_F(PartFileTest, CompletionAcrossFileSystemsCopiesThenRemoves) {
  auto file = smallDownload();
  arrive(*file, 0, text(kSmallText));
  CompletionSettings s = settings();
  s.rename = failAcrossDevices;
  ASSERT_TRUE(file->complete(s));
  EXPECT_EQ(readFile(dirs_.incoming() / "small.txt"), text(kSmallText));
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty());
}

// unlink(2) as every user but root meets it: refused in a directory without write
// permission (root's unlink passes over the mode bits, and the tests may run as root).
int unlinkAsAUser(const char* path) {
  struct stat dir;
  // Refuses only when the parent directory has none of the three write bits set; otherwise the
  // real unlink decides.
  if (::stat(fs::path(path).parent_path().c_str(), &dir) == 0 && (dir.st_mode & 0222) == 0) {
    errno = EACCES;
    return -1;
  }
  return ::unlink(path);
}

// A copy across file systems that is whole in its place is the move, even when its source
// cannot be removed (a temporary directory without write permission): the user is told
// once which file stayed, and no second copy is ever made.
TEST_F(PartFileTest, ACopyInPlaceWhoseSourceCannotBeRemovedIsAMove) {
  auto file = smallDownload();
  arrive(*file, 0, text(kSmallText));
  const std::string data = file->path();
  CompletionSettings s = settings();
  s.rename = failAcrossDevices;
  s.unlink = unlinkAsAUser;
  // Temp made read-only, so with unlinkAsAUser the source stays after the copy.
  fs::permissions(dirs_.temp(), fs::perms(0555));
  const bool done = file->complete(s);
  const bool again = file->complete(s);
  // Write permission comes back right after the two calls, before any check, so the scratch
  // directories can be cleaned up whatever the result.
  fs::permissions(dirs_.temp(), fs::perms(0755));
  EXPECT_TRUE(done);
  EXPECT_TRUE(again) << "a finished file is not moved again";
  EXPECT_EQ(file->state(), PartState::complete);
  const fs::path finished = dirs_.incoming() / "small.txt";
  EXPECT_EQ(file->completedPath(), finished.string());
  EXPECT_EQ(ScratchDirs::names(dirs_.incoming()), std::vector<std::string>{"small.txt"});
  EXPECT_EQ(readFile(finished), text(kSmallText));
  // Only one message is expected, although complete ran twice.
  EXPECT_EQ(readFile(data), text(kSmallText)) << "the source stays where it could not be removed";
  EXPECT_EQ(owner_->messages(),
            std::vector<std::string>{data + " could not be removed; the finished file is " + finished.string()});
}

// A part that fails its check becomes missing in the file and in the owner's gap counter
// within one step of the owner (partFailed), which the owner makes atomic under its own
// lock: the counter is never reached outside that step, and the gap appears inside it.
TEST_F(PartFileTest, AFailedPartIsReopenedInOneStepOfTheOwner) {
  class SteppingOwner : public RecordingOwner {
   public:
    using RecordingOwner::RecordingOwner;
    std::weak_ptr<PartFile> file;
    int steps = 0;
    int outside_step = 0;  // counter uses outside partFailed
    uint64_t missing_before = 0, missing_after = 0;
    // Counts each use of the counter that comes outside a partFailed step.
    GapCounter& gapCounter() override {
      if (!in_step_) ++outside_step;
      return RecordingOwner::gapCounter();
    }
    // Holds the lock for the whole step and records missing bytes before and after the base call,
    // so the test can see the reopened gap appear inside the step.
    void partFailed(uint32_t start, uint32_t end, const std::function<void()>& reopen) override {
      std::lock_guard<std::mutex> hold(step_lock_);
      in_step_ = true;
      ++steps;
      missing_before = file.lock()->gaps().missingBytes();
      RecordingOwner::partFailed(start, end, reopen);
      missing_after = file.lock()->gaps().missingBytes();
      in_step_ = false;
    }

   private:
    std::mutex step_lock_;
    bool in_step_ = false;
  };
  auto owner = std::make_shared<SteppingOwner>(kFilmSize);
  auto file = std::make_shared<PartFile>(owner, dirs_.temp().string());
  // A weak pointer, so the owner can read the file's gaps without keeping it alive.
  owner->file = file;
  ASSERT_TRUE(file->create(filmRequest()));
  owner->gapCounter().finish(0, kFilmSize);
  arrive(*file, 0, filled(9728000, 'A'));
  arrive(*file, 9728000, filled(1000, 'C'));  // corrupted on the way
  // Snapshot taken after the arrivals, so only uses during checkParts are counted.
  const int uses_before = owner->outside_step;
  EXPECT_TRUE(file->checkParts());
  EXPECT_TRUE(file->partVerified(0));
  EXPECT_FALSE(file->partVerified(1));
  EXPECT_EQ(owner->steps, 1);
  EXPECT_EQ(owner->outside_step, uses_before);
  EXPECT_EQ(owner->missing_before, 0u);
  // Nothing was missing before the step, and the 1000 bytes of the failed part were missing after
  // it.
  EXPECT_EQ(owner->missing_after, 1000u);
  // The base class's counter is read directly, which skips the override and leaves outside_step
  // unchanged.
  EXPECT_EQ(owner->RecordingOwner::gapCounter().entries(),
            (std::vector<GapCount>{{0, 9728000, 2000}, {9728000, kFilmSize, 0}}));
}

TEST_F(PartFileTest, AFailedCopyKeepsTheSource) {
  writeFile(dirs_.temp() / "1.part", text(kSmallText));
  const std::string from = (dirs_.temp() / "1.part").string();
  // moveFile returns an errno value; with the destination's directory missing the copy fails with
  // ENOENT and the source stays.
  EXPECT_EQ(moveFile(from, (dirs_.root() / "missing" / "x").string(), failAcrossDevices), ENOENT);
  EXPECT_EQ(readFile(from), text(kSmallText));
  writeFile(dirs_.incoming() / "x", text("old"));
  // An existing destination is never overwritten by the copy path.
  EXPECT_EQ(moveFile(from, (dirs_.incoming() / "x").string(), failAcrossDevices), EEXIST);
  EXPECT_EQ(readFile(dirs_.incoming() / "x"), text("old"));
  EXPECT_EQ(moveFile(from, (dirs_.incoming() / "x").string()), EEXIST) << "the rename never replaces";
  EXPECT_EQ(readFile(from), text(kSmallText));
  // A failed copy leaves no partial or extra file in the incoming directory.
  EXPECT_EQ(ScratchDirs::names(dirs_.incoming()), std::vector<std::string>{"x"}) << "no copy left behind";
}

// A copy between file systems killed at any moment never leaves a cut file under the final
// name (which the incoming directory would share): the name appears only with every byte.
TEST_F(PartFileTest, ACopyKilledAtAnyMomentLeavesNoCutFileUnderItsName) {
  // 48 MiB, so the copy takes long enough for the kill delays below to land at different points of
  // it.
  const Bytes big(48u << 20, 0x5A);
  const fs::path final_name = dirs_.incoming() / "big.bin";
  for (int delay_ms : {0, 5, 20, 60, 150}) {
    SCOPED_TRACE(delay_ms);
    const fs::path from = dirs_.temp() / "1.part";
    writeFile(from, big);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs only the move and leaves through _exit, which skips atexit handlers and the
    // flushing of buffers it shares with the test process.
    if (child == 0) _exit(moveFile(from.string(), final_name.string(), failAcrossDevices) == 0 ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::error_code ec;
    // Either the final name holds the whole file or the source is still whole; a short file under
    // the final name fails the test.
    if (fs::exists(final_name)) {
      EXPECT_EQ(fs::file_size(final_name, ec), big.size());
    } else {
      EXPECT_EQ(fs::file_size(from, ec), big.size()) << "the source stays until the copy is whole";
    }
    fs::remove(final_name);
    fs::remove(from);
    // Clears whatever else a killed copy left in the incoming directory, so the next delay starts
    // empty.
    for (const std::string& name : ScratchDirs::names(dirs_.incoming())) fs::remove(dirs_.incoming() / name);
  }
}

// Uploads read a download until its completion begins; from then on they are refused (the
// finished file serves them) and a read never brings back an empty data file.
TEST_F(PartFileTest, ReadsDuringCompletionAreRefusedAndCreateNothing) {
  auto file = smallDownload();
  arrive(*file, 0, text(kSmallText));
  Bytes back(5);
  ASSERT_TRUE(file->read(0, 5, back.data()));
  // The rename lambda captures nothing, so it reaches the file and its result through these
  // statics.
  static PartFile* completing = nullptr;
  // Starts true, so the check below also fails if the rename was never called.
  static bool read_during_move = true;
  completing = file.get();
  CompletionSettings s = settings();
  s.rename = [](const char* from, const char* to) {
    Bytes some(5);
    read_during_move = completing->read(0, 5, some.data());
    // The real rename follows the read, so completion still moves the file.
    return renameNoReplace(from, to);
  };
  ASSERT_TRUE(file->complete(s));
  EXPECT_FALSE(read_during_move);
  EXPECT_FALSE(file->read(0, 5, back.data()));
  EXPECT_TRUE(ScratchDirs::names(dirs_.temp()).empty()) << "no data file made again";
  EXPECT_EQ(readFile(dirs_.incoming() / "small.txt"), text(kSmallText));
}

// A data file whose flush fails is not described by a new record: the save fails and the
// last good record stays.
TEST_F(PartFileTest, AFailedFlushFailsTheSave) {
  struct FailingSync : PartIo {
    bool fail = false;
    // Fails only while fail is set; otherwise the normal sync decides.
    bool sync(int fd) override { return !fail && PartIo::sync(fd); }
  } io;
  // The file takes the custom io, so each flush before a record save goes through FailingSync.
  auto file = std::make_shared<PartFile>(owner_, dirs_.temp().string(), io);
  ASSERT_TRUE(file->create(smallRecord()));
  const Bytes saved = readFile(file->recordPath());
  arrive(*file, 0, text("small"));
  io.fail = true;
  {
    support::LogCapture log;
    EXPECT_FALSE(file->saveRecord());
    // LogCapture is scoped to the failed save, so only its log lines are searched.
    EXPECT_NE(log.text().find("ERROR: partial info not saved: " + file->recordPath()), std::string::npos);
  }
  EXPECT_EQ(readFile(file->recordPath()), saved);
  io.fail = false;
  // The failed save leaves the record still counted as changed, so saveIfChanged writes it once
  // the flush works again.
  EXPECT_TRUE(file->saveIfChanged()) << "the failed save is tried again by the worker";
  EXPECT_NE(readFile(file->recordPath()), saved);
}

TEST_F(PartFileTest, NamesFromTheNetworkNeverLeaveTheIncomingDirectory) {
  struct Row {
    const char* name;
    std::string given;
    std::string stored;
  };
  const std::vector<Row> rows = {
      {"plain", "song.mp3", "song.mp3"},
      {"climbing out", "../../etc/passwd", ".._.._etc_passwd"},
      {"absolute", "/etc/passwd", "_etc_passwd"},
      {"dot", ".", "_."},
      {"dot dot", "..", "_.."},
      {"empty", "", "_"},
      {"control characters and NUL", std::string("a\nb\tc\0d\x7f", 8), "a_b_c_d_"},
      {"UTF-8 kept", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"long names cut before a UTF-8 sequence", std::string(239, 'x') + "\xc3\xa9", std::string(239, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(safeFileName(row.given), row.stored);
  }

  // The same rules apply at completion: the name from the request is cleaned before it is used in
  // the incoming directory.
  auto file = smallDownload("../escape.txt");
  arrive(*file, 0, text(kSmallText));
  ASSERT_TRUE(file->complete(settings()));
  EXPECT_EQ(ScratchDirs::names(dirs_.incoming()), std::vector<std::string>{".._escape.txt"});
  // The scratch root still holds only its two directories, so nothing was written outside
  // incoming.
  EXPECT_EQ(ScratchDirs::names(dirs_.root()), (std::vector<std::string>{"incoming", "temp"}));
}

TEST_F(PartFileTest, AFinishedDownloadNeverTakesOneOfTheClientsOwnNames) {
  // Names the client uses for its own files get a leading "_" when a download would finish under
  // them.
  for (const char* name : {"CD_Clint.so", "pref.met"}) {
    SCOPED_TRACE(name);
    ScratchDirs dirs;
    auto file = std::make_shared<PartFile>(owner_, dirs.temp().string());
    ASSERT_TRUE(file->create(smallRecord(name)));
    arrive(*file, 0, text(kSmallText));
    CompletionSettings s;
    s.incoming_dir = dirs.incoming().string();
    ASSERT_TRUE(file->complete(s));
    EXPECT_EQ(ScratchDirs::names(dirs.incoming()), std::vector<std::string>{std::string("_") + name});
  }
}

TEST_F(PartFileTest, AnEmptyFileCompletesAtOnce) {
  PartRecord record = smallRecord("empty");
  uint32_t zero = 0;
  // The size is set to zero in place of 20.
  record.setTag(MetaTag::wireName(SPECIAL_SIZE), &zero);
  record.setHash(MD4Hash(hex("31d6cfe0d16ae931b73c59d7e0c089c0").data()));
  auto file = newFile();
  ASSERT_TRUE(file->create(record));
  // A zero-byte file starts with no gaps, so it can complete without any write.
  EXPECT_TRUE(file->gaps().isEmpty());
  ASSERT_TRUE(file->complete(settings()));
  EXPECT_EQ(readFile(dirs_.incoming() / "empty"), Bytes());
}

}  // namespace
