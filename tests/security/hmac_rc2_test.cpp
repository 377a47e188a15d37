// HMAC-MD5 and RC2-CBC with 40 effective bits against OpenSSL, and the
// effective-bits rule of the RC2 key set-up.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "security/crypto_testutil.h"
#include "security/hmac.h"
#include "security/rc2.h"

namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;

// Key lengths reach 149 bytes, past MD5's 64-byte block, so the long-key path of HMAC is covered
// as well.
TEST(HmacMd5, RandomKeysAndDataMatchOpenSsl) {
  std::mt19937_64 rng(0x5eed0301);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    const Bytes key = crypto_test::RandomBytes(rng, rng() % 150);  // beyond one block too
    const Bytes data = crypto_test::RandomBytes(rng, rng() % 300);
    uint8_t mine[16], ref[16];
    unsigned rlen = 0;
    hmac_md5(data.data(), data.size(), key.data(), key.size(), mine);
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), ref,
         &rlen);
    ASSERT_EQ(ToHex(mine, 16), ToHex(ref, 16));
  }
}

// Effective bits of 0 or anything above 40 must yield exactly the schedule that rc2_expand_key
// builds with 40. Values below 40, checked here with 32, are passed through unchanged. The whole
// struct is compared byte for byte.
TEST(Rc2, EffectiveBitsAboveFortyActAsForty) {
  const uint8_t key[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  rc2_key forty, k;
  rc2_expand_key(&forty, key, 5, 40);
  for (int bits : {0, 41, 64, 128, 1024}) {
    rc2_set_key(&k, key, 5, bits);
    EXPECT_EQ(0, std::memcmp(&k, &forty, sizeof(k))) << bits;
  }
  rc2_set_key(&k, key, 5, 32);
  rc2_expand_key(&forty, key, 5, 32);
  EXPECT_EQ(0, std::memcmp(&k, &forty, sizeof(k))) << "bits below 40 are kept";
}

TEST(Rc2, Cbc40MatchesOpenSsl) {
  std::mt19937_64 rng(0x5eed0302);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    // The first 100 iterations use 5-byte keys; the rest use 1 to 32 bytes, always with 40
    // effective bits on both sides.
    const Bytes key = crypto_test::RandomBytes(rng, iter < 100 ? 5 : 1 + rng() % 32);
    const Bytes iv = crypto_test::RandomBytes(rng, 8);
    const size_t len = rng() % 200;
    const Bytes plain = crypto_test::RandomBytes(rng, len);
    rc2_key k;
    rc2_set_key(&k, key.data(), key.size(), 40);
    // Rounds up to a multiple of 8; for example, 13 becomes 16. OpenSSL gets the zero-filled input
    // of this length.
    const size_t padded = (len + 7) & ~size_t{7};
    Bytes cipher(padded), v = iv;
    rc2_cbc_encrypt(plain.data(), cipher.data(), len, &k, v.data(), 1);
    // With no data the IV must come back unchanged, and there is no ciphertext to compare.
    if (len == 0) {
      EXPECT_EQ(ToHex(v), ToHex(iv));
      continue;
    }
    Bytes zp = plain;
    zp.resize(padded, 0);
    const Bytes ref = crypto_test::OpenSslCipher("RC2-CBC", key, iv, zp, true, 40);
    ASSERT_EQ(ToHex(cipher), ToHex(ref));
    EXPECT_EQ(ToHex(v), ToHex(&ref[padded - 8], 8));
    // Eight sentinel bytes past len catch any write beyond the requested length.
    Bytes back(len + 8, 0xee);
    v = iv;
    rc2_cbc_encrypt(cipher.data(), back.data(), len, &k, v.data(), 0);
    EXPECT_EQ(ToHex(back.data(), len), ToHex(plain));
    EXPECT_EQ(back[len], 0xee) << "decryption wrote past the length";
    // After decryption the IV holds the last ciphertext block, ready to chain into the next call.
    EXPECT_EQ(ToHex(v), ToHex(&cipher[padded - 8], 8));
  }
}

}  // namespace
