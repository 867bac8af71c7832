/*
 * Checks MetaTag's byte format, reading, writing, text output and special-tag table. A tag is
 * written as a type byte, a 16-bit little-endian name length, the name, and then a value whose
 * form depends on the type. A one-byte name is read as a special id with its own display name and
 * flags. encode and decode pass tags through memory streams, so tests compare exact bytes and can
 * check how many bytes a read used. Reading short or lying input throws u9_err, an unknown type
 * gives a null tag, and writing into a full fixed-size stream returns false with a logged line.
 */
#include "formats/meta_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats_test_util.h"
#include "u9min/memory/bool_array.h"

namespace {

// Writes the tag into a growing stream. A false return fails the test, but the bytes are still
// returned.
Bytes encode(const MetaTag& tag) {
  u9_memory_stream out;
  EXPECT_TRUE(tag.toBytes(out));
  return written(out);
}

// Reads one tag from the start of the bytes. When asked, it also reports the stream position
// afterwards, which is how many bytes the read used.
std::unique_ptr<MetaTag> decode(const Bytes& bytes, uint32_t* consumed = nullptr) {
  ByteReader reader(bytes);
  auto tag = MetaTag::tagFromBytes(reader.stream());
  if (consumed) *consumed = reader.position();
  return tag;
}

// With no name, the length is 1 and the name byte is 0x6E, yet the tag reads back with a null name
// and special id 0. The integer 5 takes four little-endian bytes, giving 1 + 2 + 1 + 4 = 8 bytes
// in all.
TEST(MetaTagBytes, NamelessInteger) {
  const uint32_t five = 5;
  auto tag = MetaTag::makeTag(TAG_INT, nullptr, &five);
  const Bytes expected = bytesOf({0x03, 0x01, 0x00, 0x6E, 0x05, 0x00, 0x00, 0x00});
  EXPECT_EQ(encode(*tag), expected);
  EXPECT_EQ(tag->byteSize(), 8u);

  auto back = decode(expected);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->name().is_null());
  EXPECT_EQ(back->specialId(), 0);
  EXPECT_EQ(static_cast<MetaTagInt&>(*back).value(), 5u);
}

// makeSpecialTag writes the one-byte name 0x02 for SPECIAL_SIZE. Reading it back gives id 2, the
// display name Size, and a tag that can be neither edited nor removed. The value 1000 is 0x03E8,
// written E8 03 00 00.
TEST(MetaTagBytes, WellKnownSize) {
  const uint32_t size = 1000;
  auto tag = MetaTag::makeSpecialTag(SPECIAL_SIZE, &size);
  const Bytes expected = bytesOf({0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x00, 0x00});
  EXPECT_EQ(encode(*tag), expected);

  auto back = decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->specialId(), 2);
  EXPECT_STREQ(back->displayName(), "Size");
  EXPECT_FALSE(back->isEditable());
  EXPECT_FALSE(back->isRemovable());
}

// Each type: its exact bytes, its byteSize and a faithful read back.
TEST(MetaTagBytes, EveryTypeRoundTrips) {
  MD4Hash hash;
  hash.fromHex("000102030405060708090a0b0c0d0e0f");
  const float one_half = 1.5f;
  const uint8_t yes = 1;
  BoolArray bits(10);
  bits.set(0, true);
  bits.set(5, true);
  const uint8_t blob_bytes[] = {0xDE, 0xAD, 0xBE};
  const BlobValue blob{3, blob_bytes};
  struct Row {
    const char* name;
    int type;
    const void* value;
    Bytes value_bytes;
  };
  // Value forms: a hash is its 16 raw bytes, and a string is a 16-bit length and its text, with a
  // null string as length 0. A float is its 4 IEEE bytes (1.5 is 0x3FC00000, written
  // little-endian), and a bool is one byte. A bit array is a 16-bit bit count and then bytes with
  // bit i at bit i % 8 of byte i / 8, so bits 0 and 5 of 10 give 0x21 0x00. A blob is a 32-bit
  // count and its bytes. A null value writes the empty form.
  const Row rows[] = {
      {"hash", TAG_HASH, &hash, bytesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
      {"string", TAG_STRING, "abc", bytesOf({0x03, 0x00, 'a', 'b', 'c'})},
      {"null string", TAG_STRING, nullptr, bytesOf({0x00, 0x00})},
      {"float", TAG_FLOAT, &one_half, bytesOf({0x00, 0x00, 0xC0, 0x3F})},
      {"bool", TAG_BOOL, &yes, bytesOf({0x01})},
      {"bit array of 10", TAG_BOOL_ARRAY, &bits, bytesOf({0x0A, 0x00, 0x21, 0x00})},
      {"empty bit array", TAG_BOOL_ARRAY, nullptr, bytesOf({0x00, 0x00})},
      {"blob", TAG_BLOB, &blob, bytesOf({0x03, 0x00, 0x00, 0x00, 0xDE, 0xAD, 0xBE})},
      {"empty blob", TAG_BLOB, nullptr, bytesOf({0x00, 0x00, 0x00, 0x00})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto tag = MetaTag::makeTag(row.type, "tg", row.value);
    // Every row uses the two-byte name tg, so the expected bytes are the type, 02 00, 't', 'g' and
    // then the value; byteSize must equal that total.
    const Bytes expected = bytesOf({row.type, 0x02, 0x00, 't', 'g'}) + row.value_bytes;
    EXPECT_EQ(encode(*tag), expected);
    EXPECT_EQ(tag->byteSize(), expected.size());

    uint32_t consumed = 0;
    auto back = decode(expected, &consumed);
    ASSERT_TRUE(back);
    // A consumed count equal to the length shows the reader stops right after the value, leaving
    // any following bytes for the next tag.
    EXPECT_EQ(consumed, expected.size());
    EXPECT_EQ(back->type(), row.type);
    // The decoded tag and a clone must both write the same bytes, so neither one loses any part of
    // the value.
    EXPECT_EQ(encode(*back), expected);
    EXPECT_EQ(encode(*tag->clone()), expected);
  }
}

// The size is 1 type byte + 2 length bytes + 6 name bytes + 2 length bytes + 3 text bytes = 14.
TEST(MetaTagBytes, StringTagWithName) {
  auto tag = MetaTag::makeTag(TAG_STRING, "Artist", "abc");
  const Bytes expected = bytesOf({0x02, 0x06, 0x00}) + textBytes("Artist") + bytesOf({0x03, 0x00}) + textBytes("abc");
  EXPECT_EQ(expected.size(), 14u);
  EXPECT_EQ(encode(*tag), expected);
  EXPECT_EQ(tag->byteSize(), 14u);
}

// A one-byte name becomes the special id, read as a signed byte. 0x0B gives 11 and its display
// name, 0x80 gives -128, and a plain letter gives its own code, with the letter as display name. A
// zero-length name is still not null and has id 0.
TEST(MetaTagBytes, OneByteNamesGiveSpecialIds) {
  struct Row {
    const char* name;
    uint8_t name_byte;
    int id;
    const char* display;
  };
  const Row rows[] = {
      {"Description", 0x0B, 11, "Description"},
      {"high byte", 0x80, -128, "\x80"},
      {"plain letter", 'x', 'x', "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto tag = decode(bytesOf({0x02, 0x01, 0x00, row.name_byte, 0x01, 0x00, 'v'}));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->specialId(), row.id);
    EXPECT_STREQ(tag->displayName(), row.display);
  }
  auto empty_name = decode(bytesOf({0x05, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->specialId(), 0);
  EXPECT_FALSE(empty_name->name().is_null());
}

// Zero bits write only a zero count. Eight bits with bit 7 set write 0x80 followed by 0x00, so
// byteSize is 1 + 2 + 1 + 2 + 2 = 8.
TEST(MetaTagBytes, BitArraySizes) {
  BoolArray none(0);
  auto empty = MetaTag::makeTag(TAG_BOOL_ARRAY, "b", &none);
  EXPECT_EQ(encode(*empty), bytesOf({0x06, 0x01, 0x00, 'b', 0x00, 0x00}));

  BoolArray eight(8);
  eight.set(7, true);
  auto full = MetaTag::makeTag(TAG_BOOL_ARRAY, "b", &eight);
  EXPECT_EQ(encode(*full), bytesOf({0x06, 0x01, 0x00, 'b', 0x08, 0x00, 0x80, 0x00}));
  EXPECT_EQ(full->byteSize(), 8u);
}

// Any nonzero byte reads as true, and writing turns it back into 0x01.
TEST(MetaTagBytes, BoolReadsAnyNonzeroAsTrue) {
  auto tag = decode(bytesOf({0x05, 0x01, 0x00, 'b', 0x02}));
  ASSERT_TRUE(tag);
  EXPECT_TRUE(static_cast<MetaTagBool&>(*tag).value());
  EXPECT_EQ(encode(*tag), bytesOf({0x05, 0x01, 0x00, 'b', 0x01}));
}

// The unknown type byte 9 logs two lines and gives a null tag. makeTag with type 0 also returns
// null.
TEST(MetaTagRead, UnknownTypeIsLoggedAndRefused) {
  LogCapture log;
  EXPECT_FALSE(decode(bytesOf({0x09, 0x01, 0x00, 'n'})));
  EXPECT_EQ(log.text(), "ERROR: unknown type MetaTag::makeTag() 9\nerror in tag from bytes\n");
  EXPECT_FALSE(MetaTag::makeTag(0, "x", nullptr));
}

// Lengths and counts from the stream are checked against the bytes that can follow.
TEST(MetaTagRead, ShortOrLyingInputRaises) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  // Each row announces more bytes than remain or stops partway through a field. The blob count F0
  // FF FF FF is 4,294,967,280, and FF FF is 65535, both far beyond the bytes that follow.
  const Row rows[] = {
      {"blob count far beyond the stream", bytesOf({0x07, 0x01, 0x00, 'b', 0xF0, 0xFF, 0xFF, 0xFF, 1, 2})},
      {"blob one byte short", bytesOf({0x07, 0x01, 0x00, 'b', 0x03, 0x00, 0x00, 0x00, 1, 2})},
      {"string longer than the stream", bytesOf({0x02, 0x01, 0x00, 's', 0x10, 0x00, 'a'})},
      {"string length FF FF", bytesOf({0x02, 0x01, 0x00, 's', 0xFF, 0xFF})},
      {"bit array short", bytesOf({0x06, 0x01, 0x00, 'b', 0xFF, 0xFF, 0x00})},
      {"integer cut", bytesOf({0x03, 0x01, 0x00, 'i', 0x01, 0x02})},
      {"hash cut", bytesOf({0x01, 0x01, 0x00, 'h', 0x01, 0x02})},
      {"name cut", bytesOf({0x03, 0x05, 0x00, 'a'})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(decode(row.bytes), u9_err);
  }
}

// A stream that cannot tell its size (a socket-like source) still never makes the
// reader allocate what does not arrive.
class SizelessStream : public u9_stream {
 public:
  explicit SizelessStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint32_t read(void* buffer, uint32_t count) override {
    // Returns at most what remains, and 0 at the end, without ever telling the reader a total
    // size.
    const uint32_t n = std::min<uint32_t>(count, uint32_t(bytes_.size() - at_));
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  // Writes are refused by returning 0 bytes.
  uint32_t write(const void*, uint32_t) override { return 0; }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// The first blob announces 0x80000000 bytes but only 3 follow, so the read must throw. The second
// announces 3 and is read whole.
TEST(MetaTagRead, BlobFromSizelessStream) {
  SizelessStream lying(bytesOf({0x07, 0x01, 0x00, 'b', 0x00, 0x00, 0x00, 0x80, 1, 2, 3}));
  EXPECT_THROW(MetaTag::tagFromBytes(lying), u9_err);

  SizelessStream honest(bytesOf({0x07, 0x01, 0x00, 'b', 0x03, 0x00, 0x00, 0x00, 1, 2, 3}));
  auto tag = MetaTag::tagFromBytes(honest);
  ASSERT_TRUE(tag);
  EXPECT_EQ(static_cast<MetaTagBlob&>(*tag).count(), 3u);
  EXPECT_EQ(static_cast<MetaTagBlob&>(*tag).bytes()[2], 3);
}

// Each tag is larger than the 8-byte fixed block, so toBytes returns false, and the log names the
// step that ran out of room. For example, the name Artist alone needs 1 + 2 + 6 = 9 bytes, and the
// tag with name "a" needs 4 bytes before its 10-byte string value.
TEST(MetaTagWrite, ShortStreamIsReportedNotClaimed) {
  struct Row {
    const char* name;
    std::unique_ptr<MetaTag> tag;
    const char* log;
  };
  Row rows[] = {
      {"name does not fit", MetaTag::makeTag(TAG_STRING, "Artist", "x"), "**U9 error in MetaTag::toBytes()\n"},
      {"string value does not fit", MetaTag::makeTag(TAG_STRING, "a", "abcdefgh"),
       "**U9 error in MetaTagString::toBytes()\n"},
      {"integer does not fit", MetaTag::makeTag(TAG_INT, "abc", nullptr), "**U9 error in MetaTag::toBytes()\n"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t block[8];
    u9_memory_stream fixed(block, sizeof block);
    LogCapture log;
    EXPECT_FALSE(row.tag->toBytes(fixed));
    EXPECT_EQ(log.text(), row.log);
  }
}

// toText writes at most length - 1 characters plus the terminator. A length of 5 cuts 4294967295
// to 4294 and hello to hell, while 6 keeps hello whole. Null strings, bit arrays and blobs leave
// the buffer as it was.
TEST(MetaTagText, ValuesAsText) {
  // Integer tags are unsigned: sizes from 2 GiB to 4 GiB never show as negative.
  const uint32_t two_gib = 0x80000000u, three_gib = 0xC0000000u, largest = 0xFFFFFFFFu;
  const float one_half = 1.5f;
  const uint8_t yes = 1;
  MD4Hash hash;
  hash.fromHex("31d6cfe0d16ae931b73c59d7e0c089c0");
  struct Row {
    const char* name;
    int type;
    const void* value;
    uint32_t length;
    const char* text;
  };
  const Row rows[] = {
      {"integer 2^31", TAG_INT, &two_gib, 64, "2147483648"},
      {"integer 3 GiB", TAG_INT, &three_gib, 64, "3221225472"},
      {"integer 2^32 - 1", TAG_INT, &largest, 64, "4294967295"},
      {"integer cut", TAG_INT, &largest, 5, "4294"},
      {"float", TAG_FLOAT, &one_half, 64, "1.500000"},
      {"true", TAG_BOOL, &yes, 64, "true"},
      {"false", TAG_BOOL, nullptr, 64, "false"},
      {"hash", TAG_HASH, &hash, 64, "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"string fits", TAG_STRING, "hello", 6, "hello"},
      {"string cut", TAG_STRING, "hello", 5, "hell"},
      {"null string untouched", TAG_STRING, nullptr, 64, "keep"},
      {"bit array untouched", TAG_BOOL_ARRAY, nullptr, 64, "keep"},
      {"blob untouched", TAG_BLOB, nullptr, 64, "keep"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto tag = MetaTag::makeTag(row.type, "t", row.value);
    char buffer[64] = "keep";
    tag->toText(buffer, row.length);
    EXPECT_STREQ(buffer, row.text);
  }
}

// The special table maps an id to its type, display name and editable flag, and id 0 has type 0.
// After setSpecialDisplayName, a tag created earlier shows the new name; the table is shared, so
// Name is restored for the other tests. Ordinary named tags show their own name and can be edited
// and removed.
TEST(SpecialTable, TypesFlagsAndSettableNames) {
  EXPECT_EQ(MetaTag::specialType(SPECIAL_PART_HASH), TAG_HASH);
  EXPECT_EQ(MetaTag::specialType(SPECIAL_NAME), TAG_STRING);
  EXPECT_EQ(MetaTag::specialType(SPECIAL_PARTS), TAG_INT);
  EXPECT_EQ(MetaTag::specialType(0), 0);
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_COLLECTION_TYPE), "Collection Type");
  EXPECT_STREQ(MetaTag::specialDisplayName(SPECIAL_QTIME), "QTime");
  EXPECT_TRUE(MetaTag::specialEditable(SPECIAL_DESCRIPTION));
  EXPECT_FALSE(MetaTag::specialEditable(SPECIAL_TYPE));

  auto name = MetaTag::makeSpecialTag(SPECIAL_NAME, "file.txt");
  ASSERT_TRUE(name);
  EXPECT_STREQ(name->displayName(), "Name");
  MetaTag::setSpecialDisplayName(SPECIAL_NAME, "Nom");
  EXPECT_STREQ(name->displayName(), "Nom");
  MetaTag::setSpecialDisplayName(SPECIAL_NAME, "Name");

  auto ordinary = MetaTag::makeTag(TAG_INT, "Bitrate", nullptr);
  EXPECT_STREQ(ordinary->displayName(), "Bitrate");
  EXPECT_TRUE(ordinary->isEditable());
  EXPECT_TRUE(ordinary->isRemovable());

  LogCapture log;
  // Id 40 has no entry in the table, so makeTag logs type 0 and returns null.
  EXPECT_FALSE(MetaTag::makeSpecialTag(40, nullptr));
  EXPECT_EQ(log.text(), "ERROR: unknown type MetaTag::makeTag() 0\n");
}

// After setValue on a blob, valuePtr holds the given bytes, and setting null empties it to count
// 0. For a bit array, null clears every bit but keeps the size of 4. A string's valuePtr is its C
// text.
TEST(MetaTagValue, SetValueAndValuePtr) {
  auto blob = MetaTag::makeTag(TAG_BLOB, "b", nullptr);
  EXPECT_EQ(blob->valuePtr(), nullptr);
  const uint8_t bytes[] = {9, 8};
  const BlobValue value{2, bytes};
  blob->setValue(&value);
  EXPECT_EQ(std::memcmp(blob->valuePtr(), bytes, 2), 0);
  blob->setValue(nullptr);
  EXPECT_EQ(static_cast<MetaTagBlob&>(*blob).count(), 0u);

  BoolArray bits(4);
  bits.set(1, true);
  auto array = MetaTag::makeTag(TAG_BOOL_ARRAY, "a", &bits);
  EXPECT_EQ(static_cast<const BoolArray*>(array->valuePtr())->get(1), 1);
  array->setValue(nullptr);
  EXPECT_EQ(static_cast<const BoolArray*>(array->valuePtr())->get(1), 0);
  EXPECT_EQ(static_cast<const BoolArray*>(array->valuePtr())->size(), 4);

  auto text = MetaTag::makeTag(TAG_STRING, "s", "abc");
  EXPECT_STREQ(static_cast<const char*>(text->valuePtr()), "abc");
}

}  // namespace
