// MD5 against OpenSSL for random messages fed in random pieces.
#include <gtest/gtest.h>
#ifndef QMAPI_NO_OPENSSL
#include <openssl/evp.h>
#endif

#include <cstring>

#include "security/crypto_testutil.h"
#include "security/md5.h"

namespace {

using crypto_test::Bytes;
using crypto_test::ToHex;

// The reference is OpenSSL, which the Windows build lacks.
#ifndef QMAPI_NO_OPENSSL
TEST(Md5, RandomSplitsMatchOpenSsl) {
  // A fixed seed makes any failing iteration reproducible, and SCOPED_TRACE reports which one it
  // was.
  std::mt19937_64 rng(0x5eed0101);
  for (int iter = 0; iter < 300; ++iter) {
    SCOPED_TRACE(iter);
    // The first 140 iterations use every length from 0 to 139, which covers the 64-byte block and
    // the padding boundaries around it.
    const size_t len = iter < 140 ? static_cast<size_t>(iter) : rng() % 5000;
    const Bytes msg = crypto_test::RandomBytes(rng, len);
    md5_ctx ctx;
    md5_init(&ctx);
    for (size_t pos = 0; pos < len;) {
      // `take` may be 0, so empty updates are also exercised.
      size_t take = std::min<size_t>(len - pos, rng() % 150);
      md5_update(&ctx, msg.data() + pos, take);
      pos += take;
    }
    uint8_t mine[16], ref[16];
    unsigned rlen = 0;
    md5_final(mine, &ctx);
    EVP_Digest(msg.data(), len, ref, &rlen, EVP_md5(), nullptr);
    ASSERT_EQ(ToHex(mine, 16), ToHex(ref, 16));
  }
}
#endif

TEST(Md5, FinalWipesTheContext) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, "secret material", 15);
  uint8_t d[16];
  md5_final(d, &ctx);
  const md5_ctx zero{};
  // After final, every byte of the context must equal a value-initialised context.
  EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof(ctx)));
}

}  // namespace
