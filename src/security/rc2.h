// RC2 (RFC 2268), limited to 40 effective key bits.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc2_key {
  uint16_t xkey[64];  // 128 bytes
};

// Effective bits of 0 mean 1024; anything above 40 is reduced to 40.
void rc2_set_key(rc2_key* key, const uint8_t* data, size_t len, int effective_bits);
// The expansion itself, without the 40-bit limit: effective bits of 0 or
// more than 1024 mean 1024.  Key bytes beyond 128 are ignored; an empty key
// acts as a single zero byte.
void rc2_expand_key(rc2_key* key, const uint8_t* data, size_t len, int bits);
void rc2_encrypt_block(const rc2_key* key, const uint8_t in[8], uint8_t out[8]);
void rc2_decrypt_block(const rc2_key* key, const uint8_t in[8], uint8_t out[8]);
// CBC with chaining, with the same short-block rules (and the same whole
// last ciphertext block read on decryption) as des_cbc_encrypt.
void rc2_cbc_encrypt(const uint8_t* in, uint8_t* out, size_t len, const rc2_key* key,
                     uint8_t iv[8], int enc);
