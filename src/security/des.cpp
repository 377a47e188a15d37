#include "security/des.h"

#include <array>
#include <cstring>

#include "security/byteorder.h"
#include "security/ct.h"

// Layout of the fast path.  After the initial permutation both halves are
// kept rotated left by one bit.  In that form the eight 6-bit groups of the
// expansion E of a half R' sit at bits 24..29, 16..21, 8..13 and 0..5 of
// R' (groups 2, 4, 6, 8) and of R' rotated right by 4 (groups 1, 3, 5, 7),
// so E needs no bit shuffling: each round key is stored as two words whose
// bytes line up with those groups.  Every S-box is merged with the
// permutation P (and the same one-bit rotation) into a 64-entry table, so a
// round is eight lookups XORed together.

namespace {

constexpr uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4, 2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9, 8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3, 11, 5, 2,  12},
    {7, 13, 14, 3, 0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0, 3,  4,  7, 2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7, 13, 15, 1,  3,  14,
     5, 2,  8,  4, 3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7, 2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8, 5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8, 6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1, 14, 2,  13, 6,  15, 0,  9, 10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// P: output bit i (1 = most significant) takes input bit kPerm[i-1].
constexpr uint8_t kPerm[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                               2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                              23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                              41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                              44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }

using SpTable = std::array<std::array<uint32_t, 64>, 8>;

constexpr SpTable make_sp() {
  SpTable t{};
  for (int s = 0; s < 8; ++s) {
    for (int v = 0; v < 64; ++v) {
      const int row = ((v >> 4) & 2) | (v & 1);
      const int col = (v >> 1) & 15;
      const uint32_t sout = static_cast<uint32_t>(kSbox[s][row * 16 + col]) << (28 - 4 * s);
      uint32_t p = 0;
      for (int i = 0; i < 32; ++i)
        if (sout >> (32 - kPerm[i]) & 1) p |= 1u << (31 - i);
      t[s][v] = rotl32(p, 1);
    }
  }
  return t;
}

alignas(64) constexpr SpTable kSp = make_sp();

// Swaps the bits of a selected by (m << n) with the bits of b selected by m.
#define DES_SWAPMOVE(a, b, n, m)            \
  do {                                      \
    uint32_t t_ = (((a) >> (n)) ^ (b)) & (m); \
    (b) ^= t_;                              \
    (a) ^= t_ << (n);                       \
  } while (0)

// Initial permutation as a sequence of bit-matrix transposition steps; on
// return l and r are the two halves, each rotated left by one bit.
inline void initial_perm(uint32_t& l, uint32_t& r) {
  DES_SWAPMOVE(l, r, 4, 0x0f0f0f0fu);
  DES_SWAPMOVE(l, r, 16, 0x0000ffffu);
  DES_SWAPMOVE(r, l, 2, 0x33333333u);
  DES_SWAPMOVE(r, l, 8, 0x00ff00ffu);
  r = rotl32(r, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  l = rotl32(l, 1);
}

// Inverse of initial_perm.
inline void final_perm(uint32_t& l, uint32_t& r) {
  l = rotr32(l, 1);
  uint32_t t = (l ^ r) & 0xaaaaaaaau;
  l ^= t;
  r ^= t;
  r = rotr32(r, 1);
  DES_SWAPMOVE(r, l, 8, 0x00ff00ffu);
  DES_SWAPMOVE(r, l, 2, 0x33333333u);
  DES_SWAPMOVE(l, r, 16, 0x0000ffffu);
  DES_SWAPMOVE(l, r, 4, 0x0f0f0f0fu);
}

#define DES_F(l, r, ka, kb)                                                                   \
  do {                                                                                        \
    uint32_t w_ = rotr32((r), 4) ^ (ka);                                                      \
    uint32_t v_ = (r) ^ (kb);                                                                 \
    (l) ^= kSp[6][w_ & 0x3f] ^ kSp[4][(w_ >> 8) & 0x3f] ^ kSp[2][(w_ >> 16) & 0x3f] ^          \
           kSp[0][(w_ >> 24) & 0x3f] ^ kSp[7][v_ & 0x3f] ^ kSp[5][(v_ >> 8) & 0x3f] ^          \
           kSp[3][(v_ >> 16) & 0x3f] ^ kSp[1][(v_ >> 24) & 0x3f];                              \
  } while (0)

// Sixteen rounds on halves already in the rotated, permuted form.  Decryption
// walks the round keys backwards.
template <bool Decrypt>
inline void des_rounds(uint32_t& l, uint32_t& r, const uint32_t* k) {
#define DES_R(a, b, i)                                                              \
  DES_F(a, b, k[Decrypt ? 30 - 2 * (i) : 2 * (i)], k[(Decrypt ? 30 - 2 * (i) : 2 * (i)) + 1])
  DES_R(l, r, 0);
  DES_R(r, l, 1);
  DES_R(l, r, 2);
  DES_R(r, l, 3);
  DES_R(l, r, 4);
  DES_R(r, l, 5);
  DES_R(l, r, 6);
  DES_R(r, l, 7);
  DES_R(l, r, 8);
  DES_R(r, l, 9);
  DES_R(l, r, 10);
  DES_R(r, l, 11);
  DES_R(l, r, 12);
  DES_R(r, l, 13);
  DES_R(l, r, 14);
  DES_R(r, l, 15);
#undef DES_R
}

// One block; l and r are the big-endian halves of the block in and out.
template <bool Decrypt>
inline void des_block(uint32_t& l, uint32_t& r, const uint32_t* k) {
  initial_perm(l, r);
  des_rounds<Decrypt>(l, r, k);
  // The last round is not followed by a swap: output R16 L16.
  final_perm(r, l);
  std::swap(l, r);
}

inline void load_block(const uint8_t* p, uint32_t& l, uint32_t& r) {
  l = load_be32(p);
  r = load_be32(p + 4);
}

inline void store_block(uint8_t* p, uint32_t l, uint32_t r) {
  store_be32(p, l);
  store_be32(p + 4, r);
}

// Loads up to 8 bytes, zero-filling the rest of the block.  The copy is
// wiped: the checksum that turns a password into a key reads the password's
// last bytes through it.
inline void load_partial(const uint8_t* p, size_t n, uint32_t& l, uint32_t& r) {
  uint8_t b[8] = {0};
  std::memcpy(b, p, n);
  load_block(b, l, r);
  secure_wipe(b, sizeof b);
}

inline void store_partial(uint8_t* p, size_t n, uint32_t l, uint32_t r) {
  uint8_t b[8];
  store_block(b, l, r);
  std::memcpy(p, b, n);
}

inline uint8_t reverse_bits(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xf0) >> 4 | (b & 0x0f) << 4);
  b = static_cast<uint8_t>((b & 0xcc) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

}  // namespace

void des_set_odd_parity(uint8_t key[8]) {
  for (int i = 0; i < 8; ++i) {
    const uint8_t high = key[i] & 0xfe;
    key[i] = static_cast<uint8_t>(high | ((__builtin_popcount(high) & 1) ^ 1));
  }
}

void des_set_key(const uint8_t key[8], des_key_schedule* ks) {
  // C and D registers as 28-bit values, bit 27 = first bit.
  uint32_t c = 0, d = 0;
  for (int i = 0; i < 28; ++i) {
    const int b1 = kPc1[i] - 1, b2 = kPc1[i + 28] - 1;
    c |= static_cast<uint32_t>((key[b1 >> 3] >> (7 - (b1 & 7))) & 1) << (27 - i);
    d |= static_cast<uint32_t>((key[b2 >> 3] >> (7 - (b2 & 7))) & 1) << (27 - i);
  }
  for (int round = 0; round < 16; ++round) {
    const int s = kShifts[round];
    c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
    d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
    const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;  // bit 55 = first bit
    uint32_t groups[8] = {0};
    for (int i = 0; i < 48; ++i) {
      const uint32_t bit = static_cast<uint32_t>(cd >> (56 - kPc2[i])) & 1;
      groups[i / 6] |= bit << (5 - i % 6);
    }
    ks->k[2 * round] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
    ks->k[2 * round + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
    secure_wipe(groups, sizeof(groups));
  }
  c = d = 0;
  __asm__ __volatile__("" : : "r"(c), "r"(d));
}

void des_ecb_encrypt(const uint8_t in[8], uint8_t out[8], const des_key_schedule* ks, int enc) {
  uint32_t l, r;
  load_block(in, l, r);
  if (enc)
    des_block<false>(l, r, ks->k);
  else
    des_block<true>(l, r, ks->k);
  store_block(out, l, r);
}

void des_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const des_key_schedule* ks,
                     uint8_t iv[8], int enc) {
  uint32_t cl, cr;  // chaining value
  load_block(iv, cl, cr);
  if (enc) {
    for (; len > 0; in += 8, out += 8) {
      uint32_t l, r;
      if (len >= 8) {
        load_block(in, l, r);
        len -= 8;
      } else {
        load_partial(in, len, l, r);
        len = 0;
      }
      l ^= cl;
      r ^= cr;
      des_block<false>(l, r, ks->k);
      store_block(out, l, r);
      cl = l;
      cr = r;
    }
  } else {
    // A short last block still reads a whole ciphertext block.
    for (; len > 0; in += 8, out += 8) {
      uint32_t l, r;
      load_block(in, l, r);
      const uint32_t nl = l, nr = r;
      des_block<true>(l, r, ks->k);
      l ^= cl;
      r ^= cr;
      if (len >= 8) {
        store_block(out, l, r);
        len -= 8;
      } else {
        store_partial(out, len, l, r);
        len = 0;
      }
      cl = nl;
      cr = nr;
    }
  }
  store_block(iv, cl, cr);
}

void des_pcbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const des_key_schedule* ks,
                      const uint8_t iv[8], int enc) {
  uint32_t cl, cr;
  load_block(iv, cl, cr);
  if (enc) {
    for (; len > 0; in += 8, out += 8) {
      uint32_t pl, pr;
      if (len >= 8) {
        load_block(in, pl, pr);
        len -= 8;
      } else {
        load_partial(in, len, pl, pr);
        len = 0;
      }
      uint32_t l = pl ^ cl, r = pr ^ cr;
      des_block<false>(l, r, ks->k);
      store_block(out, l, r);
      cl = pl ^ l;
      cr = pr ^ r;
    }
  } else {
    for (; len > 0; in += 8, out += 8) {
      uint32_t l, r;
      load_block(in, l, r);
      const uint32_t xl = l, xr = r;
      des_block<true>(l, r, ks->k);
      l ^= cl;
      r ^= cr;
      if (len >= 8) {
        store_block(out, l, r);
        len -= 8;
      } else {
        store_partial(out, len, l, r);
        len = 0;
      }
      cl = xl ^ l;
      cr = xr ^ r;
    }
  }
}

void des_cbc_cksum(const uint8_t* in, uint8_t out[8], size_t len, const des_key_schedule* ks,
                   const uint8_t iv[8]) {
  uint32_t cl, cr;
  load_block(iv, cl, cr);
  while (len > 0) {
    uint32_t l, r;
    if (len >= 8) {
      load_block(in, l, r);
      in += 8;
      len -= 8;
    } else {
      load_partial(in, len, l, r);
      len = 0;
    }
    cl ^= l;
    cr ^= r;
    des_block<false>(cl, cr, ks->k);
  }
  store_block(out, cl, cr);
}

void des_string_to_key(const uint8_t* text, size_t n, uint8_t key[8]) {
  uint8_t block[8] = {0};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = text[i];
    if (i % 16 < 8) {
      block[i % 8] ^= static_cast<uint8_t>(b << 1);
    } else {
      const uint8_t rev = reverse_bits(b);
      block[7 - i % 8] ^= rev;
    }
  }
  des_set_odd_parity(block);
  des_key_schedule ks;
  des_set_key(block, &ks);
  des_cbc_cksum(text, key, n, &ks, block);
  des_set_odd_parity(key);
  secure_wipe(&ks, sizeof(ks));
  secure_wipe(block, sizeof(block));
}
