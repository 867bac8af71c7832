#include "formats/md4.h"

#include <bit>
#include <cstring>

namespace {

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // one unaligned load on little-endian machines
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Round functions of RFC 1320, each written so that `x`, the word the previous step has
// just produced, enters as late as possible: the rest can be computed while that step
// runs. F is the selection written with three operations; G, the majority
// (x&y)|(x&z)|(y&z), is the sum of y&z and x&(y^z), two terms with no common bit, so that
// y&z joins the addition into `a` before x is known; H is the parity with y^z first. The
// message word and constant are added first: they do not wait on the previous step.
#define MD4_F(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define MD4_G_EARLY(y, z) ((y) & (z))
#define MD4_G_LATE(x, y, z) ((x) & ((y) ^ (z)))
#define MD4_H(x, y, z) ((x) ^ ((y) ^ (z)))

#define MD4_R1(a, b, c, d, k, s) a = rotl((a + X[k]) + MD4_F(b, c, d), s)
#define MD4_R2(a, b, c, d, k, s) \
  a = rotl((a + (X[k] + 0x5A827999u) + MD4_G_EARLY(c, d)) + MD4_G_LATE(b, c, d), s)
#define MD4_R3(a, b, c, d, k, s) a = rotl((a + (X[k] + 0x6ED9EBA1u)) + MD4_H(b, c, d), s)

}  // namespace

void MD4Context::init() {
  state_[0] = 0x67452301u;
  state_[1] = 0xEFCDAB89u;
  state_[2] = 0x98BADCFEu;
  state_[3] = 0x10325476u;
  length_bytes_ = 0;
}

void MD4Context::blocks(const uint8_t* data, size_t count) {
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (; count > 0; --count, data += 64) {
    uint32_t X[16];
    for (int i = 0; i < 16; ++i) X[i] = load_le32(data + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD4_R1(a, b, c, d, 0, 3);  MD4_R1(d, a, b, c, 1, 7);
    MD4_R1(c, d, a, b, 2, 11); MD4_R1(b, c, d, a, 3, 19);
    MD4_R1(a, b, c, d, 4, 3);  MD4_R1(d, a, b, c, 5, 7);
    MD4_R1(c, d, a, b, 6, 11); MD4_R1(b, c, d, a, 7, 19);
    MD4_R1(a, b, c, d, 8, 3);  MD4_R1(d, a, b, c, 9, 7);
    MD4_R1(c, d, a, b, 10, 11); MD4_R1(b, c, d, a, 11, 19);
    MD4_R1(a, b, c, d, 12, 3); MD4_R1(d, a, b, c, 13, 7);
    MD4_R1(c, d, a, b, 14, 11); MD4_R1(b, c, d, a, 15, 19);

    MD4_R2(a, b, c, d, 0, 3);  MD4_R2(d, a, b, c, 4, 5);
    MD4_R2(c, d, a, b, 8, 9);  MD4_R2(b, c, d, a, 12, 13);
    MD4_R2(a, b, c, d, 1, 3);  MD4_R2(d, a, b, c, 5, 5);
    MD4_R2(c, d, a, b, 9, 9);  MD4_R2(b, c, d, a, 13, 13);
    MD4_R2(a, b, c, d, 2, 3);  MD4_R2(d, a, b, c, 6, 5);
    MD4_R2(c, d, a, b, 10, 9); MD4_R2(b, c, d, a, 14, 13);
    MD4_R2(a, b, c, d, 3, 3);  MD4_R2(d, a, b, c, 7, 5);
    MD4_R2(c, d, a, b, 11, 9); MD4_R2(b, c, d, a, 15, 13);

    MD4_R3(a, b, c, d, 0, 3);  MD4_R3(d, a, b, c, 8, 9);
    MD4_R3(c, d, a, b, 4, 11); MD4_R3(b, c, d, a, 12, 15);
    MD4_R3(a, b, c, d, 2, 3);  MD4_R3(d, a, b, c, 10, 9);
    MD4_R3(c, d, a, b, 6, 11); MD4_R3(b, c, d, a, 14, 15);
    MD4_R3(a, b, c, d, 1, 3);  MD4_R3(d, a, b, c, 9, 9);
    MD4_R3(c, d, a, b, 5, 11); MD4_R3(b, c, d, a, 13, 15);
    MD4_R3(a, b, c, d, 3, 3);  MD4_R3(d, a, b, c, 11, 9);
    MD4_R3(c, d, a, b, 7, 11); MD4_R3(b, c, d, a, 15, 15);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state_[0] = a;
  state_[1] = b;
  state_[2] = c;
  state_[3] = d;
}

void MD4Context::update(const void* bytes, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  size_t used = size_t(length_bytes_ % 64);
  length_bytes_ += count;
  if (used != 0) {
    const size_t take = count < 64 - used ? count : 64 - used;
    std::memcpy(pending_ + used, p, take);
    p += take;
    count -= take;
    if (used + take < 64) return;
    blocks(pending_, 1);
  }
  if (count >= 64) {
    blocks(p, count / 64);
    p += count & ~size_t(63);
    count &= 63;
  }
  if (count != 0) std::memcpy(pending_, p, count);
}

void MD4Context::final(uint8_t digest[16]) {
  const uint64_t bits = length_bytes_ * 8;
  size_t used = size_t(length_bytes_ % 64);
  pending_[used++] = 0x80;
  if (used > 56) {
    std::memset(pending_ + used, 0, 64 - used);
    blocks(pending_, 1);
    used = 0;
  }
  std::memset(pending_ + used, 0, 56 - used);
  store_le32(pending_ + 56, uint32_t(bits));
  store_le32(pending_ + 60, uint32_t(bits >> 32));
  blocks(pending_, 1);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, state_[i]);
}

void MD4Context::digest(const void* bytes, size_t count, uint8_t out[16]) {
  MD4Context context;
  context.update(bytes, count);
  context.final(out);
}
