// Unsigned big numbers for the key negotiation.  Every function that can
// allocate returns a negative value when memory is exhausted, else 0 unless
// stated.  Every block of words is wiped before it is released or replaced.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t bnword;

struct BigNum {
  bnword* ptr;        // least-significant word first
  unsigned size;      // words in use, without leading zero words
  unsigned allocated; // words allocated
};

void bn_begin(BigNum* n);  // value 0, no words
void bn_end(BigNum* n);    // wipes and releases; value 0 again
int bn_copy(BigNum* dest, const BigNum* src);

// Writes len bytes, most significant first, into byte positions
// offset .. offset+len-1 counted from the least-significant end.
int bn_insert_big_bytes(BigNum* n, const uint8_t* bytes, unsigned offset, unsigned len);
// Reads byte positions offset .. offset+len-1, most significant first; zeros
// beyond the number.
void bn_extract_big_bytes(const BigNum* n, uint8_t* bytes, unsigned offset, unsigned len);

unsigned bn_bits(const BigNum* n);
int bn_add(BigNum* dest, const BigNum* src);
// dest = dest - src; when src is larger dest = src - dest and the result is 1.
int bn_sub(BigNum* dest, const BigNum* src);
int bn_add_q(BigNum* n, uint32_t w);
int bn_sub_q(BigNum* n, uint32_t w);  // 1 when w was larger
int bn_cmp_q(const BigNum* n, uint32_t w);  // -1, 0, 1
int bn_cmp(const BigNum* a, const BigNum* b);  // -1, 0, 1
int bn_mul_q(BigNum* dest, const BigNum* src, uint32_t w);
// -1 with errno EDOM for a zero modulus.
int bn_mod(BigNum* dest, const BigNum* src, const BigNum* mod);
// The powers are exact for every non-zero modulus, odd or even.
// dest = 2^exp mod mod.  -1 (errno EDOM) for a zero modulus.
int bn_two_exp_mod(BigNum* dest, const BigNum* exp, const BigNum* mod);
// dest = base^exp mod mod.  -1 (errno EDOM) for a zero modulus.
int bn_exp_mod(BigNum* dest, const BigNum* base, const BigNum* exp, const BigNum* mod);

// The same powers for a secret exponent below 2^exp_bits.  The operations
// run, and the memory they touch, depend only on exp_bits and on the sizes
// of base and modulus, never on the exponent's value; the base is treated as
// public.  -1 with errno EINVAL when exp has a bit at exp_bits or above.
int bn_two_exp_mod_ct(BigNum* dest, const BigNum* exp, unsigned exp_bits, const BigNum* mod);
int bn_exp_mod_ct(BigNum* dest, const BigNum* base, const BigNum* exp, unsigned exp_bits,
                  const BigNum* mod);
