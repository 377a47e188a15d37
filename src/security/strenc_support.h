// Traffic keys of a negotiated connection: from the negotiated keying
// material, HMAC-MD5 derives an authentication key, two initial vectors and
// a cipher key; a selector byte chosen by the server picks the cipher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "security/strenc.h"

typedef void (*strenc_key_schedule)(const uint8_t key[16], void* schedule);

struct CipherDescriptor {
  strenc_key_schedule key_schedule;  // 16-byte key in, 128-byte schedule out
  strenc_block_mode block_mode;
  char name[33];
};

// "DES": DES of the first 8 key bytes (no parity or weak-key check), CBC.
extern const CipherDescriptor strenc_des;
// "RC2/40": RC2 of the 5 bytes binkey makes of the key, 40 effective bits, CBC.
extern const CipherDescriptor strenc_rc2_40;

// Builds the two contexts of one connection.  The selector picks the cipher:
// 'D' DES, 'R' RC2/40, '3' and 'd' are refused (-1), any other byte takes
// `dflt`, or RC2/40 when dflt is null.  The second context's authentication
// key differs from the first in the lowest bit of its first byte.  When
// `name` is not null it receives the cipher's name (33 bytes of room).
// Returns 1, or -1 (material shorter than 16 bytes, refused selector, no
// memory).  The side that spoke first in the negotiation receives with the
// first context and sends with the second; the other side the reverse.
int strenc_setup(StreamContext** first, StreamContext** second, const uint8_t* material, size_t len,
                 int selector, char* name, const CipherDescriptor* dflt);

// Key bytes from a key given as text: "0x" or "0X" and pairs of hex digits
// up to a zero byte or `limit` bytes; otherwise the text's bytes up to its
// first zero byte or `limit` bytes.  Unused key bytes are zero.  Reads at
// most 2 * limit + 2 bytes of text.  Returns the number of bytes taken.
int binkey(uint8_t* key, const uint8_t* text, size_t limit);
