/*
 * Checks the peer message builders and readers, and hashSetMatches, against exact byte layouts.
 * Builders return a Packet whose five header bytes (0xE3, then a little-endian 32-bit length
 * counting the opcode and the payload) and body are joined by wire() and compared with hand-built
 * frames. Readers take a u9_memory_stream positioned after the opcode and return false on a bad
 * body. On failure the tests check that the output object still holds its earlier values. On
 * success they check how far the stream position moved.
 */
#include "formats/peer_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/wire_bytes.h"
#include "u9min/threads/error.h"

using support::bytes;
using support::Bytes;
using support::hex;
using support::join;
using support::le16;
using support::text;
using support::le32;

namespace {

// A two-part file: 9,728,000 x 'A' then 1000 x 'B', its part digests and its hash.
const char* const kPartA = "4aa78db364cbb0b323b6f0b53d7a8a98";
const char* const kPartB = "dfd30a40a2e6dfb0a76d735f41701adb";
const char* const kFilmHash = "0b589a8e6df7ef9a7929780c365eb279";

// A file hash that appears nowhere else, and its bytes as they travel.
const char* const kFile = "00112233445566778899aabbccddeeff";

// Turns 32 hex digits into an MD4Hash; the Bytes temporary from hex() lives until the end of the
// full expression, so the pointer handed to the constructor stays valid while it copies.
MD4Hash md4(const char* digits) { return MD4Hash(hex(digits).data()); }

// The frame as Packet::send puts it on the wire: the five header bytes, then the body.
Bytes wire(const Packet& packet) {
  // bodyLength counts the opcode byte as well as the payload, so a message with no payload has
  // bodyLength 1 and a six-byte frame.
  Bytes out(packet.header(), packet.header() + 5);
  const uint8_t* body = packet.body().data();
  if (packet.bodyLength() > 0) out.insert(out.end(), body, body + packet.bodyLength());
  return out;
}

// A stream over exactly `body`, as a handler gets it after the opcode.
struct Body {
  // Nothing is written for an empty body. The seek back to 0 lets the reader start at the first
  // byte, so the positions the tests expect are counted from the start of the body.
  explicit Body(const Bytes& bytes) {
    if (!bytes.empty()) stream.write(bytes.data(), uint32_t(bytes.size()));
    stream.seek(0);
  }
  u9_memory_stream stream;
};

// Sets the listed indices in an n-bit map; bitsOf(10, {0, 3, 9}) goes out LSB first as 0x09 0x02.
BoolArray bitsOf(int32_t n, std::initializer_list<int32_t> set) {
  BoolArray bits(n);
  for (int32_t i : set) bits.set(i, true);
  return bits;
}

// ---- Builders -------------------------------------------------------------------------

TEST(PeerMessageBuilders, FramesAreByteExact) {
  // All three starts go out before all three ends, each as little-endian 32 bits. 9728000 is
  // 0x947000, sent as 00 70 94 00, and 9729000 is 0x9473E8, sent as E8 73 94 00. The unused third
  // range is zeros.
  const uint32_t starts[3] = {0x100, 9728000, 0};
  const uint32_t ends[3] = {0x200, 9729000, 0};
  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  struct Row {
    const char* name;
    std::unique_ptr<Packet> packet;
    Bytes expected;
  };
  // Each length field is one opcode byte plus the payload: 0x11 = 1 + 16 for a bare hash, 0x15 = 1
  // + 16 + 2 + 2 for ten parts, and 0x33 = 1 + 16 + 2 + 32 for two digests. A part map takes count
  // / 8 + 1 bytes when the count is not zero, so eight bits need two bytes. A zero count takes no
  // map bytes.
  Row rows[] = {
      {"start upload", makeEmptyMessage(0x54), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x54})},
      {"upload accepted", makeEmptyMessage(0x55), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x55})},
      {"cancel transfer", makeEmptyMessage(0x56), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x56})},
      {"slot released", makeEmptyMessage(0x57), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x57})},
      {"ask shared files", makeEmptyMessage(0x4A), bytes({0xE3, 0x01, 0x00, 0x00, 0x00, 0x4A})},
      {"file request", makeFileHashMessage(0x4F, md4(kFile)),
       join({bytes({0xE3, 0x11, 0x00, 0x00, 0x00, 0x4F}), hex(kFile)})},
      {"no such file", makeFileHashMessage(0x48, md4(kFile)), support::frame(0x48, hex(kFile))},
      {"end of download", makeFileHashMessage(0x49, md4(kFile)), support::frame(0x49, hex(kFile))},
      {"status of the whole file", makeFileStatus(md4(kFile), BoolArray()),
       join({bytes({0xE3, 0x13, 0x00, 0x00, 0x00, 0x50}), hex(kFile), bytes({0x00, 0x00})})},
      {"status of ten parts", makeFileStatus(md4(kFile), bitsOf(10, {0, 3, 9})),
       join({bytes({0xE3, 0x15, 0x00, 0x00, 0x00, 0x50}), hex(kFile), bytes({0x0A, 0x00, 0x09, 0x02})})},
      {"status of eight parts takes a second byte", makeFileStatus(md4(kFile), bitsOf(8, {0, 1, 2, 3, 4, 5, 6, 7})),
       support::frame(0x50, join({hex(kFile), bytes({0x08, 0x00, 0xFF, 0x00})}))},
      {"hash set of two parts", makeHashSet(md4(kFilmHash), {md4(kPartA), md4(kPartB)}),
       join({bytes({0xE3, 0x33, 0x00, 0x00, 0x00, 0x52}), hex(kFilmHash), bytes({0x02, 0x00}), hex(kPartA),
             hex(kPartB)})},
      {"empty hash set", makeHashSet(md4(kFile), {}), support::frame(0x52, join({hex(kFile), bytes({0, 0})}))},
      {"file name", makeFileName(md4(kFile), "film.avi"),
       join({bytes({0xE3, 0x1B, 0x00, 0x00, 0x00, 0x59}), hex(kFile), bytes({0x08, 0x00}), text("film.avi")})},
      {"empty file name", makeFileName(md4(kFile), ""), support::frame(0x59, join({hex(kFile), bytes({0, 0})}))},
      {"request parts", makePartRequest(md4(kFile), starts, ends),
       join({bytes({0xE3, 0x29, 0x00, 0x00, 0x00, 0x47}), hex(kFile),
             bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x70, 0x94, 0x00, 0x00, 0x00, 0x00, 0x00}),
             bytes({0x00, 0x02, 0x00, 0x00, 0xE8, 0x73, 0x94, 0x00, 0x00, 0x00, 0x00, 0x00})})},
      {"sending part", makeSendingPart(md4(kFile), 0x105, 0x10A, hello),
       join({bytes({0xE3, 0x1E, 0x00, 0x00, 0x00, 0x46}), hex(kFile),
             bytes({0x05, 0x01, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00}), text("hello")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Asserting first keeps a null packet from being dereferenced in wire().
    ASSERT_TRUE(row.packet);
    EXPECT_EQ(wire(*row.packet), row.expected);
    // Sealed: the header states exactly what was written.
    EXPECT_EQ(row.packet->bodyLength(), row.packet->body().length());
  }
}

TEST(PeerMessageBuilders, PaddingBitsOfTheCallersMapGoOutAsZero) {
  // Three parts, all held: the map's block is 0x07 whatever the caller's block holds beyond.
  BoolArray all(3);
  // The padding bits of the caller's byte are set here. The expected 0x07 therefore shows that the
  // builder masks the bits past the part count.
  all.fill(true);  // sets the whole byte, padding included
  EXPECT_EQ(wire(*makeFileStatus(md4(kFile), all)),
            support::frame(0x50, join({hex(kFile), bytes({0x03, 0x00, 0x07})})));
}

TEST(PeerMessageBuilders, LongNamesAreCutToWhatReceiversTake) {
  struct Row {
    const char* name;
    std::string file_name;
    std::string sent;
  };
  // The limit is 1024 bytes. 1023 'a' plus the two-byte é ends at byte 1025, so é is dropped whole
  // and 1023 bytes remain. With 1022 'a' the four-byte character would end at 1026, so 1022 bytes
  // remain.
  const std::string a1024(1024, 'a');
  const Row rows[] = {
      {"exactly the limit is kept", a1024, a1024},
      {"ASCII beyond the limit", a1024 + "bcdef", a1024},
      {"a two-byte character across the limit is left out whole",
       std::string(1023, 'a') + "\xC3\xA9", std::string(1023, 'a')},
      {"a four-byte character across the limit is left out whole",
       std::string(1022, 'a') + "\xF0\x9F\x8E\xB5", std::string(1022, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto packet = makeFileName(md4(kFile), row.file_name);
    EXPECT_EQ(wire(*packet), support::frame(0x59, join({hex(kFile), le16(uint16_t(row.sent.size())), text(row.sent)})));
  }
}

TEST(PeerMessageBuilders, ArgumentsNoReceiverTakesRaise) {
  // Held for the whole loop, so the builders that raise do so while log output is being captured.
  support::LogCapture quiet;
  const uint8_t data[4] = {1, 2, 3, 4};
  const uint32_t backwards_start[3] = {0, 50, 0};
  const uint32_t backwards_end[3] = {10, 40, 0};
  struct Row {
    const char* name;
    std::function<void()> build;
  };
  // Each build breaks one rule. 443 parts is one more than the largest count that still goes out.
  // Range 1 runs from 50 back to 40. A sending part must cover at least one byte, must not run
  // backwards and must have data.
  const Row rows[] = {
      {"status of 443 parts", [] { makeFileStatus(md4(kFile), BoolArray(443)); }},
      {"hash set of 443 parts", [] { makeHashSet(md4(kFile), std::vector<MD4Hash>(443)); }},
      {"a requested range running backwards", [&] { makePartRequest(md4(kFile), backwards_start, backwards_end); }},
      {"an empty sending part", [&] { makeSendingPart(md4(kFile), 8, 8, data); }},
      {"a sending part running backwards", [&] { makeSendingPart(md4(kFile), 8, 4, data); }},
      {"a sending part without data", [] { makeSendingPart(md4(kFile), 0, 4, nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(row.build(), u9_err);
  }
  // The largest file's counts still go out.
  EXPECT_EQ(makeFileStatus(md4(kFile), BoolArray(442))->bodyLength(), 1u + 16 + 2 + 56);
  EXPECT_EQ(makeHashSet(md4(kFile), std::vector<MD4Hash>(442))->bodyLength(), 1u + 16 + 2 + 442 * 16);
}

// ---- Readers ---------------------------------------------------------------------------

// Every cut of a valid body, from nothing to one byte short, is refused and leaves the
// reader's output as it was.
template <class Out, class Same>
void expectEveryCutRefused(bool (*reader)(u9_memory_stream&, Out&), const Bytes& whole, const Out& before,
                           Same same) {
  // Tries every prefix length from 0 up to one byte short. Each try starts from a fresh copy of
  // `before`, so `same` can detect any partial write a failing reader leaves behind. `same` is a
  // caller-supplied predicate because the output types are compared field by field.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    Body body(Bytes(whole.begin(), whole.begin() + long(length)));
    Out out = before;
    EXPECT_FALSE(reader(body.stream, out));
    EXPECT_TRUE(same(out, before));
  }
}

TEST(PeerMessageReaders, TruncatedBodiesAreRefusedAndLeaveTheOutputAlone) {
  const Bytes hash = hex(kFile);
  // kFilmHash differs from the kFile hash in every body, so a reader that stored the hash before
  // failing would be caught.
  MD4Hash marker = md4(kFilmHash);
  {
    SCOPED_TRACE("file hash");
    expectEveryCutRefused(readFileHash, hash, marker, [](const MD4Hash& a, const MD4Hash& b) { return a == b; });
  }
  {
    SCOPED_TRACE("file status");
    FileStatus before{marker, bitsOf(2, {1})};
    expectEveryCutRefused(readFileStatus, join({hash, bytes({0x0A, 0x00, 0x09, 0x02})}), before,
                          [](const FileStatus& a, const FileStatus& b) { return a.file == b.file && a.parts == b.parts; });
  }
  {
    SCOPED_TRACE("hash set");
    HashSet before{marker, {marker}};
    expectEveryCutRefused(readHashSet, join({hash, bytes({0x02, 0x00}), hex(kPartA), hex(kPartB)}), before,
                          [](const HashSet& a, const HashSet& b) { return a.file == b.file && a.parts == b.parts; });
  }
  {
    SCOPED_TRACE("part request");
    PartRequest before{marker, {1, 2, 3}, {4, 5, 6}};
    // Twenty-four zero bytes are three zero starts and three zero ends. Empty ranges are accepted,
    // so only the length of the cut can cause a refusal.
    expectEveryCutRefused(readPartRequest, join({hash, Bytes(24, 0)}), before,
                          [](const PartRequest& a, const PartRequest& b) {
                            return a.file == b.file && std::equal(a.start, a.start + 3, b.start) &&
                                   std::equal(a.end, a.end + 3, b.end);
                          });
  }
  {
    SCOPED_TRACE("sending part");
    // The data pointer starts null and must stay null on every refused cut.
    SendingPart before{marker, 7, 9, nullptr};
    expectEveryCutRefused(readSendingPart, join({hash, le32(0x105), le32(0x10A), text("hello")}), before,
                          [](const SendingPart& a, const SendingPart& b) {
                            return a.file == b.file && a.start == b.start && a.end == b.end && a.data == b.data;
                          });
  }
  {
    SCOPED_TRACE("file name");
    FileName before{marker, "kept"};
    expectEveryCutRefused(readFileName, join({hash, bytes({0x08, 0x00}), text("film.avi")}), before,
                          [](const FileName& a, const FileName& b) { return a.file == b.file && a.name == b.name; });
  }
}

TEST(PeerMessageReaders, FileHashIsTheFirstSixteenBytes) {
  // The extra 0xAA byte shows that the reader stops after exactly 16 bytes.
  Body body(join({hex(kFile), bytes({0xAA})}));
  MD4Hash file;
  ASSERT_TRUE(readFileHash(body.stream, file));
  EXPECT_EQ(file.toHex(), kFile);
  EXPECT_EQ(body.stream.position(), 16u);  // what follows is left unread
}

TEST(PeerMessageReaders, FileStatus) {
  struct Row {
    const char* name;
    Bytes after_hash;
    bool ok;
    BoolArray parts;  // when ok
    uint32_t position = 0;  // when ok
  };
  // Marks every even index; 0x55 sets bits 0, 2, 4 and 6 of each byte, LSB first.
  BoolArray every442(442);
  for (int32_t i = 0; i < 442; i += 2) every442.set(i, true);
  // Positions are 16 for the hash, 2 for the count, then the map bytes: ten bits end at 20 and
  // three bits at 19. 0x01BA is 442, whose 56 map bytes are 55 × 0x55 plus 0x01 for bit 440,
  // ending at 74. 0x01BB is 443, which is refused. The eight-bit row with a single map byte shows
  // that the reader expects the same count / 8 + 1 bytes.
  const Row rows[] = {
      {"zero bits: the sender has the whole file", bytes({0x00, 0x00}), true, BoolArray(), 18},
      {"zero bits take no block; what follows is left", bytes({0x00, 0x00, 0xAA}), true, BoolArray(), 18},
      {"ten bits, LSB first", bytes({0x0A, 0x00, 0x09, 0x02}), true, bitsOf(10, {0, 3, 9}), 20},
      {"eight bits in two bytes", bytes({0x08, 0x00, 0x81, 0x00}), true, bitsOf(8, {0, 7}), 20},
      {"eight bits with one byte is short", bytes({0x08, 0x00, 0x81}), false, BoolArray()},
      {"padding bits are dropped", bytes({0x03, 0x00, 0xFF}), true, bitsOf(3, {0, 1, 2}), 19},
      {"the largest file's 442 parts", join({bytes({0xBA, 0x01}), Bytes(55, 0x55), bytes({0x01})}), true, every442,
       74},
      {"443 bits is more than any file has", join({bytes({0xBB, 0x01}), Bytes(56, 0xFF)}), false, BoolArray()},
      {"a count far beyond the body", bytes({0xFF, 0xFF, 0x01}), false, BoolArray()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(join({hex(kFile), row.after_hash}));
    // Starts from a known one-bit map under kFilmHash so that a refused body can be checked for
    // leaving both fields unchanged.
    FileStatus status{md4(kFilmHash), bitsOf(1, {0})};
    ASSERT_EQ(readFileStatus(body.stream, status), row.ok);
    if (!row.ok) {
      EXPECT_EQ(status.file.toHex(), kFilmHash);
      EXPECT_EQ(status.parts, bitsOf(1, {0}));
      continue;
    }
    EXPECT_EQ(status.file.toHex(), kFile);
    EXPECT_EQ(status.parts.size(), row.parts.size());
    EXPECT_EQ(status.parts, row.parts);
    EXPECT_EQ(body.stream.position(), row.position);
  }
}

TEST(PeerMessageReaders, HashSet) {
  struct Row {
    const char* name;
    Bytes after_hash;
    bool ok;
    size_t parts = 0;  // when ok
  };
  // 0x01BA is 442 digests of 16 bytes each, and 0x01BB is 443. A count of 3 with two digests
  // present, or 0xFFFF with no digests at all, runs past the end of the body.
  const Row rows[] = {
      {"two parts", join({bytes({0x02, 0x00}), hex(kPartA), hex(kPartB)}), true, 2},
      {"no parts", bytes({0x00, 0x00}), true, 0},
      {"the largest file's 442 parts", join({bytes({0xBA, 0x01}), Bytes(442 * 16, 0x11)}), true, 442},
      {"443 parts is more than any file has", join({bytes({0xBB, 0x01}), Bytes(443 * 16, 0x11)}), false},
      {"a count beyond the body", join({bytes({0x03, 0x00}), hex(kPartA), hex(kPartB)}), false},
      {"a count far beyond the body", bytes({0xFF, 0xFF}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(join({hex(kFilmHash), row.after_hash}));
    HashSet set;
    ASSERT_EQ(readHashSet(body.stream, set), row.ok);
    if (!row.ok) {
      // The set starts empty, so this only shows that nothing was appended before the refusal.
      EXPECT_TRUE(set.parts.empty());
      continue;
    }
    EXPECT_EQ(set.file.toHex(), kFilmHash);
    ASSERT_EQ(set.parts.size(), row.parts);
    // 16 bytes of hash, 2 of count, then 16 per digest.
    EXPECT_EQ(body.stream.position(), 18u + 16 * row.parts);
  }
  // The table above checks only counts; this checks that the digests come out in the order they
  // were sent.
  Body two(join({hex(kFilmHash), bytes({0x02, 0x00}), hex(kPartA), hex(kPartB)}));
  HashSet set;
  ASSERT_TRUE(readHashSet(two.stream, set));
  EXPECT_EQ(set.parts[0].toHex(), kPartA);
  EXPECT_EQ(set.parts[1].toHex(), kPartB);
}

TEST(PeerMessageReaders, PartRequest) {
  struct Row {
    const char* name;
    Bytes ranges;
    bool ok;
    uint32_t start[3];
    uint32_t end[3];
  };
  // Layout as on the builder side: three starts, then three ends. A range with start equal to end
  // (5 to 5) is accepted; the refused row has range 1 running from 0x200 back to 0x100.
  const Row rows[] = {
      {"three ranges", join({le32(0), le32(0x2800), le32(9728000), le32(0x2800), le32(0x5000), le32(9729000)}), true,
       {0, 0x2800, 9728000}, {0x2800, 0x5000, 9729000}},
      {"unused ranges are zero", join({le32(0x100), le32(0), le32(0), le32(0x200), le32(0), le32(0)}), true,
       {0x100, 0, 0}, {0x200, 0, 0}},
      {"an empty range is not an error", join({le32(5), le32(5), le32(0), le32(5), le32(5), le32(0)}), true,
       {5, 5, 0}, {5, 5, 0}},
      {"a range running backwards", join({le32(0), le32(0x200), le32(0), le32(0x100), le32(0x100), le32(0)}), false,
       {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(join({hex(kFile), row.ranges}));
    PartRequest request{};
    ASSERT_EQ(readPartRequest(body.stream, request), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(request.file.toHex(), kFile);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(request.start[i], row.start[i]) << i;
      EXPECT_EQ(request.end[i], row.end[i]) << i;
    }
    // 16 bytes of hash plus six 32-bit values.
    EXPECT_EQ(body.stream.position(), 40u);
  }
}

TEST(PeerMessageReaders, SendingPart) {
  struct Row {
    const char* name;
    Bytes after_hash;
    bool ok;
    std::string data = {};  // when ok
  };
  // Data length is end minus start. 0xFFFFFFFE to 0xFFFFFFFF is one byte. 0 to 0xFFFFFFFF would
  // need 4294967295 bytes, far beyond five. Unlike a part request, a sending part with start equal
  // to end is refused.
  const Row rows[] = {
      {"five bytes", join({le32(0x105), le32(0x10A), text("hello")}), true, "hello"},
      {"bytes beyond the range are left", join({le32(0x105), le32(0x10A), text("hello!!")}), true, "hello"},
      {"one byte at the end of a 4 GiB range", join({le32(0xFFFFFFFE), le32(0xFFFFFFFF), text("z")}), true, "z"},
      {"an empty range", join({le32(0x105), le32(0x105), text("hello")}), false},
      {"a range running backwards", join({le32(0x10A), le32(0x105), text("hello")}), false},
      {"fewer bytes than the range", join({le32(0x105), le32(0x10B), text("hello")}), false},
      {"a range of 4 GiB with five bytes", join({le32(0), le32(0xFFFFFFFF), text("hello")}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(join({hex(kFile), row.after_hash}));
    SendingPart part;
    ASSERT_EQ(readSendingPart(body.stream, part), row.ok);
    if (!row.ok) {
      EXPECT_EQ(part.data, nullptr);
      continue;
    }
    EXPECT_EQ(part.file.toHex(), kFile);
    ASSERT_EQ(part.end - part.start, row.data.size());
    // The data is the body's own bytes, just after the header.
    EXPECT_EQ(part.data, body.stream.data() + 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.data), row.data.size()), row.data);
    EXPECT_EQ(body.stream.position(), 24u + row.data.size());
  }
}

TEST(PeerMessageReaders, FileName) {
  struct Row {
    const char* name;
    Bytes after_hash;
    bool ok;
    std::string file_name = {};  // when ok
  };
  const std::string a1024(1024, 'a');
  // 0x0400 is 1024, the largest name the reader takes, and 0x0401 is refused. The name is kept
  // byte for byte, with no cleaning of paths or control bytes.
  const Row rows[] = {
      {"a name", join({bytes({0x08, 0x00}), text("film.avi")}), true, "film.avi"},
      {"an empty name", bytes({0x00, 0x00}), true, ""},
      {"a path is taken as bytes, as it came", join({bytes({0x08, 0x00}), text("../../x/")}), true, "../../x/"},
      {"NUL and control bytes are kept", join({bytes({0x04, 0x00}), bytes({'a', 0x00, 0x0A, 'b'})}), true,
       std::string("a\0\nb", 4)},
      {"1024 bytes", join({bytes({0x00, 0x04}), text(a1024)}), true, a1024},
      {"1025 bytes is too long", join({bytes({0x01, 0x04}), text(a1024 + "a")}), false},
      {"a length beyond the body", join({bytes({0x09, 0x00}), text("film.avi")}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(join({hex(kFile), row.after_hash}));
    FileName name{MD4Hash(), "before"};
    ASSERT_EQ(readFileName(body.stream, name), row.ok);
    if (!row.ok) {
      EXPECT_EQ(name.name, "before");
      continue;
    }
    EXPECT_EQ(name.file.toHex(), kFile);
    EXPECT_EQ(name.name, row.file_name);
    // 16 bytes of hash, 2 of length, then the name.
    EXPECT_EQ(body.stream.position(), 18u + row.file_name.size());
  }
}

TEST(PeerMessageReaders, TextMessage) {
  struct Row {
    const char* name;
    Bytes body;
    bool ok;
    std::string shown = {};  // when ok
  };
  const std::string a1023(1023, 'a');
  // A text message body has no file hash, only a 2-byte length and the text. For "hi <b>" with
  // length 5 the reader keeps "hi <b" and leaves the sixth byte. 0x0401 is 1025 bytes: 1023 'a'
  // plus é, which would end past 1024, so only the 1023 'a' are kept.
  const Row rows[] = {
      {"a text", join({bytes({0x05, 0x00}), text("hi <b>")}), true, "hi <b"},
      {"markup and control bytes stay as they came", join({bytes({0x04, 0x00}), bytes({'<', 0x00, 0x0A, '>'})}), true,
       std::string("<\0\n>", 4)},
      {"cut before a sequence that would end past the bound",
       join({bytes({0x01, 0x04}), text(a1023), bytes({0xC3, 0xA9})}), true, a1023},
      {"65535 bytes are read and cut", join({bytes({0xFF, 0xFF}), Bytes(65535, 'z')}), true, std::string(1024, 'z')},
      {"a length beyond the body", join({bytes({0x09, 0x00}), text("hello")}), false},
      {"no length", bytes({0x01}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Body body(row.body);
    std::string shown = "before";
    ASSERT_EQ(readTextMessage(body.stream, shown), row.ok);
    if (!row.ok) {
      EXPECT_EQ(shown, "before");
      continue;
    }
    EXPECT_EQ(shown, row.shown);
    // The whole string was taken off the body, whatever was kept of it.
    EXPECT_EQ(body.stream.position(), std::min<uint32_t>(uint32_t(row.body.size()), 2u + (row.body[0] | row.body[1] << 8)));
  }
  // The builder sends what the reader would keep.
  EXPECT_EQ(wire(*makeTextMessage("hi")), join({bytes({0xE3, 0x05, 0x00, 0x00, 0x00, 0x4E, 0x02, 0x00}), text("hi")}));
  const std::string long_text = a1023 + "\xC3\xA9";
  // The header length 0x0402 = 1026 is the opcode, 2 length bytes and 1023 text bytes; the length
  // field 0x03FF is 1023, because é is cut as the reader would cut it.
  EXPECT_EQ(wire(*makeTextMessage(long_text)),
            join({bytes({0xE3, 0x02, 0x04, 0x00, 0x00, 0x4E, 0xFF, 0x03}), text(a1023)}));
}

// ---- Hash sets -------------------------------------------------------------------------

TEST(HashSetMatches, TheSetMustBeTheFilesOwn) {
  const MD4Hash a = md4(kPartA), b = md4(kPartB), film = md4(kFilmHash);
  MD4Hash altered = film;
  // Flips the lowest bit of the last byte, so the altered hash differs from the film hash by one
  // bit.
  altered.bytes[15] ^= 0x01;
  struct Row {
    const char* name;
    HashSet set;
    uint32_t expected_parts;
    bool matches;
  };
  // A set of two digests matches only with the right count, the right order and the file hash
  // built from them. A one-part file matches only a one-element set whose digest equals the file
  // hash. An empty set matches nothing, even with zero expected parts.
  const Row rows[] = {
      {"the film's two part digests", {film, {a, b}}, 2, true},
      {"a count other than the file's parts", {film, {a, b}}, 3, false},
      {"the digests in the wrong order", {film, {b, a}}, 2, false},
      {"a file hash one bit off", {altered, {a, b}}, 2, false},
      {"one digest too few", {film, {a}}, 2, false},
      {"no parts for a one-part file", {a, {}}, 0, false},
      {"no parts against one part", {a, {}}, 1, false},
      {"a one-part file's digest is the file hash", {a, {a}}, 1, true},
      {"a one-part file with another digest", {a, {b}}, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hashSetMatches(row.set, row.expected_parts), row.matches);
  }
}

}  // namespace
