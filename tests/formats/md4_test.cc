/*
 * Checks MD4Context against the RFC 1320 test vectors and against OpenSSL's MD4 across many input
 * lengths and update splits. The one-shot digest, incremental update and final, and reuse after
 * init must all give the same 16 bytes.
 */
#include "formats/md4.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "openssl_md4.h"

namespace {

// Runs the one-shot MD4Context::digest and formats the 16 bytes as lowercase hex with the oracle's
// helper, so both sides compare as text.
std::string md4Hex(const void* bytes, size_t n) {
  uint8_t digest[16];
  MD4Context::digest(bytes, n, digest);
  return OpenSslMd4::hex(digest);
}

TEST(MD4, Rfc1320TestSuite) {
  struct Row {
    const char* message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(md4Hex(row.message, std::string(row.message).size()), row.digest);
  }
}

// Every length around the padding boundaries (55/56/63/64 and their multiples), as one
// update and as uneven pieces, against OpenSSL.
TEST(MD4, AgreesWithOpenSslAcrossLengthsAndSplits) {
  // A fixed seed makes the random input identical on every run.
  std::mt19937 random(1320);
  std::vector<uint8_t> data(1000);
  for (auto& b : data) b = uint8_t(random());
  OpenSslMd4 oracle;
  // Tests every length from 0 to 199, then every 37th length (200, 237, 274, …), the last being
  // 977.
  for (size_t n = 0; n <= data.size(); n += (n < 200 ? 1 : 37)) {
    SCOPED_TRACE(n);
    oracle.update(data.data(), n);
    const std::string expected = oracle.finalHex();
    EXPECT_EQ(md4Hex(data.data(), n), expected);

    MD4Context pieces;
    size_t done = 0;
    // Piece sizes follow step * 3 % 97 + 1, giving 1, 4, 13, 40, 24, 73, … so the pieces straddle
    // the 64-byte block edges. The last piece is trimmed to what is left.
    for (size_t step = 1; done < n; step = step * 3 % 97 + 1) {
      const size_t take = std::min(step, n - done);
      pieces.update(data.data() + done, take);
      done += take;
    }
    uint8_t digest[16];
    pieces.final(digest);
    EXPECT_EQ(OpenSslMd4::hex(digest), expected);
  }
}

// After final, init must reset the context, so a second digest of "abc" equals the first.
TEST(MD4, ContextIsReusableAfterInit) {
  MD4Context context;
  context.update("abc", 3);
  uint8_t first[16];
  context.final(first);
  context.init();
  context.update("abc", 3);
  uint8_t second[16];
  context.final(second);
  EXPECT_EQ(OpenSslMd4::hex(first), OpenSslMd4::hex(second));
}

}  // namespace
