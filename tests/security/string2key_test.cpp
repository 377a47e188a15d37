// The password key: short passwords through the DES fold, long ones through
// the salted MD5, odd parity everywhere.
#include <gtest/gtest.h>
#ifndef QMAPI_NO_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstring>
#include <string>

#include "security/crypto_testutil.h"
#include "security/des.h"
#include "security/string2key.h"

namespace {

using crypto_test::ToHex;

bool AllOddParity(const uint8_t key[8]) {
  for (int i = 0; i < 8; ++i)
    if (__builtin_popcount(key[i]) % 2 != 1) return false;
  return true;
}

TEST(String2Key, EmptyPasswordIsTheParityBlock) {
  uint8_t key[8];
  EXPECT_EQ(0, string2key("", key));
  EXPECT_EQ(ToHex(key, 8), "0101010101010101");
}

// The reference is OpenSSL, which the Windows build lacks.
#ifndef QMAPI_NO_OPENSSL
TEST(String2Key, EightCharactersFoldNineHashSalted) {
  uint8_t key[8], fold[8];
  string2key("abcdefgh", key);
  des_string_to_key(reinterpret_cast<const uint8_t*>("abcdefgh"), 8, fold);
  EXPECT_EQ(ToHex(key, 8), ToHex(fold, 8));

  // The long path computed independently: both salts with their zero byte.
  string2key("abcdefghi", key);
  const std::string input = std::string("Key hashing prefix text, fixed form 01.") + '\0' +
                            "abcdefghi" + "Key hashing suffix text, fixed 002." + '\0';
  ASSERT_EQ(input.size(), 40u + 9u + 36u);
  uint8_t digest[16];
  unsigned dlen = 0;
  EVP_Digest(input.data(), input.size(), digest, &dlen, EVP_md5(), nullptr);
  des_set_odd_parity(digest);
  EXPECT_EQ(ToHex(key, 8), ToHex(digest, 8));
}
#endif

TEST(String2Key, EveryKeyHasOddParity) {
  std::mt19937_64 rng(0x5eed0201);
  for (int iter = 0; iter < 500; ++iter) {
    std::string pw(rng() % 70, 'x');
    for (auto& c : pw) c = static_cast<char>(rng() % 255 + 1);
    uint8_t key[8];
    string2key(pw.c_str(), key);
    EXPECT_TRUE(AllOddParity(key)) << pw.size() << " " << ToHex(key, 8);
  }
}

}  // namespace
