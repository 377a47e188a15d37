// The key negotiation, driven in memory: both roles, message gathering,
// malformed and degenerate messages, and the arithmetic checked against
// OpenSSL's big numbers.
#include "security/keyex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kModulusHex[] =
    "D141DC623B70BFFB82A78CA92710945E442D445E229A3A8D96A87D5F6F6C2FE1"
    "A4E809E757B4D01F641E2CFE689DF01A17E609BB8A966236D12B844DCD98438D"
    "E38CBE4FA6A7016247780A4F51D53E24C797D23630B086676DBD326BE3055CCE"
    "C77B291C9182C8565F21F71B374D2D0BDF221A854465CEFDC68DD468A70D11D6";
// L is the modulus length in bytes. Message 1 is a tag byte plus L bytes (129), message 2 is L
// bytes plus a 20-byte proof (148), and message 3 is a 20-byte proof.
const unsigned L = 128;

using Bytes = std::vector<uint8_t>;

// Owns one negotiation context. A failed init is only reported through EXPECT, and the test then
// goes on with `c` possibly null.
struct Ctx {
  KeyContext* c = nullptr;
  explicit Ctx(const std::string& password) { EXPECT_EQ(keyex_init(&c, password.c_str()), 0); }
  ~Ctx() { keyex_free(&c); }
  // `expect` is the return value the caller expects: 1 or 0 for a message, -1 for a refusal. On a
  // negative expectation the result is empty; otherwise it is cut to the length `n` the call
  // reports.
  Bytes produce(int expect) {
    Bytes out(512);
    unsigned n = static_cast<unsigned>(out.size());
    EXPECT_EQ(keyex_produce(c, out.data(), &n), expect);
    out.resize(expect < 0 ? 0 : n);
    return out;
  }
  // The results the tests rely on are 1 (reply to produce), 0 (finished), 2 (more bytes needed)
  // and -1 (failed).
  int process(const Bytes& m) { return keyex_process(c, m.data(), static_cast<int>(m.size())); }
  // `n` is in/out. Asking for 512 bytes yields 68, so the answer is capped at what exists. Any
  // failure yields an empty vector.
  Bytes material(unsigned want) {
    Bytes out(want);
    unsigned n = want;
    if (keyex_get_keying_material(c, out.data(), &n) != 0) return {};
    out.resize(n);
    return out;
  }
};

BIGNUM* bn_of(const uint8_t* p, size_t n) { return BN_bin2bn(p, static_cast<int>(n), nullptr); }

// Runs a whole negotiation; returns the initiator's result for message 2.
int negotiate(Ctx& initiator, Ctx& responder) {
  Bytes m1 = initiator.produce(1);
  EXPECT_EQ(m1.size(), L + 1);
  EXPECT_EQ(responder.process(m1), 1);
  Bytes m2 = responder.produce(1);
  EXPECT_EQ(m2.size(), L + 20);
  int r = initiator.process(m2);
  // After a failed check no message 3 is produced, and the initiator's failing result is returned.
  if (r != 1) return r;
  Bytes m3 = initiator.produce(0);
  EXPECT_EQ(m3.size(), 20u);
  // Processing message 3 returns 0, meaning the responder is done and has no message left to send.
  EXPECT_EQ(responder.process(m3), 0);
  return r;
}

class KeyexPasswords : public ::testing::TestWithParam<std::string> {};

TEST_P(KeyexPasswords, BothRolesReachTheSameKeyingMaterial) {
  Ctx initiator(GetParam()), responder(GetParam());
  ASSERT_EQ(negotiate(initiator, responder), 1);
  EXPECT_EQ(initiator.c->state, static_cast<uint32_t>(KEYEX_DONE));
  EXPECT_EQ(responder.c->state, static_cast<uint32_t>(KEYEX_DONE));
  Bytes a = initiator.material(512), b = responder.material(512);
  ASSERT_EQ(a.size(), 68u);
  EXPECT_EQ(a, b);
  // Both sides giving the same bytes is not enough on its own, so the material must also not be
  // all zeros.
  EXPECT_NE(a, Bytes(68, 0));
  // 16 bytes are K bytes 40..55: the low end of the 68-byte answer.
  EXPECT_EQ(initiator.material(16), Bytes(a.end() - 16, a.end()));
}

// Empty, ordinary, longer than the DES key of password mode, and longer
// than the modulus itself (P is reduced modulo p).
INSTANTIATE_TEST_SUITE_P(, KeyexPasswords,
                         ::testing::Values("", "secret", std::string(70, 'p'),
                                           std::string(300, '\xff')));

TEST(Keyex, WrongPasswordFailsTheInitiatorsCheck) {
  // The responder never sees the password mismatch while it builds message 2. Only the initiator's
  // check of the 20-byte proof fails.
  Ctx initiator("right"), responder("wrong");
  EXPECT_EQ(negotiate(initiator, responder), -1);
  EXPECT_EQ(initiator.c->state, static_cast<uint32_t>(KEYEX_FAILED));
  // From the failed state every call fails.
  initiator.produce(-1);
  EXPECT_EQ(initiator.process(Bytes(20)), -1);
  EXPECT_TRUE(initiator.material(512).empty());
}

TEST(Keyex, WrongProofFailsTheResponder) {
  Ctx initiator("pw"), responder("pw");
  ASSERT_EQ(responder.process(initiator.produce(1)), 1);
  ASSERT_EQ(initiator.process(responder.produce(1)), 1);
  Bytes m3 = initiator.produce(0);
  // Flipping one bit of the proof's last byte must be enough for the responder to refuse it.
  m3[19] ^= 1;
  EXPECT_EQ(responder.process(m3), -1);
  EXPECT_EQ(responder.c->state, static_cast<uint32_t>(KEYEX_FAILED));
  EXPECT_TRUE(responder.material(512).empty());
}

TEST(Keyex, MessagesArrivingInPiecesAreGathered) {
  Ctx initiator("pw"), responder("pw");
  Bytes m1 = initiator.produce(1);
  // 100 of the 129 bytes of message 1 give 2. An empty piece also gives 2 and changes nothing.
  EXPECT_EQ(responder.process(Bytes(m1.begin(), m1.begin() + 100)), 2);
  EXPECT_EQ(responder.process(Bytes()), 2);
  EXPECT_EQ(responder.process(Bytes(m1.begin() + 100, m1.end())), 1);
  Bytes m2 = responder.produce(1);
  // Message 2 is fed one byte at a time. Each of the first 147 bytes gives 2, and only the 148th
  // completes the message.
  for (size_t i = 0; i + 1 < m2.size(); ++i) ASSERT_EQ(initiator.process(Bytes(1, m2[i])), 2) << i;
  EXPECT_EQ(initiator.process(Bytes(1, m2.back())), 1);
  Bytes m3 = initiator.produce(0);
  EXPECT_EQ(responder.process(Bytes(m3.begin(), m3.begin() + 7)), 2);
  EXPECT_EQ(responder.process(Bytes(m3.begin() + 7, m3.end())), 0);
  EXPECT_EQ(initiator.material(68), responder.material(68));
}

TEST(Keyex, MalformedFirstMessagesFail) {
  Ctx initiator("pw");
  Bytes m1 = initiator.produce(1);
  // Message 1 has a fixed length: 130 bytes are refused rather than read as 129 plus a leftover
  // byte.
  Bytes too_long = m1;
  too_long.push_back(0);
  Bytes wrong_tag = m1;
  wrong_tag[0] = 0x0B;
  for (const Bytes& m : {too_long, wrong_tag}) {
    // A fresh responder is made for each case, because failure is terminal.
    Ctx responder("pw");
    EXPECT_EQ(responder.process(m), -1);
    EXPECT_EQ(responder.c->state, static_cast<uint32_t>(KEYEX_FAILED));
    responder.produce(-1);
  }
}

TEST(Keyex, MoreThanTheGatherBufferIsRefusedWithoutChange) {
  Ctx responder("pw");
  Bytes part(100, 0x0A);
  ASSERT_EQ(responder.process(part), 2);
  // 100 gathered bytes plus 61 more make 161, one past the 160-byte limit, so the call is refused.
  EXPECT_EQ(responder.process(Bytes(61, 1)), -1);  // 161 in all
  // A negative length is refused too. Neither refusal changes the state or the gathered count.
  EXPECT_EQ(keyex_process(responder.c, part.data(), -1), -1);
  EXPECT_EQ(responder.c->state, static_cast<uint32_t>(KEYEX_START));
  EXPECT_EQ(responder.c->received, 100u);
  // The gathered bytes are still there: 29 more complete message 1.
  EXPECT_EQ(responder.process(Bytes(29, 1)), 1);
}

TEST(Keyex, ProduceNeedsRoomForTheLargestMessage) {
  Ctx initiator("pw");
  uint8_t out[160];
  unsigned n = 159;
  // Produce requires room for 160 bytes, even though message 1 needs only 129. A refusal leaves
  // the state at START.
  EXPECT_EQ(keyex_produce(initiator.c, out, &n), -1);
  EXPECT_EQ(initiator.c->state, static_cast<uint32_t>(KEYEX_START));
  n = 160;
  EXPECT_EQ(keyex_produce(initiator.c, out, &n), 1);
  EXPECT_EQ(n, L + 1);
}

TEST(Keyex, ProducingOrProcessingOutOfTurnFails) {
  Ctx responder("pw"), initiator("pw");
  ASSERT_EQ(responder.process(initiator.produce(1)), 1);
  // After message 1 the responder must produce message 2; more input at this point fails.
  EXPECT_EQ(responder.process(Bytes(20)), -1);  // must produce first
  Ctx done_early("pw");
  // Keying material asked for before any negotiation is refused.
  EXPECT_TRUE(done_early.material(68).empty());
}

// The peer value 0, 1 or p-1 would give a shared secret of 0 or 1.
TEST(Keyex, DegeneratePeerValuesFail) {
  const std::string pw = "pw";
  BN_CTX* bc = BN_CTX_new();
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, kModulusHex);
  // -1 stands for p-1, so the three values are 0, 1 and p-1.
  for (int a : {0, 1, -1}) {
    BIGNUM* m = BN_new();
    BIGNUM* pn = bn_of(reinterpret_cast<const uint8_t*>(pw.data()), pw.size());
    if (a < 0) {
      BN_sub(m, p, BN_value_one());
    } else {
      BN_set_word(m, a);
    }
    BN_mod_add(m, m, pn, p, bc);  // masked with the password
    // The message is built like a real message 1: tag 0x0A, then the masked value big-endian,
    // left-padded to L bytes.
    Bytes msg(L + 1);
    msg[0] = 0x0A;
    BN_bn2binpad(m, msg.data() + 1, L);
    Ctx responder(pw);
    // The value is accepted as a message (1). The refusal comes when the responder tries to
    // produce its reply, which leaves it FAILED.
    EXPECT_EQ(responder.process(msg), 1) << a;
    responder.produce(-1);
    EXPECT_EQ(responder.c->state, static_cast<uint32_t>(KEYEX_FAILED)) << a;
    BN_free(m);
    BN_free(pn);
  }
  BN_free(p);
  BN_CTX_free(bc);
}

// The responder's reply, recomputed independently from message 1, the
// password and the responder's (doubled) exponent.
TEST(Keyex, ResponderArithmeticMatchesAnIndependentComputation) {
  const std::string pw = "a management password";
  Ctx initiator(pw), responder(pw);
  Bytes m1 = initiator.produce(1);
  ASSERT_EQ(responder.process(m1), 1);
  Bytes m2 = responder.produce(1);

  BN_CTX* bc = BN_CTX_new();
  BIGNUM *p = nullptr, *two = BN_new();
  BN_hex2bn(&p, kModulusHex);
  BN_set_word(two, 2);
  EXPECT_EQ(BN_num_bits(p), 1024);
  EXPECT_FALSE(BN_is_odd(p));  // the modulus is used exactly as printed

  BIGNUM* m = bn_of(m1.data() + 1, L);
  BIGNUM* pn = bn_of(reinterpret_cast<const uint8_t*>(pw.data()), pw.size());
  BIGNUM* a = BN_new();
  // The initiator's unmasked value is its message minus the password number, modulo p.
  BN_mod_sub(a, m, pn, p, bc);  // the unmasked initiator value

  // The responder's exponent is exported big-endian over all its words, at 8 bytes per word.
  Bytes y2(responder.c->secret.size * 8);
  bn_extract_big_bytes(&responder.c->secret, y2.data(), 0, static_cast<unsigned>(y2.size()));
  BIGNUM* y = bn_of(y2.data(), y2.size());
  EXPECT_FALSE(BN_is_odd(y));  // doubled
  // The doubled exponent has at most 193 bits.
  EXPECT_LE(BN_num_bits(y), 193);
  BIGNUM* half = BN_new();
  // With half = y/2, the responder's public value is b = 2^half mod p, and the shared value is K =
  // a^y mod p.
  BN_rshift1(half, y);
  BIGNUM *b = BN_new(), *k = BN_new();
  BN_mod_exp(b, two, half, p, bc);
  BN_mod_exp(k, a, y, p, bc);
  Bytes kb(L);
  BN_bn2binpad(k, kb.data(), L);
  Bytes bb(L);
  BN_bn2binpad(b, bb.data(), L);

  EXPECT_EQ(Bytes(m2.begin(), m2.begin() + L), bb);
  // K's bytes are numbered from its least significant end. The last 20 bytes of the padded K are
  // bytes 0..19, and they form message 2's proof.
  EXPECT_EQ(Bytes(m2.begin() + L, m2.end()), Bytes(kb.end() - 20, kb.end()));  // K bytes 0..19
  ASSERT_EQ(initiator.process(m2), 1);
  Bytes m3 = initiator.produce(0);
  EXPECT_EQ(m3, Bytes(kb.end() - 40, kb.end() - 20));  // K bytes 20..39
  ASSERT_EQ(responder.process(m3), 0);
  // kb.end()-108 to kb.end()-40 is 68 bytes: K bytes 40..107, the same length as material(512)
  // returns.
  EXPECT_EQ(responder.material(512), Bytes(kb.end() - 108, kb.end() - 40));  // K bytes 40..107

  for (BIGNUM* x : {p, two, m, pn, a, y, half, b, k}) BN_free(x);
  BN_CTX_free(bc);
}

// Eight threads make their first contexts at the same time, and every one must point at the same
// modulus object.
TEST(Keyex, ConcurrentFirstUseSharesOneModulus) {
  std::vector<const BigNum*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      KeyContext* c = nullptr;
      // `seen[i]` stays null if init fails, and the ASSERT_NE below catches that.
      if (keyex_init(&c, "pw") == 0) seen[i] = c->modulus;
      keyex_free(&c);
    });
  for (auto& t : threads) t.join();
  for (const BigNum* m : seen) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m, seen[0]);
  }
  EXPECT_EQ(bn_bits(seen[0]), 1024u);
}

TEST(Keyex, FreeClearsTheReference) {
  KeyContext* c = nullptr;
  // Freeing through a null pointer variable, or through nullptr itself, must return without
  // effect.
  keyex_free(&c);
  keyex_free(nullptr);
  ASSERT_EQ(keyex_init(&c, "pw"), 0);
  keyex_free(&c);
  // Free also sets the caller's pointer back to null.
  EXPECT_EQ(c, nullptr);
}

}  // namespace
