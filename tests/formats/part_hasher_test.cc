#include "formats/part_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/md4_hash.h"
#include "formats_test_util.h"
#include "openssl_md4.h"
#include "pattern_file.h"

namespace {

constexpr uint64_t P = 9728000;  // the network's part size, written out

// An open descriptor, closed at the end of the scope.
class OpenFile {
 public:
  explicit OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  }
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What OpenSSL says each part digest and the identifier of a file of `size` bytes are,
// parts of `part` bytes: one digest per whole part, then the rest (empty after an exact
// multiple).
struct Expected {
  std::vector<std::string> parts;
  std::string id;
};
Expected expectedFor(const std::string& path, uint64_t size, uint64_t part) {
  Expected e;
  for (uint64_t start = 0;; start += part) {
    const uint64_t end = std::min(start + part, size);
    e.parts.push_back(opensslMd4OfRange(path, start, end));
    if (end - start < part) break;
  }
  e.id = e.parts.size() == 1 ? e.parts[0] : opensslMd4OfDigests(e.parts);
  return e;
}

std::vector<std::string> hexOf(const std::vector<MD4Hash>& digests) {
  std::vector<std::string> text;
  for (const MD4Hash& d : digests) text.push_back(d.toHex());
  return text;
}

struct SizeRow {
  const char* name;
  uint64_t size;
  bool sparse;
};

const SizeRow kSizes[] = {
    {"empty", 0, false},
    {"one byte", 1, false},
    {"one byte short of a part", P - 1, false},
    {"exactly one part", P, false},
    {"one part and a byte", P + 1, false},
    {"three parts and seven bytes", 3 * P + 7, false},
    {"sparse 40 MB", 40000000, true},
};

TEST(ParallelHashing, FileDigestsAgreeWithOpenSsl) {
  support::ScratchDir dir;
  for (const SizeRow& row : kSizes) {
    SCOPED_TRACE(row.name);
    const std::string path = row.sparse ? makeSparseFile(dir, "f", row.size) : makePatternFile(dir, "f", row.size);
    const Expected expected = expectedFor(path, row.size, P);

    MD4Hash id;
    PartHashList parts;
    id.hashFileOrRaise(path.c_str(), kPartBlocks, parts);
    EXPECT_EQ(id.toHex(), expected.id);
    std::vector<std::string> got;
    for (const auto& part : parts) got.push_back(part->toHex());
    if (expected.parts.size() == 1) {
      EXPECT_TRUE(got.empty());  // a one-part file keeps no part list
    } else {
      EXPECT_EQ(got, expected.parts);
    }

    // Whatever the number of workers, the same digests in part order.
    OpenFile file(path);
    const PartHasher hasher(file.fd(), row.size, P);
    ASSERT_EQ(hasher.partCount(), expected.parts.size());
    for (unsigned workers : {1u, 2u, 5u}) {
      SCOPED_TRACE(workers);
      EXPECT_EQ(hexOf(hasher.run(workers, nullptr)), expected.parts);
    }
  }
}

TEST(ParallelHashing, ManySmallPartsKeepTheirOrder) {
  // Small parts make the workers finish out of order many times over.
  constexpr uint64_t kPart = 4096;
  constexpr uint64_t kSize = 300 * kPart + 123;
  support::ScratchDir dir;
  const std::string path = makePatternFile(dir, "f", kSize);
  const Expected expected = expectedFor(path, kSize, kPart);
  OpenFile file(path);
  const PartHasher hasher(file.fd(), kSize, kPart);
  for (unsigned workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    EXPECT_EQ(hexOf(hasher.run(workers, nullptr)), expected.parts);
  }
}

TEST(ParallelHashing, CarryOnIsAskedOnTheCallingThreadAndCancels) {
  support::ScratchDir dir;
  const std::string path = makeSparseFile(dir, "f", 40000000);
  const std::thread::id caller = std::this_thread::get_id();
  int asked = 0;
  bool elsewhere = false;
  auto refuse = [&] {
    ++asked;
    elsewhere |= std::this_thread::get_id() != caller;
    return false;
  };

  MD4Hash id;
  id.fromHex("00112233445566778899aabbccddeeff");
  PartHashList parts;
  try {
    id.hashFileOrRaise(path.c_str(), kPartBlocks, parts, refuse);
    FAIL() << "a refused hashing ended normally";
  } catch (const u9_err& e) {
    EXPECT_STREQ(e.what(), "hashing cancelled");
  }
  EXPECT_EQ(asked, 1) << "the first answer must stop the hashing";
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(id.toHex(), "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(parts.empty());

  // Agreeing every time: asked between parts only, and the digests are whole.
  asked = 0;
  auto agree = [&] {
    ++asked;
    elsewhere |= std::this_thread::get_id() != caller;
    return true;
  };
  OpenFile file(path);
  const PartHasher hasher(file.fd(), 40000000, 1 << 16);
  const Expected expected = expectedFor(path, 40000000, 1 << 16);
  EXPECT_EQ(hexOf(hasher.run(2, agree)), expected.parts);
  EXPECT_GE(asked, 1);
  EXPECT_LT(size_t(asked), expected.parts.size());
  EXPECT_FALSE(elsewhere);
}

TEST(ParallelHashing, AShortReadInAWorkerIsReportedAtItsOffset) {
  // The descriptor ends in the middle of the sixth of the 10 parts it is said to have.
  support::ScratchDir dir;
  const std::string path = makePatternFile(dir, "f", 5 * 4096 + 2048);
  OpenFile file(path);
  const PartHasher hasher(file.fd(), 10 * 4096, 4096);
  for (unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    try {
      hasher.run(workers, nullptr);
      FAIL() << "a short file gave digests";
    } catch (const u9_err& e) {
      EXPECT_STREQ(e.what(), "read error after 22528 of 40960 bytes");
    }
  }
}

TEST(ParallelHashing, AFileChangedWhileHashedGivesNoDigest) {
  struct Row {
    const char* name;
    uint64_t new_size;
  };
  constexpr uint64_t kSize = 3 * P + 7;
  const Row rows[] = {
      {"shrinks to half a part", P / 2},
      {"loses its last byte", kSize - 1},
      {"grows by a byte", kSize + 1},
  };
  support::ScratchDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = makePatternFile(dir, "f", kSize);
    // The first question between parts is the moment the file changes.
    bool changed = false;
    auto change = [&] {
      if (!changed) changed = ::truncate(path.c_str(), off_t(row.new_size)) == 0;
      return true;
    };
    MD4Hash id;
    PartHashList parts;
    try {
      id.hashFileOrRaise(path.c_str(), kPartBlocks, parts, change);
      FAIL() << "a changed file gave " << id.toHex();
    } catch (const u9_err& e) {
      const std::string reason = e.what();
      EXPECT_TRUE(reason.rfind("read error after ", 0) == 0 || reason == "file changed while it was hashed")
          << reason;
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(id.isZero());
    EXPECT_TRUE(parts.empty());
  }
}

}  // namespace
