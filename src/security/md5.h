// MD5 (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_ctx {
  uint64_t count;      // bits hashed so far
  uint32_t state[4];
  uint8_t buffer[64];
};

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
void md5_final(uint8_t digest[16], md5_ctx* ctx);  // wipes ctx
// One-shot digest.
void md5(const void* data, size_t len, uint8_t digest[16]);
