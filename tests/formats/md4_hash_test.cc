/*
 * Checks MD4Hash against OpenSSL's MD4 on pattern files. hashFile splits a file into parts of
 * kPartSize bytes. A file shorter than one part uses that part's digest as its identity and keeps
 * no part list. Any larger file lists each part's digest, adding the digest of an empty range when
 * the size is an exact multiple, and its identity is the MD4 of those digests in order. The tests
 * also cover hashPart stepping through a stream, compute over a byte range, hex text, and the rule
 * that a failed call keeps the earlier value.
 */
#include "formats/md4_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "formats_test_util.h"
#include "openssl_md4.h"
#include "pattern_file.h"

namespace {

// P is short for the part size, so the boundary rows read as multiples of it.
constexpr uint64_t P = kPartSize;
const char* const kEmptyDigest = "31d6cfe0d16ae931b73c59d7e0c089c0";

struct BoundaryRow {
  const char* name;
  uint64_t size;
  std::vector<std::pair<uint64_t, uint64_t>> parts;  // the byte range of each part digest
};

// Each row lists the ranges OpenSSL must digest. One range means the identity is that digest
// itself; more ranges mean the identity is the MD4 of the part digests. Worked case: P + 1 bytes
// gives parts [0, P) and [P, P + 1), so two list entries.
TEST(HashFile, PartBoundariesAgreeWithOpenSsl) {
  const BoundaryRow rows[] = {
      {"empty", 0, {{0, 0}}},
      {"one byte", 1, {{0, 1}}},
      {"one byte short of a part", P - 1, {{0, P - 1}}},
      {"exactly one part", P, {{0, P}, {P, P}}},
      {"one part and a byte", P + 1, {{0, P}, {P, P + 1}}},
      {"exactly two parts", 2 * P, {{0, P}, {P, 2 * P}, {2 * P, 2 * P}}},
  };
  support::ScratchDir dir;
  for (const BoundaryRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = makePatternFile(dir, "f", row.size);
    std::vector<std::string> expected_parts;
    for (auto [start, end] : row.parts) expected_parts.push_back(opensslMd4OfRange(path, start, end));
    const std::string expected_id =
        expected_parts.size() == 1 ? expected_parts[0] : opensslMd4OfDigests(expected_parts);

    MD4Hash id;
    PartHashList parts;
    ASSERT_TRUE(id.hashFile(path.c_str(), kPartBlocks, parts));
    EXPECT_EQ(id.toHex(), expected_id);
    if (expected_parts.size() == 1) {
      EXPECT_TRUE(parts.empty());  // a one-part file keeps no part list
    } else {
      ASSERT_EQ(parts.size(), expected_parts.size());
      for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i]->toHex(), expected_parts[i]) << "part " << i;
    }
  }
}

// An empty file gives the empty digest and no list. A file of exactly P bytes ends with a second,
// empty part whose digest equals both the literal constant and emptyMD4().
TEST(HashFile, ExactMultipleEndsWithTheEmptyDigest) {
  support::ScratchDir dir;
  MD4Hash id;
  PartHashList parts;
  ASSERT_TRUE(id.hashFile(makePatternFile(dir, "empty", 0).c_str(), kPartBlocks, parts));
  EXPECT_EQ(id.toHex(), kEmptyDigest);
  EXPECT_TRUE(parts.empty());

  ASSERT_TRUE(id.hashFile(makePatternFile(dir, "part", P).c_str(), kPartBlocks, parts));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]->toHex(), kEmptyDigest);
  EXPECT_EQ(parts[1]->toHex(), emptyMD4().toHex());
}

// A missing path, a directory and a 4 GiB file are refused. The hash keeps its earlier value, the
// list stays empty, and the log names both the reason and the path.
TEST(HashFile, RefusedFilesLeaveHashAndListUnchanged) {
  support::ScratchDir dir;
  // 1 << 32 is 4,294,967,296 bytes, one past the largest uint32_t value.
  const std::string big = makeSparseFile(dir, "big", uint64_t(1) << 32);
  struct Row {
    const char* name;
    std::string path;
    const char* reason;
  };
  const Row rows[] = {
      {"missing", dir.file("missing"), "cannot open"},
      {"directory", dir.path().string(), "not a regular file"},
      {"4 GiB", big, "4 GiB or more"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MD4Hash id;
    id.fromHex("0123456789abcdef0123456789abcdef");
    PartHashList parts;
    LogCapture log;
    EXPECT_FALSE(id.hashFile(row.path.c_str(), kPartBlocks, parts));
    EXPECT_EQ(id.toHex(), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(parts.empty());
    EXPECT_NE(log.text().find(row.reason), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(row.path), std::string::npos) << log.text();
  }
}

// A part length of 1 covers 1024 bytes here, so the 2048-byte stream gives two full parts, and
// each of those calls returns true. The third call finds nothing left. It returns false and yields
// the empty digest, the same final part hashFile adds for exact multiples.
TEST(HashPart, ReportsWhetherAnotherPartFollows) {
  Bytes data(2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = patternByte(i);
  ByteReader reader(data);
  OpenSslMd4 oracle;
  MD4Hash out;

  EXPECT_TRUE(MD4Hash::hashPart(out, reader.stream(), 1));
  oracle.update(data.data(), 1024);
  EXPECT_EQ(out.toHex(), oracle.finalHex());
  EXPECT_TRUE(MD4Hash::hashPart(out, reader.stream(), 1));
  oracle.update(data.data() + 1024, 1024);
  EXPECT_EQ(out.toHex(), oracle.finalHex());
  EXPECT_FALSE(MD4Hash::hashPart(out, reader.stream(), 1));
  EXPECT_EQ(out.toHex(), kEmptyDigest);
}

// compute digests only the bytes from offset 1000 up to 3500, which is 2500 bytes, so the start is
// inclusive and the end exclusive.
TEST(Compute, DigestsTheRangeOnly) {
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = patternByte(i + 77);
  ByteReader reader(data);
  OpenSslMd4 oracle;
  oracle.update(data.data() + 1000, 2500);

  MD4Hash h;
  ASSERT_TRUE(h.compute(reader.stream(), 1000, 3500));
  EXPECT_EQ(h.toHex(), oracle.finalHex());
}

// Two calls fail: an end of 3001 on a 3000-byte stream, and a seek to 100 inside a 16-byte fixed
// block. In both cases the hash keeps its prior value, and the seek failure logs exactly one line.
TEST(Compute, FailuresKeepThePreviousValue) {
  const Bytes data(3000, 0x5A);
  MD4Hash h;
  h.fromHex("00112233445566778899aabbccddeeff");

  ByteReader reader(data);
  EXPECT_FALSE(h.compute(reader.stream(), 2000, 3001)) << "end beyond the stream";
  EXPECT_EQ(h.toHex(), "00112233445566778899aabbccddeeff");

  uint8_t block[16] = {};
  u9_memory_stream fixed(block, sizeof block);  // a seek past a fixed block is cut short
  LogCapture log;
  EXPECT_FALSE(h.compute(fixed, 100, 110));
  EXPECT_EQ(log.text(), "MD4Hash::compute couldn't seek\n");
  EXPECT_EQ(h.toHex(), "00112233445566778899aabbccddeeff");
}

// A default MD4Hash prints as 32 zeros. fromHex accepts mixed letter case and toHex writes the
// result back in lowercase. Wrong lengths and a non-hex digit return false and leave the prior
// value in place.
TEST(HexText, RoundTripsAndRefusesBadText) {
  MD4Hash zero;
  EXPECT_EQ(zero.toHex(), std::string(32, '0'));
  MD4Hash h;
  ASSERT_TRUE(h.fromHex("31D6CFE0d16ae931B73C59D7E0C089C0"));  // either letter case
  EXPECT_EQ(h.toHex(), kEmptyDigest);
  // Thirty-two zeros parse to a value equal to a default MD4Hash.
  ASSERT_TRUE(h.fromHex(std::string(32, '0').c_str()));
  EXPECT_EQ(h, MD4Hash());

  struct Row {
    const char* name;
    std::string text;
  };
  const Row bad[] = {
      {"31 digits", std::string(31, 'a')},
      {"33 digits", std::string(33, 'a')},
      {"not hexadecimal", "31d6cfe0d16ae931b73c59d7e0c089cg"},
  };
  for (const Row& row : bad) {
    SCOPED_TRACE(row.name);
    MD4Hash kept;
    kept.fromHex(kEmptyDigest);
    EXPECT_FALSE(kept.fromHex(row.text.c_str()));
    EXPECT_EQ(kept.toHex(), kEmptyDigest);
  }
}

}  // namespace
