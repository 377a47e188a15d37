#include "security/string2key.h"

#include <cstring>

#include "security/ct.h"
#include "security/des.h"
#include "security/md5.h"

namespace {

// Each salt is hashed together with its terminating zero byte; the key of
// every existing installation depends on that.
const char kPrefixSalt[] = "Key hashing prefix text, fixed form 01.";
const char kSuffixSalt[] = "Key hashing suffix text, fixed 002.";

}  // namespace

int string2key(const char* password, uint8_t key[8]) {
  const size_t n = std::strlen(password);
  const uint8_t* text = reinterpret_cast<const uint8_t*>(password);
  if (n <= 8) {
    des_string_to_key(text, n, key);
    return 0;
  }
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, kPrefixSalt, sizeof(kPrefixSalt));
  md5_update(&ctx, text, n);
  md5_update(&ctx, kSuffixSalt, sizeof(kSuffixSalt));
  uint8_t digest[16];
  md5_final(digest, &ctx);  // wipes ctx
  std::memcpy(key, digest, 8);
  des_set_odd_parity(key);
  secure_wipe(digest, sizeof(digest));
  return 0;
}
