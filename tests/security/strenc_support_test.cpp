// Traffic-key set-up: cipher selection, the RC2/40 key bytes, and the two
// contexts' keys.
#include "security/strenc_support.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto_testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes key16(const std::string& text) {
  Bytes k(16, 0);
  // Takes the first 16 bytes of the text, zero-filled; longer text is cut at 16.
  std::memcpy(k.data(), text.data(), std::min<size_t>(text.size(), 16));
  return k;
}

struct BinkeyCase {
  std::string text;  // up to 16 bytes, zero-filled
  Bytes expect;
};

class Binkey : public ::testing::TestWithParam<BinkeyCase> {};

TEST_P(Binkey, KeyBytes) {
  Bytes k = key16(GetParam().text);
  uint8_t out[5];
  // The 0xEE fill makes any output byte that binkey does not write show up as a mismatch.
  std::memset(out, 0xEE, sizeof out);
  binkey(out, k.data(), 5);
  EXPECT_EQ(Bytes(out, out + 5), GetParam().expect);
}

// The cases show the rules. Text ends at its first zero byte and is zero-filled to 5. "0x" or "0X"
// followed by an even number of hex digits is decoded, cut to 5 bytes. An odd digit count, a
// non-hex digit or another prefix means the text itself is used.
INSTANTIATE_TEST_SUITE_P(
    , Binkey,
    ::testing::Values(BinkeyCase{"plain key bytes", {'p', 'l', 'a', 'i', 'n'}},
                      BinkeyCase{std::string("ab\0cdefg", 8), {'a', 'b', 0, 0, 0}},
                      BinkeyCase{"0x41", {0x41, 0, 0, 0, 0}},
                      BinkeyCase{"0XfF0a", {0xFF, 0x0A, 0, 0, 0}},
                      BinkeyCase{"0x0102030405060708", {1, 2, 3, 4, 5}},
                      // Not hexadecimal to the end: the text itself is the key.
                      BinkeyCase{"0x4g1234", {'0', 'x', '4', 'g', '1'}},
                      BinkeyCase{"0x123", {'0', 'x', '1', '2', '3'}},
                      BinkeyCase{"0y41", {'0', 'y', '4', '1', 0}}));

// The RC2/40 schedule is RC2 of binkey's 5 bytes with 40 effective bits,
// checked against OpenSSL for a plain and a "0x" key.
TEST(StrencSupport, Rc2ScheduleUsesBinkeyBytes) {
  // One key has bytes outside ASCII, and one takes the "0x" path.
  for (const std::string& text : {std::string("\x93\x11zq\x05\x66\x01"), std::string("0x7e")}) {
    Bytes k = key16(text);
    alignas(8) uint8_t ours[STRENC_SCHEDULE_SIZE];
    strenc_rc2_40.key_schedule(k.data(), ours);
    uint8_t five[5];
    binkey(five, k.data(), 5);
    uint8_t in[16] = "block of 16 b..", a[16], iv1[8] = {};
    strenc_rc2_40.block_mode(in, a, 16, ours, iv1, 1);
    // The reference is OpenSSL RC2-CBC with binkey's 5 bytes, a zero IV and 40 effective bits.
    Bytes b = crypto_test::OpenSslCipher("RC2-CBC", Bytes(five, five + 5), Bytes(8, 0),
                                         Bytes(in, in + 16), true, 40);
    EXPECT_EQ(Bytes(a, a + 16), b) << text;
    // The block mode leaves the last ciphertext block in iv1, ready for chaining.
    EXPECT_EQ(Bytes(iv1, iv1 + 8), Bytes(a + 8, a + 16));
  }
}

struct SelectorCase {
  int selector;
  const CipherDescriptor* dflt;
  // `dflt` is the cipher passed as the default for the selector.
  const char* name;  // nullptr: refused
};

class Selector : public ::testing::TestWithParam<SelectorCase> {};

TEST_P(Selector, PicksOrRefusesTheCipher) {
  Bytes material(68, 0x5A);
  StreamContext *a = nullptr, *b = nullptr;
  // The name buffer is pre-filled, so a refused selector also proves that no context pointers are
  // left set.
  char name[33] = "unchanged";
  errno = 0;
  int r = strenc_setup(&a, &b, material.data(), material.size(), GetParam().selector, name,
                       GetParam().dflt);
  if (!GetParam().name) {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, ENOEXEC);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
  } else {
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(name, GetParam().name);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The two directions differ only in the lowest bit of the first byte
    // of the authentication key, and in their initial vectors.
    EXPECT_EQ(a->auth_key[0] ^ b->auth_key[0], 1);
    EXPECT_EQ(0, std::memcmp(a->auth_key + 1, b->auth_key + 1, 15));
    EXPECT_NE(0, std::memcmp(a->iv, b->iv, 8));
  }
  strenc_free(&a);
  strenc_free(&b);
}

// The cases show: 'D' always selects DES and 'R' selects RC2/40. 'X' falls back to the given
// default (DES). 0 with no default gives RC2/40. '3' and 'd' are refused even when a default is
// given.
INSTANTIATE_TEST_SUITE_P(, Selector,
                         ::testing::Values(SelectorCase{'D', nullptr, "DES"},
                                           SelectorCase{'R', &strenc_des, "RC2/40"},
                                           SelectorCase{'X', &strenc_des, "DES"},
                                           SelectorCase{0, nullptr, "RC2/40"},
                                           SelectorCase{'3', &strenc_des, nullptr},
                                           SelectorCase{'d', &strenc_des, nullptr}));

TEST(StrencSupport, ShortKeyingMaterialIsRefused) {
  Bytes material(15, 1);
  StreamContext *a = nullptr, *b = nullptr;
  // 15 bytes of keying material are refused and 16 are accepted, so 16 is the minimum.
  EXPECT_EQ(strenc_setup(&a, &b, material.data(), material.size(), 'D', nullptr, nullptr), -1);
  material.push_back(1);
  EXPECT_EQ(strenc_setup(&a, &b, material.data(), material.size(), 'D', nullptr, nullptr), 1);
  strenc_free(&a);
  strenc_free(&b);
}

}  // namespace
