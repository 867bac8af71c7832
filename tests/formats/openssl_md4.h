// OpenSSL's MD4 (legacy provider): the independent oracle of the hashing tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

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
