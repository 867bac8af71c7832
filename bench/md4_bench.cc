// Our MD4 against OpenSSL's (legacy provider) on the same buffers. Compare the
// bytes_per_second of BM_MD4_Ours and BM_MD4_OpenSsl at each size; the target is at
// least 0.9 of OpenSSL.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <random>
#include <vector>

#include "formats/md4.h"

namespace {

// One 16 MiB buffer of seeded random bytes serves every size, so both benchmarks hash the same
// bytes; `n` is ignored, so no argument may exceed 16 << 20.
const std::vector<uint8_t>& buffer(size_t n) {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(16 << 20);
    std::mt19937 random(4);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
  }();
  (void)n;
  return data;
}

void BM_MD4_Ours(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const uint8_t* data = buffer(n).data();
  uint8_t digest[16];
  for (auto _ : state) {
    // A fresh context each iteration makes every digest cover exactly `n` bytes and times the
    // setup too, as EVP_DigestInit_ex does below.
    MD4Context context;
    context.update(data, n);
    context.final(digest);
    benchmark::DoNotOptimize(digest);
  }
  // This yields bytes_per_second; at 64 KiB, 1000 iterations count 65,536,000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_MD4_OpenSsl(benchmark::State& state) {
  // Static, so loaded once per process; loading a provider explicitly stops the default one
  // loading by itself, hence both.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)base;
  // Fetched outside the loop so the algorithm lookup is never timed.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (!md) {
    state.SkipWithError("OpenSSL MD4 unavailable");
    return;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const size_t n = size_t(state.range(0));
  const uint8_t* data = buffer(n).data();
  uint8_t digest[16];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, n);
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

}  // namespace

BENCHMARK(BM_MD4_Ours)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_MD4_OpenSsl)->Arg(64 << 10)->Arg(16 << 20);

BENCHMARK_MAIN();
