// PartHasher: the MD4 digest of every part of one open regular file. Parts are
// independent, so each part is read where it lies (pread: no shared file position) and
// digested on its own; a file of several parts is spread over a small pool of worker
// threads, each with one read buffer of constant size, and the digests come back in part
// order whatever order the workers finish in.
//
// Ownership: the caller owns the descriptor and keeps it open during run(). Threads: run()
// is called on one thread; only that thread asks carryOn and raises errors. The workers it
// starts have ended when run() returns or raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "formats/md4_hash.h"

class PartHasher {
 public:
  // REQUIRES: `fd` is open for reading; part_bytes > 0. `size_bytes` is the file's size
  // when it was opened: exactly that many bytes are read.
  PartHasher(int fd, uint64_t size_bytes, uint64_t part_bytes);

  // One digest per whole part, then one for the rest, which is empty when the size is an
  // exact multiple of the part size (an empty file has that one empty part).
  size_t partCount() const { return size_t(size_bytes_ / part_bytes_) + 1; }

  // The digests of all parts in part order, computed on `workers` threads (at most one per
  // part; 1 or less: on the calling thread alone, starting none). `carryOn`, when given,
  // is asked on the calling thread between parts; false stops the hashing within one part
  // per worker. Raises u9_err: "read error after X of Y bytes" when a part cannot be read
  // to its end (X is where the read failed), "hashing cancelled" when carryOn said no.
  std::vector<MD4Hash> run(unsigned workers, const std::function<bool()>& carryOn) const;

  // Workers worth using for a file of `parts` parts: the processors this process may run
  // on, at most one per part.
  static unsigned workersFor(size_t parts);

 private:
  // Digests part `index` into `out`, reading through `buffer`. False when the file ended
  // (or a read failed) early; `failed_at` then gets the offset of that read.
  bool hashOne(size_t index, uint8_t* buffer, size_t buffer_size, MD4Hash& out, uint64_t& failed_at) const;
  // Bytes of the read buffer for one worker: a part's length, at most the read chunk.
  size_t bufferSize() const;
  std::vector<MD4Hash> runHere(const std::function<bool()>& carryOn) const;
  std::vector<MD4Hash> runPool(unsigned workers, const std::function<bool()>& carryOn) const;

  const int fd_;
  const uint64_t size_bytes_;
  const uint64_t part_bytes_;
};
