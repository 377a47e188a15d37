/*
 * Implements RC2 on 8-byte blocks, each held as four little-endian 16-bit words. rc2_expand_key
 * turns up to 128 key bytes into the 64-word xkey table. encrypt_words walks that table forwards
 * through 16 mixing rounds, with a mash after the fifth and eleventh rounds. decrypt_words undoes
 * the same steps from the last word backwards. rc2_cbc_encrypt chains blocks and returns the last
 * ciphertext block through iv.
 */
#include "security/rc2.h"

#include <cstring>

#include "security/byteorder.h"
#include "security/ct.h"

namespace {

// The key-expansion permutation, a shuffle of 0..255 derived from the digits
// of pi.
constexpr uint8_t kPiTable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad,
};

// 16-bit words throughout, so that the compiler can use 16-bit rotations.
inline uint16_t rol16(uint16_t x, int s) { return static_cast<uint16_t>(x << s | x >> (16 - s)); }
// Both rotations are only called with s of 1, 2, 3 or 5, so neither shift count reaches 16.
inline uint16_t ror16(uint16_t x, int s) { return static_cast<uint16_t>(x >> s | x << (16 - s)); }

// Adds the next key word, plus r2's bits where r3 has a 1 and r1's bits where it has a 0, then
// rotates. Five, six and five rounds of four steps use all 64 words.
#define RC2_MIX(r0, r1, r2, r3, s) \
  r0 = rol16(static_cast<uint16_t>(r0 + *k++ + (r3 & r2) + (~r3 & r1)), s)
#define RC2_MIXROUND()         \
  RC2_MIX(a, b, c, d, 1);      \
  RC2_MIX(b, c, d, a, 2);      \
  RC2_MIX(c, d, a, b, 3);      \
  RC2_MIX(d, a, b, c, 5)
// Each register gains the xkey word chosen by the low six bits of the register before it, so the
// index comes from the data, not from k.
#define RC2_MASH()                              \
  a = static_cast<uint16_t>(a + x[d & 63]);     \
  b = static_cast<uint16_t>(b + x[a & 63]);     \
  c = static_cast<uint16_t>(c + x[b & 63]);     \
  d = static_cast<uint16_t>(d + x[c & 63])

// Decryption undoes the rounds from the last key word backwards.
#define RC2_RMIX(r0, r1, r2, r3, s) \
  r0 = static_cast<uint16_t>(ror16(r0, s) - *k-- - (r3 & r2) - (~r3 & r1))
#define RC2_RMIXROUND()        \
  RC2_RMIX(d, a, b, c, 5);     \
  RC2_RMIX(c, d, a, b, 3);     \
  RC2_RMIX(b, c, d, a, 2);     \
  RC2_RMIX(a, b, c, d, 1)
// Runs in the reverse order of RC2_MASH, so each index register holds the value it had when its
// word was added: d is undone with the still-mashed c, and a last with the restored d.
#define RC2_RMASH()                          \
  d = static_cast<uint16_t>(d - x[c & 63]);  \
  c = static_cast<uint16_t>(c - x[b & 63]);  \
  b = static_cast<uint16_t>(b - x[a & 63]);  \
  a = static_cast<uint16_t>(a - x[d & 63])

inline void encrypt_words(const uint16_t* x, uint16_t& a, uint16_t& b, uint16_t& c,
                          uint16_t& d) {
  const uint16_t* k = x;
  for (int i = 0; i < 5; ++i) {
    RC2_MIXROUND();
  }
  RC2_MASH();
  for (int i = 0; i < 6; ++i) {
    RC2_MIXROUND();
  }
  RC2_MASH();
  for (int i = 0; i < 5; ++i) {
    RC2_MIXROUND();
  }
}

inline void decrypt_words(const uint16_t* x, uint16_t& a, uint16_t& b, uint16_t& c,
                          uint16_t& d) {
  // Starts at the last of the 64 words because encryption consumed them in order.
  const uint16_t* k = x + 63;
  for (int i = 0; i < 5; ++i) {
    RC2_RMIXROUND();
  }
  RC2_RMASH();
  for (int i = 0; i < 6; ++i) {
    RC2_RMIXROUND();
  }
  RC2_RMASH();
  for (int i = 0; i < 5; ++i) {
    RC2_RMIXROUND();
  }
}

struct Block {
  uint16_t a, b, c, d;
};

inline Block load(const uint8_t* p) {
  return {load_le16(p), load_le16(p + 2), load_le16(p + 4), load_le16(p + 6)};
}

inline void store(uint8_t* p, const Block& v) {
  store_le16(p, v.a);
  store_le16(p + 2, v.b);
  store_le16(p + 4, v.c);
  store_le16(p + 6, v.d);
}

}  // namespace

void rc2_expand_key(rc2_key* key, const uint8_t* data, size_t len, int bits) {
  uint8_t l[128];
  if (len > 128) len = 128;
  if (len == 0) {
    // The expansion needs at least one key byte; an empty key acts as one
    // zero byte rather than reading outside the buffer.
    static const uint8_t zero = 0;
    data = &zero;
    len = 1;
  }
  // An out-of-range count is treated as 1024, for which t8 is 128 and the reduction below changes
  // only l[0].
  if (bits <= 0 || bits > 1024) bits = 1024;
  std::memcpy(l, data, len);
  // Extends the key to 128 bytes: with len 5, l[5] is the table entry at (l[4] + l[0]) mod 256.
  for (size_t i = len; i < 128; ++i) l[i] = kPiTable[(l[i - 1] + l[i - len]) & 0xff];
  const int t8 = (bits + 7) / 8;
  // tm keeps the low bits that the bit count leaves in the top byte: 40 bits give t8 5 and tm
  // 0xff, while 63 bits give t8 8 and tm 0x7f.
  const uint8_t tm = static_cast<uint8_t>(0xff >> (8 * t8 - bits));
  l[128 - t8] = kPiTable[l[128 - t8] & tm];
  // Rewrites l[127 - t8] down to l[0], each from the byte after it and the byte t8 later, so every
  // byte derives from the last t8 bytes alone.
  for (int i = 127 - t8; i >= 0; --i) l[i] = kPiTable[l[i + 1] ^ l[i + t8]];
  for (int i = 0; i < 64; ++i) key->xkey[i] = load_le16(l + 2 * i);
  secure_wipe(l, sizeof(l));
}

void rc2_set_key(rc2_key* key, const uint8_t* data, size_t len, int effective_bits) {
  if (effective_bits <= 0) effective_bits = 1024;
  // Any value above 40, and any value of 0 or below (first set to 1024), ends as 40.
  if (effective_bits > 40) effective_bits = 40;
  rc2_expand_key(key, data, len, effective_bits);
}

void rc2_encrypt_block(const rc2_key* key, const uint8_t in[8], uint8_t out[8]) {
  Block v = load(in);
  encrypt_words(key->xkey, v.a, v.b, v.c, v.d);
  store(out, v);
}

void rc2_decrypt_block(const rc2_key* key, const uint8_t in[8], uint8_t out[8]) {
  Block v = load(in);
  decrypt_words(key->xkey, v.a, v.b, v.c, v.d);
  store(out, v);
}

void rc2_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const rc2_key* key,
                     uint8_t iv[8], int enc) {
  Block chain = load(iv);
  if (enc) {
    // A 13-byte input makes two blocks, the second being the last 5 bytes plus 3 zero bytes, and
    // 16 bytes are written to out.
    for (; len > 0; in += 8, out += 8) {
      Block v;
      if (len >= 8) {
        v = load(in);
        len -= 8;
      } else {
        uint8_t b[8] = {0};
        std::memcpy(b, in, len);
        v = load(b);
        len = 0;
      }
      v.a ^= chain.a, v.b ^= chain.b, v.c ^= chain.c, v.d ^= chain.d;
      encrypt_words(key->xkey, v.a, v.b, v.c, v.d);
      store(out, v);
      chain = v;
    }
  } else {
    // As with DES, a short last block still reads a whole ciphertext block.
    for (; len > 0; in += 8, out += 8) {
      Block v = load(in);
      // The ciphertext is kept before v is decrypted in place, because it is the chain value for
      // the next block.
      const Block next = v;
      decrypt_words(key->xkey, v.a, v.b, v.c, v.d);
      v.a ^= chain.a, v.b ^= chain.b, v.c ^= chain.c, v.d ^= chain.d;
      if (len >= 8) {
        store(out, v);
        len -= 8;
      } else {
        // Only len bytes reach out, so a 13-byte decryption writes 13 bytes while reading 16 from
        // in.
        uint8_t b[8];
        store(b, v);
        std::memcpy(out, b, len);
        len = 0;
      }
      chain = next;
    }
  }
  // iv receives the last ciphertext block, or is rewritten unchanged when len is 0.
  store(iv, chain);
}
