/*
 * Tests importFile, which gives a Meta or FileRecord its tags from a file's extension and, for
 * some kinds, from what readers find in its bytes. The fixture writes each test's bytes into a
 * scratch directory, imports them, and turns the tags into (display name, text) pairs. Every
 * accepted import starts with Name and Size, followed by kind-dependent tags whose order the
 * vector comparison checks. Helpers build ID3v1 tags, RIFF chunks and minimal AVI files.
 */
#include "media/importer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/md4_hash.h"
#include "media_test_util.h"
#include "records/file_record.h"
#include "support/log_capture.h"

namespace {

using support::Bytes;
using support::bytes;
using support::join;
using support::le32;
using support::text;

const Bytes kMp3Frame = bytes({0xFF, 0xFB, 0x90, 0x64});  // MPEG-1 layer III, 128 kbit/s, 44100 Hz

// 128 bytes in all: 3 + 3 * 30 + 4 + 28, then a 0 and a nonzero track byte, then the genre. Titles
// are space padded, so the importer must trim them.
Bytes id3(const std::string& title, const std::string& artist, const std::string& album) {
  return join({text("TAG"), field(title, 30, ' '), field(artist, 30, ' '), field(album, 30, ' '), text("2001"),
               field("", 28), bytes({0, 3}), bytes({12})});
}

// A RIFF chunk: id, little-endian 32-bit size of the data alone, then the data. No pad byte is
// added; every size built in this file is even.
Bytes chunk(const char* id, const Bytes& data) { return join({text(id), le32(uint32_t(data.size())), data}); }

// An AVI file whose one video stream has `handler`, `scale`, `rate` and `frames`, and the
// 8 bytes of chunk header that each frame takes at least.
Bytes aviFile(const char* handler, uint32_t scale, uint32_t rate, uint32_t frames) {
  // The strh data is 56 bytes, with scale at offset 20, rate at 24 and the frame count at 32. The
  // test rows expect frames * scale / rate seconds: 135000 * 1 / 25 = 5400 s, shown as 01:30:00.
  const Bytes strh = chunk("strh", join({text("vids"), text(handler), fill(12), le32(scale), le32(rate), fill(4),
                                         le32(frames), fill(20)}));
  // The first LIST ends up at byte 12 of the file, its size at 16..19, "avih" at 24 and avih's
  // size at 28; DamagedMediaGetsNameAndSizeOnly overwrites those offsets.
  const Bytes hdrl = chunk("LIST", join({text("hdrl"), chunk("avih", fill(56)), chunk("LIST", join({text("strl"), strh}))}));
  // Eight filler bytes per frame make the file size grow with the frame count. This is what brings
  // the bitrate to about 1 kbit/s: roughly 1,080,200 * 8 / 5400 s is about 1600 bit/s, which the
  // importer reports as 1.
  const Bytes movi = chunk("LIST", join({text("movi"), fill(size_t(frames) * 8)}));
  // The RIFF size counts "AVI " and both lists, but not the 8 bytes of the RIFF id and size.
  return join({text("RIFF"), le32(uint32_t(4 + hdrl.size() + movi.size())), text("AVI "), hdrl, movi});
}

// All tests share one scratch directory, so importAs with a name already written overwrites that
// file.
class Import : public testing::Test {
 protected:
  // Imports `content` saved as `name`; the tags, or a failed assertion.
  Tags importAs(const std::string& name, const Bytes& content) {
    dir_.write(name, content);
    // A fresh Meta for each call keeps tags from leaking between rows.
    Meta meta;
    // EXPECT rather than ASSERT lets a refused import still return its (empty) tags, so the row's
    // comparison shows the difference.
    EXPECT_TRUE(importFile(meta, dir_.file(name), name));
    return tagsOf(meta);
  }
  // Size is the decimal byte count of the whole file, ID3v1 tag included.
  static Tags base(const std::string& name, size_t size) { return {{"Name", name}, {"Size", std::to_string(size)}}; }
  static Tags plus(Tags tags, const Tags& more) {
    tags.insert(tags.end(), more.begin(), more.end());
    return tags;
  }

  support::ScratchDir dir_{"media"};
};

TEST_F(Import, TagsByKindOfFile) {
  // Frames of 417 bytes (144 * 128000 / 44100), the last one cut by the end.
  const Bytes cbr = frames(kMp3Frame, 417, 6000000);
  // 1004 bytes of frames last under a second, hence 00:00. The empty artist produces no Artist
  // tag, while year and track produce no tags at all.
  const Bytes tagged = join({frames(kMp3Frame, 417, 1004), id3("Padded title   ", "", "Album")});
  // Bytes the importer recognises as a collection whatever the name; under an archive extension
  // such as .zip, the extension wins instead.
  const Bytes collection = join({bytes({0x0A, 0x00}), text("collectio2"), bytes({0x0E, 0, 0, 0, 0, 0, 0, 0, 0})});
  struct Row {
    const char* name;
    std::string file;
    Bytes content;
    Tags more;  // after "Name" and "Size"
  };
  // An mp3 name needs a frame header to get any kind tags at all: 300,000 bytes of 0xFF get only
  // Name and Size. Other kinds keep their Type and Format from the name alone. An AVI with rate 0
  // keeps its codec but gets no length or bitrate.
  const std::vector<Row> rows = {
      {"CBR 128 of 6,000,000 bytes", "song.mp3", cbr,
       {{"Type", "Audio"}, {"Format", "mp3"}, {"length", "06:15"}, {"bitrate", "128"}}},
      {"upper-case extension", "song.MP3", cbr,
       {{"Type", "Audio"}, {"Format", "mp3"}, {"length", "06:15"}, {"bitrate", "128"}}},
      {"padded title, empty artist", "t.mp3", tagged,
       {{"Type", "Audio"}, {"Format", "mp3"}, {"Album", "Album"}, {"Title", "Padded title"}, {"length", "00:00"},
        {"bitrate", "128"}}},
      {"the extension alone", ".mp3", cbr, {}},
      {"mp3 without a frame", "noise.mp3", fill(300000, 0xFF), {}},
      {"ogg", "a.OGG", fill(10), {{"Type", "Audio"}, {"Format", "ogg"}}},
      {"mod", "a.mod", fill(10), {{"Type", "Audio"}, {"Format", "mod"}}},
      // 1,080,2xx bytes in 5,400 s, and 24,2xx bytes in 120 s: 1 kbit/s each.
      {"avi", "film.avi", aviFile("DIVX", 1, 25, 135000),
       {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}, {"length", "01:30:00"}, {"bitrate", "1"}}},
      {"divx", "film.DivX", aviFile("XVID", 1, 25, 3000),
       {{"Type", "Video"}, {"Format", "divx"}, {"codec", "XVID"}, {"length", "02:00"}, {"bitrate", "1"}}},
      {"avi with rate 0", "zero.avi", aviFile("DIVX", 1, 0, 135000),
       {{"Type", "Video"}, {"Format", "avi"}, {"codec", "DIVX"}}},
      {"avi truncated", "cut.avi", Bytes(40, 'R'), {}},
      {"jpg", "photo.jpg", fill(10), {{"Type", "Image"}, {"Format", "jpeg"}, {"Artist", ""}}},
      {"png", "a.png", {}, {{"Type", "Image"}, {"Format", "png"}, {"Artist", ""}}},
      {"mpeg", "a.mpeg", {}, {{"Type", "Video"}, {"Format", "mpeg"}}},
      {"wmv", "a.wmv", {}, {{"Type", "Video"}, {"Format", "wmv"}}},
      {"rar", "a.rar", {}, {{"Type", "Pro"}, {"Format", "rar"}}},
      {"iso", "disc.ISO", {}, {{"Type", "Pro"}, {"Format", "iso"}}},
      {"collection", "set.tnc", collection, {{"Type", "Col"}}},
      {"collection under an archive name", "set.zip", collection, {{"Type", "Pro"}, {"Format", "zip"}}},
      {"unknown", "notes.xyz", text("hello"), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The content size, not the name, gives the expected Size.
    EXPECT_EQ(importAs(row.file, row.content), plus(base(row.file, row.content.size()), row.more));
  }
}

// Every extension the importers know, by its Type and Format, letters in any case: the
// ones the first importers knew keep theirs; a file that no reader can time keeps the
// Type its extension gives.
TEST_F(Import, TypeAndFormatByExtension) {
  struct Row {
    const char* file;
    const char* type;
    const char* format;
  };
  // Only the last extension counts, so "a.tar.gz" has Format gz. Some extensions map to a
  // different Format text, such as jpg, jpeg and oga.
  const std::vector<Row> rows = {
      // The first importers' extensions.
      {"a.ogg", "Audio", "ogg"},    {"a.mod", "Audio", "mod"},      {"a.bmp", "Image", "bmp"},
      {"a.gif", "Image", "gif"},    {"a.png", "Image", "png"},      {"a.jpg", "Image", "jpeg"},
      {"a.rm", "Video", "rm"},      {"a.mov", "Video", "mov"},      {"a.asf", "Video", "asf"},
      {"a.mpg", "Video", "mpg"},    {"a.mpeg", "Video", "mpeg"},    {"a.m2v", "Video", "m2v"},
      {"a.wmv", "Video", "wmv"},    {"a.vcd", "Video", "vcd"},      {"a.exe", "Pro", "exe"},
      {"a.zip", "Pro", "zip"},      {"a.rar", "Pro", "rar"},        {"a.ace", "Pro", "ace"},
      {"a.sit", "Pro", "sit"},      {"a.iso", "Pro", "iso"},
      // Today's.
      {"a.mp4", "Video", "mp4"},    {"a.M4V", "Video", "m4v"},      {"a.mkv", "Video", "mkv"},
      {"a.WebM", "Video", "webm"},  {"a.MOV", "Video", "mov"},      {"a.flac", "Audio", "flac"},
      {"a.Opus", "Audio", "opus"},  {"a.OGG", "Audio", "ogg"},      {"a.oga", "Audio", "ogg"},
      {"a.m4a", "Audio", "m4a"},    {"a.AAC", "Audio", "aac"},      {"a.wav", "Audio", "wav"},
      {"a.TXT", "Doc", "txt"},      {"a.pdf", "Doc", "pdf"},        {"a.epub", "Doc", "epub"},
      {"a.odt", "Doc", "odt"},      {"a.docx", "Doc", "docx"},      {"a.PNG", "Image", "png"},
      {"a.webp", "Image", "webp"},  {"a.jpeg", "Image", "jpeg"},    {"a.7z", "Pro", "7z"},
      {"a.tar.gz", "Pro", "gz"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // Bytes that no reader takes for its format.
    const Bytes content = text("not a media file");
    Tags more = {{"Type", row.type}, {"Format", row.format}};
    // Every image import also adds an empty Artist tag.
    if (std::string(row.type) == "Image") more.push_back({"Artist", ""});
    EXPECT_EQ(importAs(row.file, content), plus(base(row.file, content.size()), more));
  }
  // None of these ends in a known extension with at least one character before the dot, so each
  // gets only Name and Size.
  for (const char* name : {".pdf", "pdf", "a.pdf.part", "a.webm~"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(importAs(name, text("x")), base(name, 1));
  }
}

// The kinds added to the first importers' run after the collection importer: a collection
// published under such a name is still found as a collection.
TEST_F(Import, CollectionKeepsItsTypeUnderTodaysExtensions) {
  const Bytes collection = join({bytes({0x0A, 0x00}), text("collectio2"), bytes({0x0E, 0, 0, 0, 0, 0, 0, 0, 0})});
  // Names with spaces and each newer extension kind; the content check still yields only Type Col.
  for (const char* name : {"reading list.pdf", "mix.flac", "films.mkv", "set.7z"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(importAs(name, collection), plus(base(name, collection.size()), {{"Type", "Col"}}));
  }
}

TEST_F(Import, DamagedMediaGetsNameAndSizeOnly) {
  // Captures the log during this test, so the counts below see only these four imports.
  support::LogCapture log;
  Bytes huge_list = aviFile("DIVX", 1, 25, 100);
  // Bytes 16..19 are the hdrl LIST's size: set to 0xFFFFFFFF, the list claims far more than the
  // file holds.
  huge_list[16] = 0xFF, huge_list[17] = 0xFF, huge_list[18] = 0xFF, huge_list[19] = 0xFF;
  Bytes bad_main = aviFile("DIVX", 1, 25, 100);
  // 52 instead of 56 makes avih the wrong size; this is the one import expected to log.
  bad_main[28] = 52;  // "avih" size
  // short.mp3 is 53 bytes with no frame header. sync.mp3 is 204,804 bytes of 0xFF, running through
  // the frame scan's whole range without a valid header.
  const std::vector<std::pair<std::string, Bytes>> rows = {
      {"huge.avi", huge_list},
      {"badmain.avi", bad_main},
      {"short.mp3", join({text("TAG"), fill(50, 'x')})},
      {"sync.mp3", fill(204804, 0xFF)},
  };
  for (const auto& [name, content] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(importAs(name, content), base(name, content.size()));
  }
  // Exactly one message means huge.avi fails without logging this line.
  EXPECT_EQ(log.count("AVI header not correct size!\n"), 1u);
  EXPECT_FALSE(log.contains("Exception in import"));
}

TEST_F(Import, RefusedFilesAddNoTag) {
  Meta meta;
  EXPECT_FALSE(importFile(meta, dir_.file("missing.mp3"), "missing.mp3"));
  // A directory is refused even under a media extension.
  EXPECT_FALSE(importFile(meta, dir_.str(), "dir.avi"));  // not a regular file
  // A refused file gets not even Name and Size.
  EXPECT_EQ(meta.tagCount(), 0u);
}

TEST_F(Import, FileRecordGetsItsPathAndKeepsOneTagPerName) {
  dir_.write("a.jpg", "x");
  FileRecord record;
  ASSERT_TRUE(importFile(record, dir_.file("a.jpg"), "a.jpg"));
  EXPECT_EQ(record.path(), dir_.file("a.jpg"));
  // Importing the changed file again updates the tags in place.
  dir_.write("a.jpg", "xyz");
  // Comparing the whole list after a second import proves Size became 3 and that no tag was added
  // twice.
  ASSERT_TRUE(importFile(record, dir_.file("a.jpg"), "a.jpg"));
  EXPECT_EQ(tagsOf(record), plus(base("a.jpg", 3), {{"Type", "Image"}, {"Format", "jpeg"}, {"Artist", ""}}));
}

TEST_F(Import, RecordsOfAnOlderImportAreKnownByWhatTheyLack) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, const char*>> specials;  // well-known tags set
    const char* length;                                  // "length", or null for none
    bool outdated;
  };
  // Outdated means either no Type at all, or Video or Audio without a "length" tag. Images and
  // documents never have a playing time, so its absence does not count.
  const Row rows[] = {
      {"name and size only: the kind was not known", {}, nullptr, true},
      {"a video without a playing time", {{SPECIAL_TYPE, "Video"}, {SPECIAL_FORMAT, "avi"}}, nullptr, true},
      {"an audio file without a playing time", {{SPECIAL_TYPE, "Audio"}}, nullptr, true},
      {"a video with its playing time", {{SPECIAL_TYPE, "Video"}}, "0:10", false},
      {"an image (it has no playing time)", {{SPECIAL_TYPE, "Image"}, {SPECIAL_FORMAT, "jpeg"}}, nullptr, false},
      {"a document", {{SPECIAL_TYPE, "Doc"}}, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileRecord record;
    // Each row starts from a fresh record that has only name and size, as an older import would
    // leave it.
    record.setOrAddSpecialString(SPECIAL_NAME, "file");
    record.setOrAddSpecialInt(SPECIAL_SIZE, 10);
    for (const auto& [id, value] : row.specials) record.setOrAddSpecialString(id, value);
    if (row.length) record.setOrAddTag("length", row.length, TAG_STRING);
    EXPECT_EQ(tagsMayBeOutdated(record), row.outdated);
  }
  // Imported again, such a video gets the playing time its header states, and no longer
  // counts as outdated.
  dir_.write("film.avi", aviFile("divx", 1, 25, 250));
  FileRecord old;
  old.setOrAddSpecialString(SPECIAL_NAME, "film.avi");
  old.setOrAddSpecialString(SPECIAL_TYPE, "Video");
  ASSERT_TRUE(tagsMayBeOutdated(old));
  // Importing into the existing record adds the length, which clears the outdated state.
  ASSERT_TRUE(importFile(old, dir_.file("film.avi"), "film.avi"));
  EXPECT_FALSE(tagsMayBeOutdated(old));
}

TEST_F(Import, ExtensionTest) {
  struct Row {
    const char* name;
    const char* extension;
    bool ends;
  };
  // Matching ignores case on both sides, needs at least one character before the dot, and must be
  // at the very end of the name; ".mpg" does not match "mpeg".
  for (const Row& row : std::vector<Row>{{"song.mp3", ".mp3", true},
                                         {"song.MP3", ".mp3", true},
                                         {"SONG.Mp3", ".mP3", true},
                                         {".mp3", ".mp3", false},
                                         {"mp3", ".mp3", false},
                                         {"a.mp3.txt", ".mp3", false},
                                         {"xmp3", ".mp3", false},
                                         {"a.mpeg", ".mpg", false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hasExtension(row.name, row.extension), row.ends);
  }
}

TEST_F(Import, CollectionFileIsHashedAsASharedFile) {
  // 9,728,000 bytes: two part digests (the whole part, then the empty one); the digests
  // are openssl's MD4 of the same bytes.
  dir_.write("c.tnc", fill(9728000, 0));
  FileRecord record;
  ASSERT_TRUE(importCollectionFile(record, dir_.file("c.tnc")));
  // importCollectionFile adds only Size, not Name or kind tags.
  EXPECT_EQ(tagsOf(record), (Tags{{"Size", "9728000"}}));
  EXPECT_EQ(record.path(), dir_.file("c.tnc"));
  ASSERT_EQ(record.partHashes().size(), 2u);
  EXPECT_EQ(record.partHashes()[0].toHex(), "d7def262a127cd79096a108e7a9fc138");
  EXPECT_EQ(record.partHashes()[1].toHex(), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(record.hash().toHex(), "fc21d9af828f92a8df64beac3357425d");

  FileRecord missing;
  // A missing file returns false and leaves the record without tags and without a path.
  EXPECT_FALSE(importCollectionFile(missing, dir_.file("none.tnc")));
  EXPECT_EQ(missing.tagCount(), 0u);
  EXPECT_TRUE(missing.path().empty());
}

}  // namespace
