#include "security/keyex.h"

#include <errno.h>

#include <cstring>
#include <mutex>
#include <new>

#include "security/crypt_random.h"
#include "security/ct.h"
#include "support/platform/net.h"

namespace {

// The negotiation modulus, as every peer of this protocol has it.  It is
// even (it ends in ...D6), so it is not the safe prime it was meant to be;
// it is kept as it stands because a peer computes with exactly this number.
// The arithmetic stays consistent for any modulus: both sides compute
// 2^(2xy) mod p.
const char kModulusHex[] =
    "D141DC623B70BFFB82A78CA92710945E442D445E229A3A8D96A87D5F6F6C2FE1"
    "A4E809E757B4D01F641E2CFE689DF01A17E609BB8A966236D12B844DCD98438D"
    "E38CBE4FA6A7016247780A4F51D53E24C797D23630B086676DBD326BE3055CCE"
    "C77B291C9182C8565F21F71B374D2D0BDF221A854465CEFDC68DD468A70D11D6";

const uint8_t kFirstMessageTag = 0x0A;
const unsigned kProofBytes = 20;
const unsigned kExponentWords = 6;  // 192-bit secret exponents
// Bounds of the secret exponents for the constant-time powers: x before
// doubling, and 2x after.
const unsigned kSecretBits = 32 * kExponentWords;
const unsigned kDoubledSecretBits = kSecretBits + 1;

BigNum g_modulus;
std::once_flag g_modulus_once;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// Runs under std::call_once; throwing leaves the flag unset, so a load that
// ran out of memory is tried again by the next keyex_init.
void load_modulus() {
  constexpr size_t n = (sizeof kModulusHex - 1) / 2;
  uint8_t bytes[n];
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(hex_digit(kModulusHex[2 * i]) << 4 |
                                    hex_digit(kModulusHex[2 * i + 1]));
  bn_begin(&g_modulus);
  if (bn_insert_big_bytes(&g_modulus, bytes, 0, static_cast<unsigned>(n)) < 0) {
    bn_end(&g_modulus);
    throw std::bad_alloc();
  }
}

const BigNum* negotiation_modulus() {
  try {
    std::call_once(g_modulus_once, load_modulus);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &g_modulus;
}

// A big number that is wiped and released when it goes out of scope.
struct TempNum {
  BigNum n;
  TempNum() { bn_begin(&n); }
  ~TempNum() { bn_end(&n); }
  TempNum(const TempNum&) = delete;
  TempNum& operator=(const TempNum&) = delete;
};

unsigned modulus_bytes(const KeyContext* ctx) { return (bn_bits(ctx->modulus) + 7) / 8; }

int fail(KeyContext* ctx, int err) {
  ctx->state = KEYEX_FAILED;
  errno = err;
  return -1;
}

// Six random words, each stored least-significant byte first, read as one
// big-endian number.
int random_exponent(BigNum* x) {
  uint8_t bytes[4 * kExponentWords];
  for (unsigned i = 0; i < kExponentWords; ++i) {
    uint32_t w = random_word(1023, 2);
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  bn_end(x);
  int r = bn_insert_big_bytes(x, bytes, 0, sizeof bytes);
  secure_wipe(bytes, sizeof bytes);
  return r;
}

// x = 2x: the public value is computed with x, the shared secret with 2x, so
// K = 2^(2xy) on both sides.
int double_in_place(BigNum* x) {
  TempNum t;
  if (bn_copy(&t.n, x) < 0 || bn_add(x, &t.n) < 0) return -1;
  return 0;
}

// The password's bytes as a big-endian number, reduced modulo p.
int password_number(const KeyContext* ctx, BigNum* out) {
  TempNum pw;
  if (ctx->password_len > 0 &&
      bn_insert_big_bytes(&pw.n, reinterpret_cast<const uint8_t*>(ctx->password), 0,
                          static_cast<unsigned>(ctx->password_len)) < 0)
    return -1;
  return bn_mod(out, &pw.n, ctx->modulus) < 0 ? -1 : 0;
}

// A shared secret of 0 or 1 comes from a degenerate peer value (0, 1, p-1)
// and would leave the keys known to anyone.
bool degenerate(const BigNum* k) { return bn_cmp_q(k, 1) <= 0; }

// Message 1 (initiator): 0x0A | (2^x + P) mod p.
int produce_masked_value(KeyContext* ctx, uint8_t* out, unsigned* len) {
  const unsigned L = modulus_bytes(ctx);
  TempNum m, pw, sum;
  if (random_exponent(&ctx->secret) < 0 ||
      bn_two_exp_mod_ct(&m.n, &ctx->secret, kSecretBits, ctx->modulus) < 0 ||
      password_number(ctx, &pw.n) < 0 || bn_add(&m.n, &pw.n) < 0 ||
      bn_mod(&sum.n, &m.n, ctx->modulus) < 0 || double_in_place(&ctx->secret) < 0)
    return fail(ctx, ENOMEM);
  out[0] = kFirstMessageTag;
  bn_extract_big_bytes(&sum.n, out + 1, 0, L);
  *len = L + 1;
  ctx->state = KEYEX_INITIATOR_SENT;
  return 1;
}

// Message 2 (responder): 2^y mod p | K bytes 0..19.
int produce_reply(KeyContext* ctx, uint8_t* out, unsigned* len) {
  const unsigned L = modulus_bytes(ctx);
  TempNum b;
  if (random_exponent(&ctx->secret) < 0 ||
      bn_two_exp_mod_ct(&b.n, &ctx->secret, kSecretBits, ctx->modulus) < 0 ||
      double_in_place(&ctx->secret) < 0 ||
      bn_exp_mod_ct(&ctx->shared, &ctx->peer, &ctx->secret, kDoubledSecretBits, ctx->modulus) < 0)
    return fail(ctx, ENOMEM);
  if (degenerate(&ctx->shared)) return fail(ctx, EPROTO);
  bn_extract_big_bytes(&b.n, out, 0, L);
  bn_extract_big_bytes(&ctx->shared, out + L, 0, kProofBytes);
  *len = L + kProofBytes;
  ctx->state = KEYEX_RESPONDER_SENT;
  return 1;
}

// Message 1 received (responder): the peer value is (M - P) mod p.
int accept_masked_value(KeyContext* ctx) {
  const unsigned L = modulus_bytes(ctx);
  if (ctx->buffer[0] != kFirstMessageTag) return fail(ctx, EPROTO);
  TempNum raw, m, pw;
  if (bn_insert_big_bytes(&raw.n, ctx->buffer + 1, 0, L) < 0 ||
      bn_mod(&m.n, &raw.n, ctx->modulus) < 0 || password_number(ctx, &pw.n) < 0)
    return fail(ctx, ENOMEM);
  int borrowed = bn_sub(&m.n, &pw.n);  // m = |M - P|
  if (borrowed < 0) return fail(ctx, ENOMEM);
  bn_end(&ctx->peer);
  if (borrowed == 1 && bn_cmp_q(&m.n, 0) != 0) {
    if (bn_copy(&ctx->peer, ctx->modulus) < 0 || bn_sub(&ctx->peer, &m.n) < 0)
      return fail(ctx, ENOMEM);
  } else if (bn_copy(&ctx->peer, &m.n) < 0) {
    return fail(ctx, ENOMEM);
  }
  ctx->state = KEYEX_RESPONDER_READY;
  return 1;
}

// Message 2 received (initiator): K = B^(2x) mod p, and the responder's
// proof must be K bytes 0..19.
int accept_reply(KeyContext* ctx) {
  const unsigned L = modulus_bytes(ctx);
  TempNum raw;
  if (bn_insert_big_bytes(&raw.n, ctx->buffer, 0, L) < 0 ||
      bn_mod(&ctx->peer, &raw.n, ctx->modulus) < 0 ||
      bn_exp_mod_ct(&ctx->shared, &ctx->peer, &ctx->secret, kDoubledSecretBits, ctx->modulus) < 0)
    return fail(ctx, ENOMEM);
  if (degenerate(&ctx->shared)) return fail(ctx, EPROTO);
  uint8_t proof[kProofBytes];
  bn_extract_big_bytes(&ctx->shared, proof, 0, kProofBytes);
  int same = ct_equal(proof, ctx->buffer + L, kProofBytes);
  secure_wipe(proof, sizeof proof);
  if (!same) return fail(ctx, EACCES);
  ctx->state = KEYEX_INITIATOR_VERIFIED;
  return 1;
}

// Message 3 received (responder): the initiator's proof is K bytes 20..39.
int accept_proof(KeyContext* ctx) {
  uint8_t proof[kProofBytes];
  bn_extract_big_bytes(&ctx->shared, proof, kProofBytes, kProofBytes);
  int same = ct_equal(proof, ctx->buffer, kProofBytes);
  secure_wipe(proof, sizeof proof);
  if (!same) return fail(ctx, EACCES);
  ctx->state = KEYEX_DONE;
  return 0;
}

}  // namespace

int keyex_init(KeyContext** ctx, const char* password) {
  if (!ctx || !password) {
    errno = EINVAL;
    return -1;
  }
  const BigNum* modulus = negotiation_modulus();
  if (!modulus) {
    errno = ENOMEM;
    return -1;
  }
  KeyContext* c = new (std::nothrow) KeyContext{};
  const size_t n = std::strlen(password);
  char* copy = c ? new (std::nothrow) char[n + 1] : nullptr;
  if (!copy) {
    delete c;
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(copy, password, n + 1);
  c->state = KEYEX_START;
  bn_begin(&c->secret);
  bn_begin(&c->peer);
  bn_begin(&c->shared);
  c->modulus = modulus;
  c->password = copy;
  c->password_len = n;
  *ctx = c;
  return 0;
}

int keyex_produce(KeyContext* ctx, uint8_t* buffer, unsigned* capacity) {
  if (!ctx || !buffer || !capacity) {
    errno = EINVAL;
    return -1;
  }
  // Room for the largest message (L + 20 bytes) with margin to spare.
  if (static_cast<unsigned long>(*capacity) * 8 < bn_bits(ctx->modulus) + 256UL) {
    errno = EMSGSIZE;
    return -1;
  }
  switch (ctx->state) {
    case KEYEX_START:
      return produce_masked_value(ctx, buffer, capacity);
    case KEYEX_RESPONDER_READY:
      return produce_reply(ctx, buffer, capacity);
    case KEYEX_INITIATOR_VERIFIED:
      bn_extract_big_bytes(&ctx->shared, buffer, kProofBytes, kProofBytes);
      *capacity = kProofBytes;
      ctx->state = KEYEX_DONE;
      return 0;
    default:
      return fail(ctx, EPROTO);
  }
}

int keyex_process(KeyContext* ctx, const uint8_t* data, int len) {
  if (!ctx || len < 0 || (len > 0 && !data)) {
    errno = EINVAL;
    return -1;
  }
  if (ctx->received + static_cast<unsigned>(len) > KEYEX_GATHER_SIZE) {
    errno = EMSGSIZE;
    return -1;
  }
  const unsigned L = modulus_bytes(ctx);
  unsigned expected;
  switch (ctx->state) {
    case KEYEX_START:
      expected = L + 1;
      break;
    case KEYEX_INITIATOR_SENT:
      expected = L + kProofBytes;
      break;
    case KEYEX_RESPONDER_SENT:
      expected = kProofBytes;
      break;
    default:
      expected = 0;
      break;
  }
  int result;
  if (expected == 0) {
    result = fail(ctx, EPROTO);
  } else {
    if (len > 0) std::memcpy(ctx->buffer + ctx->received, data, len);
    ctx->received += len;
    if (ctx->received < expected) return 2;
    if (ctx->received > expected) {
      result = fail(ctx, EMSGSIZE);
    } else if (ctx->state == KEYEX_START) {
      result = accept_masked_value(ctx);
    } else if (ctx->state == KEYEX_INITIATOR_SENT) {
      result = accept_reply(ctx);
    } else {
      result = accept_proof(ctx);
    }
  }
  secure_wipe(ctx->buffer, sizeof ctx->buffer);
  ctx->received = 0;
  return result;
}

int keyex_get_keying_material(KeyContext* ctx, uint8_t* buffer, unsigned* len) {
  if (!ctx || !buffer || !len) {
    errno = EINVAL;
    return -1;
  }
  if (ctx->state != KEYEX_DONE) {
    errno = EINVAL;
    return -1;
  }
  const unsigned most = modulus_bytes(ctx) - 3 * kProofBytes;
  if (*len > most) *len = most;
  bn_extract_big_bytes(&ctx->shared, buffer, 2 * kProofBytes, *len);
  return 0;
}

void keyex_free(KeyContext** ctx) {
  if (!ctx || !*ctx) return;
  KeyContext* c = *ctx;
  bn_end(&c->secret);
  bn_end(&c->peer);
  bn_end(&c->shared);
  if (c->password) {
    secure_wipe(c->password, c->password_len + 1);
    delete[] c->password;
  }
  secure_wipe(c, sizeof *c);
  delete c;
  *ctx = nullptr;
}

int wait_for_it(int fd, int seconds) {
  return plat_wait_readable(fd, seconds < 0 ? 0 : seconds * 1000);
}
