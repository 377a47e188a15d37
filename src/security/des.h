// DES (FIPS 46) and the modes and key derivation this system builds on it.
// No key is ever rejected: parity bits are ignored, weak keys are used as
// they are.
#pragma once

#include <cstddef>
#include <cstdint>

struct des_key_schedule {
  uint32_t k[32];  // 16 round keys, 128 bytes
};

enum { DES_DECRYPT = 0, DES_ENCRYPT = 1 };

void des_set_odd_parity(uint8_t key[8]);
void des_set_key(const uint8_t key[8], des_key_schedule* ks);
void des_ecb_encrypt(const uint8_t in[8], uint8_t out[8], const des_key_schedule* ks, int enc);

// CBC with chaining: a short last block is zero-filled on encryption (a whole
// block is written) and written partially on decryption; on return iv holds
// the last ciphertext block.  Decryption reads the whole last ciphertext
// block, so `in` must hold len rounded up to a multiple of 8 bytes; `in` and
// `out` may be the same buffer.
void des_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const des_key_schedule* ks,
                     uint8_t iv[8], int enc);

// Propagating CBC; same short-block rules; iv is not changed.
void des_pcbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const des_key_schedule* ks,
                      const uint8_t iv[8], int enc);

// The last ciphertext block of a CBC encryption (short last block
// zero-filled); iv itself when len is 0.
void des_cbc_cksum(const uint8_t* in, uint8_t out[8], size_t len, const des_key_schedule* ks,
                   const uint8_t iv[8]);

// The DES string-to-key fold of n text bytes (fan-fold, odd parity, CBC
// checksum under itself, odd parity again).
void des_string_to_key(const uint8_t* text, size_t n, uint8_t key[8]);
