// MD4Hash: the 16-byte identifier of a file in the network and of each of its parts,
// with file hashing by parts, range checking on an open stream and the hex text form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "u9min/file/stream.h"

// Bytes of one part: the unit that downloads check on its own.
constexpr uint32_t kPartSize = 9728000;
// The part size in 1024-byte blocks, as hashFile callers pass it.
constexpr uint32_t kPartBlocks = 9500;
constexpr uint32_t kHashBlockSize = 1024;
// Files are below 4 GiB, so no file has more parts than this.
constexpr uint32_t kMaxFileParts = uint32_t((uint64_t(UINT32_MAX) + kPartSize - 1) / kPartSize);

class MD4Hash;
// Part digests of a file in file order; owned by the file's record.
using PartHashList = std::vector<std::unique_ptr<MD4Hash>>;

class MD4Hash {
 public:
  MD4Hash() = default;  // all zero
  explicit MD4Hash(const uint8_t bytes[16]);

  uint8_t bytes[16] = {};

  bool operator==(const MD4Hash& other) const;
  bool isZero() const;

  // Hashes a file by parts of `blockCount` 1024-byte blocks (every caller passes
  // kPartBlocks): appends the part digests to `parts` (passed empty) and stores the
  // identifier here. A file of one part (shorter than a part, or empty) leaves `parts`
  // empty and its identifier is that part's digest; otherwise the identifier is the MD4
  // of the concatenated part digests. A file whose length is an exact nonzero multiple of
  // the part size gets one more, empty, part. Returns false, with this hash and `parts`
  // unchanged, when the file cannot be opened, is 4 GiB or more, cannot be read to its
  // end or changed while it was read; "MD4Hash::hashFile: <file>: <reason>\n" is logged.
  // The parts of a longer file are digested side by side on the available processors
  // (PartHasher), each worker in constant memory.
  bool hashFile(const char* fileName, uint32_t blockCount, PartHashList& parts);
  // As hashFile, but raises u9_err with a one-line reason ("cannot open: ...", "not a
  // regular file", "file of 4 GiB or more cannot be hashed", "read error after X of Y
  // bytes", "file changed while it was hashed", "hashing cancelled"); the caller names the
  // file. `carryOn`, when given, is asked on the calling thread between parts: false
  // cancels the hashing (a long file is left within one part per worker).
  void hashFileOrRaise(const char* fileName, uint32_t blockCount, PartHashList& parts,
                       const std::function<bool()>& carryOn = nullptr);

  // Digests the next part of `file` (blockCount blocks of 1024 bytes) from its current
  // position into `out`. Returns true when the part ended with a full block, so that
  // another part (possibly empty) follows.
  static bool hashPart(MD4Hash& out, u9_stream& file, uint32_t blockCount);

  // The digest of bytes [start, end) of `stream`. False on a failed seek (logged as
  // "MD4Hash::compute couldn't seek\n") or a short read; this hash is then unchanged.
  bool compute(u9_stream& stream, uint32_t start, uint32_t end);

  // 32 lower-case hexadecimal digits, two per byte in byte order.
  std::string toHex() const;
  // False (hash unchanged) unless `text` is exactly 32 hexadecimal digits of either case.
  bool fromHex(const char* text);
};

// For unordered containers keyed by digest. Seeded once per process, so that digests chosen
// by a peer cannot be made to collide in a table.
struct MD4HashHasher {
  size_t operator()(const MD4Hash& hash) const;
};

// The MD4 digest of no bytes: 31d6cfe0d16ae931b73c59d7e0c089c0.
const MD4Hash& emptyMD4();
