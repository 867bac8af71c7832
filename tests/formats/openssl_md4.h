// OpenSSL's MD4 (legacy provider): the independent oracle of the hashing tests.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class OpenSslMd4 {
 public:
  OpenSslMd4() {
    static const Providers providers;
    (void)providers;
    md_ = EVP_MD_fetch(nullptr, "MD4", nullptr);
    ctx_ = EVP_MD_CTX_new();
    if (!md_ || !ctx_) throw std::runtime_error("OpenSSL MD4 is not available");
    EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  ~OpenSslMd4() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  OpenSslMd4(const OpenSslMd4&) = delete;
  OpenSslMd4& operator=(const OpenSslMd4&) = delete;

  void update(const void* bytes, size_t n) { EVP_DigestUpdate(ctx_, bytes, n); }
  void final(uint8_t out[16]) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    EVP_DigestInit_ex(ctx_, md_, nullptr);
  }
  std::string finalHex() {
    uint8_t out[16];
    final(out);
    return hex(out);
  }

  static std::string hex(const uint8_t digest[16]) {
    std::string text;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
      std::snprintf(pair, sizeof pair, "%02x", digest[i]);
      text += pair;
    }
    return text;
  }

 private:
  // MD4 lives in the legacy provider; loading one provider by hand means loading the
  // default one too. Unloaded at exit.
  struct Providers {
    Providers() : legacy(OSSL_PROVIDER_load(nullptr, "legacy")), base(OSSL_PROVIDER_load(nullptr, "default")) {}
    ~Providers() {
      if (base) OSSL_PROVIDER_unload(base);
      if (legacy) OSSL_PROVIDER_unload(legacy);
    }
    OSSL_PROVIDER* legacy;
    OSSL_PROVIDER* base;
  };

  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
};

// OpenSSL's MD4 of bytes [start, end) of a file, read independently of the code under test.
inline std::string opensslMd4OfRange(const std::string& path, uint64_t start, uint64_t end) {
  OpenSslMd4 md4;
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t at = start; fd >= 0 && at < end;) {
    const size_t want = size_t(std::min<uint64_t>(buffer.size(), end - at));
    const ssize_t got = ::pread(fd, buffer.data(), want, off_t(at));
    if (got <= 0) break;
    md4.update(buffer.data(), size_t(got));
    at += uint64_t(got);
  }
  if (fd >= 0) ::close(fd);
  return md4.finalHex();
}

// OpenSSL's MD4 of the concatenated 16-byte digests given in hexadecimal.
inline std::string opensslMd4OfDigests(const std::vector<std::string>& hexDigests) {
  OpenSslMd4 md4;
  for (const std::string& hex : hexDigests) {
    uint8_t raw[16];
    for (int i = 0; i < 16; ++i) raw[i] = uint8_t(std::stoul(hex.substr(size_t(2 * i), 2), nullptr, 16));
    md4.update(raw, 16);
  }
  return md4.finalHex();
}
