/*
 * Turns negotiated keying material into the two StreamContexts of one connection. strenc_setup
 * derives three 16-byte values with HMAC-MD5, picks a CipherDescriptor by the selector byte, and
 * lets its key_schedule fill a 128-byte schedule. It then passes the block mode, schedule and keys
 * to strenc_init once per direction. The DES and RC2/40 descriptors adapt des.h and rc2.h to the
 * strenc function types.
 */
#include "security/strenc_support.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

#include "security/ct.h"
#include "security/des.h"
#include "security/hmac.h"
#include "security/rc2.h"

namespace {

const size_t kMinMaterial = 16;
const size_t kRc2KeyBytes = 5;
const int kRc2EffectiveBits = 40;

static_assert(sizeof(des_key_schedule) <= STRENC_SCHEDULE_SIZE, "DES schedule too large");
static_assert(sizeof(rc2_key) <= STRENC_SCHEDULE_SIZE, "RC2 schedule too large");

void des_schedule(const uint8_t key[16], void* schedule) {
  des_set_key(key, static_cast<des_key_schedule*>(schedule));
}

void des_mode(const uint8_t* in, uint8_t* out, size_t len, const void* schedule, uint8_t iv[8],
              int enc) {
  des_cbc_encrypt(in, out, len, static_cast<const des_key_schedule*>(schedule), iv, enc);
}

void rc2_schedule(const uint8_t key[16], void* schedule) {
  uint8_t bytes[kRc2KeyBytes];
  // binkey treats the derived binary key as text: a zero byte ends the copy and the remaining
  // bytes stay zero, yet rc2_set_key still gets all 5 bytes.
  binkey(bytes, key, kRc2KeyBytes);
  rc2_set_key(static_cast<rc2_key*>(schedule), bytes, kRc2KeyBytes, kRc2EffectiveBits);
  secure_wipe(bytes, sizeof bytes);
}

void rc2_mode(const uint8_t* in, uint8_t* out, size_t len, const void* schedule, uint8_t iv[8],
              int enc) {
  rc2_cbc_encrypt(in, out, len, static_cast<const rc2_key*>(schedule), iv, enc);
}

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void derive(const uint8_t* material, size_t len, const char* label, uint8_t out[16]) {
  // The label is the hashed data and the material is the HMAC key, so each label gives a separate
  // 16-byte value.
  hmac_md5(label, std::strlen(label), material, len, out);
}

// Wipes the derived keys however strenc_setup leaves.
struct DerivedKeys {
  uint8_t auth[16];
  uint8_t ivs[16];
  uint8_t key[16];
  alignas(8) uint8_t schedule[STRENC_SCHEDULE_SIZE];
  ~DerivedKeys() { secure_wipe(this, sizeof *this); }
};

}  // namespace

const CipherDescriptor strenc_des = {des_schedule, des_mode, "DES"};
const CipherDescriptor strenc_rc2_40 = {rc2_schedule, rc2_mode, "RC2/40"};

int binkey(uint8_t* key, const uint8_t* text, size_t limit) {
  std::memset(key, 0, limit);
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const uint8_t* s = text + 2;
    size_t i = 0;
    // With limit 5, "0x0A1" takes 0x0A and stops at the lone "1"; that is not the end of the text,
    // so the key is cleared and the raw text bytes are copied instead.
    while (i < limit && hex_value(s[0]) >= 0 && hex_value(s[1]) >= 0) {
      key[i++] = static_cast<uint8_t>(hex_value(s[0]) << 4 | hex_value(s[1]));
      s += 2;
    }
    if (i == limit || s[0] == 0) return static_cast<int>(i);
    std::memset(key, 0, limit);
  }
  size_t i = 0;
  for (; i < limit && text[i] != 0; ++i) key[i] = text[i];
  return static_cast<int>(i);
}

int strenc_setup(StreamContext** first, StreamContext** second, const uint8_t* material, size_t len,
                 int selector, char* name, const CipherDescriptor* dflt) {
  if (!first || !second || !material || len < kMinMaterial) {
    errno = EINVAL;
    return -1;
  }
  const CipherDescriptor* cipher = dflt ? dflt : &strenc_rc2_40;
  bool refused = false;
  switch (selector) {
    case 'D':
      cipher = &strenc_des;
      break;
    case 'R':
      cipher = &strenc_rc2_40;
      break;
    case '3':  // ciphers this side does not offer
    case 'd':
      refused = true;
      break;
  }

  // The destructor of DerivedKeys wipes these on every return below, the refused one included.
  DerivedKeys k;
  derive(material, len, "Authentication", k.auth);
  derive(material, len, "IV Key", k.ivs);
  derive(material, len, "One Encryption Key", k.key);
  if (refused) {
    errno = ENOEXEC;
    return -1;
  }
  cipher->key_schedule(k.key, k.schedule);
  if (strenc_init(first, cipher->block_mode, k.auth, k.schedule, sizeof k.schedule, k.ivs) < 0)
    return -1;
  // strenc_init has already copied the key, so flipping its lowest bit gives the second direction
  // its own authentication key; the two IVs are the halves of ivs.
  k.auth[0] ^= 1;
  if (strenc_init(second, cipher->block_mode, k.auth, k.schedule, sizeof k.schedule, k.ivs + 8) <
      0) {
    // When -1 comes from here, *first is null again, so the caller never keeps one context of a
    // failed pair.
    strenc_free(first);
    return -1;
  }
  if (name) std::snprintf(name, sizeof cipher->name, "%s", cipher->name);
  return 1;
}
