/*
 * Computes HMAC-MD5 in two MD5 passes: the 64-byte padded key XORed with 0x36 prefixes the data,
 * then the key XORed with 0x5c prefixes the 16-byte inner digest.
 */
#include "security/hmac.h"

#include <cstring>

#include "security/ct.h"
#include "security/md5.h"

void hmac_md5(const void* data, size_t len, const void* key, size_t key_len, uint8_t out[16]) {
  uint8_t k[64] = {0};
  // A key longer than the 64-byte block is replaced by its digest, which leaves 48 zero bytes of
  // padding.
  if (key_len > 64) {
    md5(key, key_len, k);
  } else if (key_len > 0) {
    std::memcpy(k, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, pad, 64);
  md5_update(&ctx, data, len);
  uint8_t inner[16];
  md5_final(inner, &ctx);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  md5_init(&ctx);
  md5_update(&ctx, pad, 64);
  md5_update(&ctx, inner, 16);
  md5_final(out, &ctx);
  secure_wipe(k, sizeof(k));
  secure_wipe(pad, sizeof(pad));
  secure_wipe(inner, sizeof(inner));
}
