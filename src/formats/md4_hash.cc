#include "formats/md4_hash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "formats/md4.h"
#include "formats/part_hasher.h"
#include "u9min/file/file.h"
#include "u9min/threads/error.h"

namespace {

// Bytes asked of the file per read: few system calls, constant memory, and a buffer that
// stays in the second-level cache between the copy from the page cache and the digest
// (1 MiB reads measured slower than openssl's small ones for that reason).
constexpr uint32_t kReadChunk = 128 * 1024;

uint64_t partBytes(uint32_t blockCount) {
  // A part ends after at least one block, whatever the count.
  return uint64_t(blockCount == 0 ? 1 : blockCount) * kHashBlockSize;
}

// Digests the next part from the stream's position, reading at most `buffer_size` bytes
// at a time and never past the part's end. `consumed` gets the bytes digested. Returns
// true when the part is full, so that another (possibly empty) part follows.
bool hashNextPart(MD4Hash& out, u9_stream& file, uint32_t blockCount, uint8_t* buffer,
                  uint32_t buffer_size, uint64_t& consumed) {
  const uint64_t want = partBytes(blockCount);
  MD4Context context;
  consumed = 0;
  while (consumed < want) {
    const uint64_t left = want - consumed;
    const uint32_t ask = left < buffer_size ? uint32_t(left) : buffer_size;
    const uint32_t got = file.read(buffer, ask);
    if (got == 0) break;  // end of file, or a read error: the part ends here
    context.update(buffer, got);
    consumed += got;
  }
  context.final(out.bytes);
  return consumed == want;
}

}  // namespace

MD4Hash::MD4Hash(const uint8_t value[16]) { std::memcpy(bytes, value, 16); }

bool MD4Hash::operator==(const MD4Hash& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }

size_t MD4HashHasher::operator()(const MD4Hash& hash) const {
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t(device()) << 32) ^ device();
  }();
  uint64_t halves[2];
  std::memcpy(halves, hash.bytes, sizeof halves);
  // splitmix64's finalizer over each half, the seed mixed in first.
  auto mix = [](uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  return size_t(mix(halves[0] ^ seed) ^ mix(halves[1] + seed));
}

bool MD4Hash::isZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

const MD4Hash& emptyMD4() {
  static const MD4Hash empty = [] {
    MD4Hash h;
    MD4Context::digest(nullptr, 0, h.bytes);
    return h;
  }();
  return empty;
}

bool MD4Hash::hashPart(MD4Hash& out, u9_stream& file, uint32_t blockCount) {
  auto buffer = std::make_unique<uint8_t[]>(kReadChunk);
  uint64_t consumed = 0;
  return hashNextPart(out, file, blockCount, buffer.get(), kReadChunk, consumed);
}

void MD4Hash::hashFileOrRaise(const char* fileName, uint32_t blockCount, PartHashList& parts,
                              const std::function<bool()>& carryOn) {
  errno = 0;
  FileOpen outcome = FileOpen::opened;
  // Sizes and offsets on the wire are 32-bit: a file of 4 GiB or more cannot be identified.
  std::unique_ptr<u9_file> file = open_regular_file(fileName, &outcome);
  if (!file) {
    if (outcome == FileOpen::not_regular) U9_ERROR("not a regular file");
    if (outcome == FileOpen::too_large) U9_ERROR("file of 4 GiB or more cannot be hashed");
    U9_ERROR("cannot open: %s", std::strerror(errno ? errno : EACCES));
  }
  struct stat before;
  if (::fstat(file->fd(), &before) != 0) U9_ERROR("cannot open: %s", std::strerror(errno));
  // Exactly the bytes present at opening are digested.
  const uint64_t size = uint64_t(before.st_size);
  const PartHasher hasher(file->fd(), size, partBytes(blockCount));
  // A file of one part is digested on this thread: starting workers would cost more.
  const unsigned workers = hasher.partCount() > 1 ? PartHasher::workersFor(hasher.partCount()) : 1;
  if (workers > 1) ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<MD4Hash> digests = hasher.run(workers, carryOn);

  // A file written while it was read would be identified by a hash of no version of it.
  struct stat after;
  if (::fstat(file->fd(), &after) != 0 || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    U9_ERROR("file changed while it was hashed");
  }

  if (digests.size() == 1) {
    *this = digests.front();
    return;
  }
  MD4Context context;
  for (const MD4Hash& part : digests) context.update(part.bytes, 16);
  context.final(bytes);
  for (const MD4Hash& part : digests) parts.push_back(std::make_unique<MD4Hash>(part));
}

bool MD4Hash::hashFile(const char* fileName, uint32_t blockCount, PartHashList& parts) {
  try {
    hashFileOrRaise(fileName, blockCount, parts);
    return true;
  } catch (const u9_err& e) {
    log_printf("MD4Hash::hashFile: %s: %s\n", fileName, e.what());
    return false;
  }
}

bool MD4Hash::compute(u9_stream& stream, uint32_t start, uint32_t end) {
  if (stream.seek(start) != start) {
    log_printf("MD4Hash::compute couldn't seek\n");
    return false;
  }
  if (end < start) return false;
  constexpr uint32_t kChunk = 64 * 1024;
  auto buffer = std::make_unique<uint8_t[]>(kChunk);
  MD4Context context;
  for (uint32_t remaining = end - start; remaining > 0;) {
    const uint32_t ask = remaining < kChunk ? remaining : kChunk;
    if (stream.read(buffer.get(), ask) != ask) return false;
    context.update(buffer.get(), ask);
    remaining -= ask;
  }
  context.final(bytes);
  return true;
}

std::string MD4Hash::toHex() const {
  static const char digits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  return text;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool MD4Hash::fromHex(const char* text) {
  if (text == nullptr || std::strlen(text) != 32) return false;
  uint8_t value[16];
  for (int i = 0; i < 16; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;  // a non-hex pair leaves the hash unchanged
    value[i] = uint8_t(hi << 4 | lo);
  }
  std::memcpy(bytes, value, 16);
  return true;
}
