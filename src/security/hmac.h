// HMAC-MD5 (RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 16-byte MAC of len data bytes, under a key of any length, to out.
void hmac_md5(const void* data, size_t len, const void* key, size_t key_len, uint8_t out[16]);
