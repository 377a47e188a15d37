// Helpers shared by the crypto tests: hex conversion, random bytes from a
// fixed seed, and OpenSSL's libcrypto as the reference implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex);
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Deterministic random bytes; the seed is printed by failing tests through
// SCOPED_TRACE at the call sites.
Bytes RandomBytes(std::mt19937_64& rng, size_t n);

// Loads OpenSSL's default and legacy providers once per process.
void LoadOpenSslProviders();

// One EVP cipher run without padding over data whose length is a multiple of
// the block size.  rc2_bits > 0 sets RC2's effective key bits.
Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                    bool encrypt, int rc2_bits = 0);

}  // namespace crypto_test
