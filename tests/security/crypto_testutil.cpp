/*
 * Implements the shared crypto test helpers: hex parsing and formatting, byte generation from a
 * seeded engine and, when OpenSSL is built in, a single EVP cipher run used as the reference.
 * OpenSslCipher calls LoadOpenSslProviders first. That function keeps both providers in a
 * function-local static, which is built on first use and unloaded at exit.
 */
#include "security/crypto_testutil.h"

#include <gtest/gtest.h>
#ifndef QMAPI_NO_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

#include <stdexcept>

namespace crypto_test {

// Accepts either case and skips spaces and colons anywhere, even between two nibbles of a byte. It
// throws on any other character or on an odd digit count. For example, "0A:ff" gives {0x0a, 0xff}.
// hi holds the pending high nibble, or -1 when there is none.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch == ' ' || ch == ':')
      continue;
    else
      throw std::invalid_argument("bad hex digit in '" + hex + "'");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits in '" + hex + "'");
  return out;
}

// Always produces lowercase output, two characters per byte, and an empty string for n = 0.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Makes one engine call per byte and keeps only its low 8 bits, so the same seed and the same call
// order reproduce the same bytes.
Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// OpenSSL, the reference, is absent from the Windows build.
#ifndef QMAPI_NO_OPENSSL
namespace {

// Unloaded at exit so that leak checkers see no provider left behind.
struct Providers {
  // Loaded when the static is constructed. Each pointer is null if its provider failed to load.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
  ~Providers() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (dflt) OSSL_PROVIDER_unload(dflt);
  }
};

}  // namespace

void LoadOpenSslProviders() {
  // Constructed once, on the first call. A failed load is never retried, so every later call
  // throws again.
  static Providers providers;
  if (providers.legacy == nullptr || providers.dflt == nullptr)
    throw std::runtime_error("OpenSSL's legacy or default provider is missing");
}

Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                    bool encrypt, int rc2_bits) {
  LoadOpenSslProviders();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves room for one extra block from Final. With padding off, Final adds nothing when the data
  // is a whole number of blocks.
  Bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  // The chain stops at the first failure. The first init sets only the cipher, so the key length
  // and RC2 effective bits can be set before the second init installs the key and IV. An empty iv
  // is passed as null.
  bool ok = cipher != nullptr && ctx != nullptr &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
            (rc2_bits == 0 ||
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr) == 1) &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                              encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())) ==
                1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  // Both objects are freed on every path, before any throw.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error(std::string("OpenSSL cipher run failed: ") + name);
  // Trims the buffer to the bytes Update and Final actually wrote.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

#endif

}  // namespace crypto_test
