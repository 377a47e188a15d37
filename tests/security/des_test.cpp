// DES modes and the string-to-key fold against OpenSSL, plus the behaviour
// the protocol relies on: short blocks, chaining and PCBC repeatability.
#include "security/des.h"  // first: OpenSSL defines DES_ENCRYPT as a macro

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>

#include "security/crypto_testutil.h"

namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;

size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

Bytes ZeroPadded(Bytes b) {
  b.resize(RoundUp8(b.size()), 0);
  return b;
}

TEST(Des, OddParitySetsOnlyTheLowBit) {
  for (int v = 0; v < 256; ++v) {
    uint8_t key[8];
    std::memset(key, v, 8);
    des_set_odd_parity(key);
    EXPECT_EQ(__builtin_popcount(key[0]) % 2, 1) << v;
    EXPECT_EQ(key[0] & 0xfe, v & 0xfe) << v;
  }
}

TEST(Des, WeakKeyIsUsedAsGiven) {
  // Encrypting twice under a weak key gives the plaintext back; a rejected or
  // altered key would not.
  const uint8_t weak[8] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
  des_key_schedule ks;
  des_set_key(weak, &ks);
  const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t a[8], b[8];
  des_ecb_encrypt(in, a, &ks, DES_ENCRYPT);
  des_ecb_encrypt(a, b, &ks, DES_ENCRYPT);
  EXPECT_NE(ToHex(a, 8), ToHex(in, 8));
  EXPECT_EQ(ToHex(b, 8), ToHex(in, 8));
}

// Random keys, IVs and lengths (short last blocks included) against OpenSSL's
// EVP DES-CBC and its low-level PCBC and CBC checksum.
TEST(Des, ModesMatchOpenSsl) {
  std::mt19937_64 rng(0x5eed0001);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    const Bytes key = crypto_test::RandomBytes(rng, 8);
    const Bytes iv = crypto_test::RandomBytes(rng, 8);
    const size_t len = rng() % 200;
    const Bytes plain = crypto_test::RandomBytes(rng, len);
    des_key_schedule ks;
    des_set_key(key.data(), &ks);
    DES_key_schedule oks;
    DES_cblock okey;
    std::memcpy(okey, key.data(), 8);
    DES_set_key_unchecked(&okey, &oks);

    // CBC: the whole zero-filled ciphertext, the IV left at its last block,
    // and decryption of exactly len bytes.
    Bytes cipher(RoundUp8(len)), myiv = iv;
    des_cbc_encrypt(plain.data(), cipher.data(), len, &ks, myiv.data(), DES_ENCRYPT);
    if (len > 0) {
      const Bytes ref = crypto_test::OpenSslCipher("DES-CBC", key, iv, ZeroPadded(plain), true);
      ASSERT_EQ(ToHex(cipher), ToHex(ref));
      EXPECT_EQ(ToHex(myiv), ToHex(&ref[ref.size() - 8], 8));
    } else {
      EXPECT_EQ(ToHex(myiv), ToHex(iv));
    }
    Bytes back(len + 8, 0xee);
    myiv = iv;
    des_cbc_encrypt(cipher.data(), back.data(), len, &ks, myiv.data(), DES_DECRYPT);
    EXPECT_EQ(ToHex(back.data(), len), ToHex(plain));
    EXPECT_EQ(back[len], 0xee) << "decryption wrote past the length";
    if (len > 0) {
      EXPECT_EQ(ToHex(myiv), ToHex(&cipher[cipher.size() - 8], 8));
    }

    // PCBC against DES_pcbc_encrypt, same short-block rules.
    Bytes pc(RoundUp8(len)), ref(RoundUp8(len));
    DES_cblock oiv;
    std::memcpy(oiv, iv.data(), 8);
    des_pcbc_encrypt(plain.data(), pc.data(), len, &ks, iv.data(), DES_ENCRYPT);
    DES_pcbc_encrypt(plain.data(), ref.data(), static_cast<long>(len), &oks, &oiv, DES_ENCRYPT);
    ASSERT_EQ(ToHex(pc), ToHex(ref));
    Bytes pback(len + 8, 0xee);
    des_pcbc_encrypt(pc.data(), pback.data(), len, &ks, iv.data(), DES_DECRYPT);
    EXPECT_EQ(ToHex(pback.data(), len), ToHex(plain));
    EXPECT_EQ(pback[len], 0xee);

    // Checksum: the last block of the CBC encryption, or the IV for no data.
    uint8_t sum[8];
    des_cbc_cksum(plain.data(), sum, len, &ks, iv.data());
    EXPECT_EQ(ToHex(sum, 8), len ? ToHex(&cipher[cipher.size() - 8], 8) : ToHex(iv));
    DES_cblock osum;
    std::memcpy(oiv, iv.data(), 8);
    DES_cbc_cksum(plain.data(), &osum, static_cast<long>(len), &oks, &oiv);
    if (len > 0) {
      // OpenSSL returns only the second half of the block separately.
      EXPECT_EQ(ToHex(sum, 8), ToHex(osum, 8));
    }
  }
}

TEST(Des, InPlaceModesWork) {
  std::mt19937_64 rng(0x5eed0002);
  const Bytes key = crypto_test::RandomBytes(rng, 8), iv = crypto_test::RandomBytes(rng, 8);
  des_key_schedule ks;
  des_set_key(key.data(), &ks);
  for (size_t len : {8u, 13u, 64u}) {
    const Bytes plain = crypto_test::RandomBytes(rng, len);
    Bytes expect(RoundUp8(len)), buf = ZeroPadded(plain), v = iv;
    des_cbc_encrypt(plain.data(), expect.data(), len, &ks, v.data(), DES_ENCRYPT);
    v = iv;
    des_cbc_encrypt(buf.data(), buf.data(), len, &ks, v.data(), DES_ENCRYPT);
    EXPECT_EQ(ToHex(buf), ToHex(expect));
    v = iv;
    des_cbc_encrypt(buf.data(), buf.data(), len, &ks, v.data(), DES_DECRYPT);
    EXPECT_EQ(ToHex(buf.data(), len), ToHex(plain));
    des_pcbc_encrypt(buf.data(), buf.data(), len, &ks, iv.data(), DES_ENCRYPT);
    des_pcbc_encrypt(buf.data(), buf.data(), len, &ks, iv.data(), DES_DECRYPT);
    EXPECT_EQ(ToHex(buf.data(), len), ToHex(plain));
  }
}

TEST(Des, PcbcRepeatsWhileCbcChains) {
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  des_key_schedule ks;
  des_set_key(key, &ks);
  const char msg[] = "the same request twice";
  const size_t n = sizeof(msg) - 1;
  uint8_t iv[8] = {0};
  uint8_t p1[24], p2[24], c1[24], c2[24];
  des_pcbc_encrypt(reinterpret_cast<const uint8_t*>(msg), p1, n, &ks, iv, DES_ENCRYPT);
  des_pcbc_encrypt(reinterpret_cast<const uint8_t*>(msg), p2, n, &ks, iv, DES_ENCRYPT);
  EXPECT_EQ(ToHex(p1, 24), ToHex(p2, 24));
  EXPECT_EQ(ToHex(iv, 8), "0000000000000000");
  des_cbc_encrypt(reinterpret_cast<const uint8_t*>(msg), c1, n, &ks, iv, DES_ENCRYPT);
  EXPECT_EQ(ToHex(iv, 8), ToHex(c1 + 16, 8));
  des_cbc_encrypt(reinterpret_cast<const uint8_t*>(msg), c2, n, &ks, iv, DES_ENCRYPT);
  EXPECT_NE(ToHex(c1, 24), ToHex(c2, 24));
}

TEST(Des, StringToKeyMatchesOpenSsl) {
  std::mt19937_64 rng(0x5eed0003);
  for (size_t len = 0; len <= 40; ++len) {
    for (int rep = 0; rep < 5; ++rep) {
      SCOPED_TRACE(len);
      Bytes text = crypto_test::RandomBytes(rng, len);
      for (auto& c : text) c = static_cast<uint8_t>(c % 255 + 1);  // no zero bytes
      uint8_t key[8];
      des_string_to_key(text.data(), len, key);
      std::string s(text.begin(), text.end());
      DES_cblock ref;
      DES_string_to_key(s.c_str(), &ref);
      EXPECT_EQ(ToHex(key, 8), ToHex(ref, 8));
    }
  }
}

}  // namespace
