// Big numbers against OpenSSL's BN: every operation on random operands, and
// modular powers for the negotiation modulus (even as it is used), its odd
// half, other odd and other even moduli; the constant-time powers on both
// multiplication paths, and the two paths against each other.
#include "security/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "security/bignum_internal.h"
#include "security/crypto_testutil.h"

namespace {

using crypto_test::Bytes;
using crypto_test::FromHex;
using crypto_test::ToHex;

const char kNegotiationModulus[] =
    "D141DC623B70BFFB82A78CA92710945E442D445E229A3A8D96A87D5F6F6C2FE1"
    "A4E809E757B4D01F641E2CFE689DF01A17E609BB8A966236D12B844DCD98438D"
    "E38CBE4FA6A7016247780A4F51D53E24C797D23630B086676DBD326BE3055CCE"
    "C77B291C9182C8565F21F71B374D2D0BDF221A854465CEFDC68DD468A70D11D6";

// A BigNum that ends itself.
struct Num {
  BigNum n;
  Num() { bn_begin(&n); }
  explicit Num(const Bytes& big_endian) {
    bn_begin(&n);
    EXPECT_EQ(
        0, bn_insert_big_bytes(&n, big_endian.data(), 0, static_cast<unsigned>(big_endian.size())));
  }
  ~Num() { bn_end(&n); }
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  BigNum* operator&() { return &n; }
  Bytes Big() const {
    const unsigned len = (bn_bits(&n) + 7) / 8;
    Bytes b(len);
    bn_extract_big_bytes(&n, b.data(), 0, len);
    return b;
  }
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BnPtr Ref(const Bytes& b) {
  return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), BN_clear_free);
}
BnPtr NewRef() { return BnPtr(BN_new(), BN_clear_free); }
Bytes RefBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Random operands with the shapes that break carry and normalisation code:
// zero, single words, runs of all-one or all-zero words, random lengths.
Bytes RandomOperand(std::mt19937_64& rng, size_t max_bytes) {
  const int kind = static_cast<int>(rng() % 6);
  size_t n = rng() % (max_bytes + 1);
  Bytes b = crypto_test::RandomBytes(rng, n);
  if (kind == 0) b.clear();
  if (kind == 1) b.assign(n, 0xff);
  if (kind == 2 && n > 9) std::fill(b.begin() + 1, b.end() - 1, 0);
  if (kind == 3) b.resize(rng() % 9);
  while (!b.empty() && b[0] == 0) b.erase(b.begin());
  return b;
}

TEST(BigNum, ArithmeticMatchesOpenSsl) {
  std::mt19937_64 rng(0x5eed0401);
  BN_CTX* ctx = BN_CTX_new();
  for (int iter = 0; iter < 2000; ++iter) {
    SCOPED_TRACE(iter);
    const Bytes a = RandomOperand(rng, 140), b = RandomOperand(rng, 140);
    const uint32_t w = iter % 3 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 3);
    BnPtr ra = Ref(a), rb = Ref(b), rr = NewRef();

    Num x(a), y(b);
    EXPECT_EQ(bn_bits(&x), static_cast<unsigned>(BN_num_bits(ra.get())));
    const int cmp = BN_cmp(ra.get(), rb.get());
    EXPECT_EQ(bn_cmp(&x, &y), cmp < 0 ? -1 : cmp > 0 ? 1 : 0);

    ASSERT_EQ(0, bn_add(&x, &y));
    BN_add(rr.get(), ra.get(), rb.get());
    EXPECT_EQ(ToHex(x.Big()), ToHex(RefBytes(rr.get()))) << "add";

    Num d(a);
    const int sign = bn_sub(&d, &y);
    EXPECT_EQ(sign, cmp < 0 ? 1 : 0);
    BN_sub(rr.get(), ra.get(), rb.get());
    BN_set_negative(rr.get(), 0);
    EXPECT_EQ(ToHex(d.Big()), ToHex(RefBytes(rr.get()))) << "sub";

    Num m(a);
    ASSERT_EQ(0, bn_mul_q(&m, &m, w));
    BN_copy(rr.get(), ra.get());
    BN_mul_word(rr.get(), w);
    EXPECT_EQ(ToHex(m.Big()), ToHex(RefBytes(rr.get()))) << "mul_q";

    Num s(a);
    ASSERT_EQ(0, bn_add_q(&s, w));
    BN_copy(rr.get(), ra.get());
    BN_add_word(rr.get(), w);
    EXPECT_EQ(ToHex(s.Big()), ToHex(RefBytes(rr.get()))) << "add_q";

    Num t(a);
    const int cq = bn_cmp_q(&t, w);
    const int sq = bn_sub_q(&t, w);
    BnPtr rw = NewRef();
    BN_set_word(rw.get(), w);
    const int rcq = BN_cmp(ra.get(), rw.get());
    EXPECT_EQ(cq, rcq < 0 ? -1 : rcq > 0 ? 1 : 0);
    EXPECT_EQ(sq, rcq < 0 ? 1 : 0);
    BN_sub(rr.get(), ra.get(), rw.get());
    BN_set_negative(rr.get(), 0);
    EXPECT_EQ(ToHex(t.Big()), ToHex(RefBytes(rr.get()))) << "sub_q";

    if (!b.empty()) {
      Num r;
      ASSERT_EQ(0, bn_mod(&r, &x, &y));  // x holds a + b
      BN_add(rr.get(), ra.get(), rb.get());
      BN_mod(rr.get(), rr.get(), rb.get(), ctx);
      EXPECT_EQ(ToHex(r.Big()), ToHex(RefBytes(rr.get()))) << "mod";
    }
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, OperandsMayBeTheSameNumber) {
  Num a(FromHex("0123456789abcdef0123456789abcdef01")), m(FromHex("fedcba9876543211"));
  ASSERT_EQ(0, bn_add(&a, &a));
  EXPECT_EQ(ToHex(a.Big()), "02468acf13579bde02468acf13579bde02");
  EXPECT_EQ(0, bn_sub(&a, &a));
  EXPECT_EQ(bn_bits(&a), 0u);
  Num b(FromHex("0123456789abcdef0123456789abcdef01")), e(FromHex("010001"));
  BN_CTX* ctx = BN_CTX_new();
  BnPtr rb = Ref(b.Big()), re = Ref(e.Big()), rm = Ref(m.Big()), rr = NewRef();
  BN_mod_exp(rr.get(), rb.get(), re.get(), rm.get(), ctx);
  ASSERT_EQ(0, bn_exp_mod(&b, &b, &e, &m));
  EXPECT_EQ(ToHex(b.Big()), ToHex(RefBytes(rr.get())));
  ASSERT_EQ(0, bn_mod(&e, &e, &e));
  EXPECT_EQ(bn_bits(&e), 0u);
  BN_CTX_free(ctx);
}

TEST(BigNum, InsertAndExtractAtOffsets) {
  Num n;
  const Bytes hi = FromHex("a1a2a3"), lo = FromHex("b1b2");
  ASSERT_EQ(0, bn_insert_big_bytes(&n, hi.data(), 10, 3));
  ASSERT_EQ(0, bn_insert_big_bytes(&n, lo.data(), 0, 2));
  EXPECT_EQ(ToHex(n.Big()), "a1a2a30000000000000000b1b2");
  // Overwriting keeps the other positions.
  const Bytes mid = FromHex("ffff");
  ASSERT_EQ(0, bn_insert_big_bytes(&n, mid.data(), 11, 2));
  EXPECT_EQ(ToHex(n.Big()), "ffffa30000000000000000b1b2");
  uint8_t out[4];
  bn_extract_big_bytes(&n, out, 11, 4);
  EXPECT_EQ(ToHex(out, 4), "0000ffff");

  // 20 bytes at offset 20 of a number below 2^160 are all zero.
  Num small(Bytes(20, 0xff));
  uint8_t buf[20];
  std::memset(buf, 0x55, sizeof(buf));
  bn_extract_big_bytes(&small, buf, 20, 20);
  EXPECT_EQ(ToHex(buf, 20), std::string(40, '0'));
  // Zero bytes inserted at the top leave the number normalised.
  Num z;
  const Bytes zeros(16, 0);
  ASSERT_EQ(0, bn_insert_big_bytes(&z, zeros.data(), 0, 16));
  EXPECT_EQ(bn_bits(&z), 0u);
  EXPECT_EQ(bn_cmp_q(&z, 0), 0);
}

TEST(BigNum, PowersRefuseOnlyAZeroModulus) {
  Num r, base(FromHex("05")), e(FromHex("03")), zero;
  errno = 0;
  EXPECT_EQ(-1, bn_exp_mod(&r, &base, &e, &zero));
  EXPECT_EQ(-1, bn_two_exp_mod(&r, &e, &zero));
  EXPECT_EQ(-1, bn_mod(&r, &base, &zero));
  Num one(FromHex("01")), two(FromHex("02"));
  ASSERT_EQ(0, bn_exp_mod(&r, &base, &e, &one));
  EXPECT_EQ(bn_bits(&r), 0u);
  ASSERT_EQ(0, bn_exp_mod(&r, &base, &e, &two));
  EXPECT_EQ(ToHex(r.Big()), "01");
  ASSERT_EQ(0, bn_exp_mod(&r, &base, &zero, &two));  // x^0 = 1
  EXPECT_EQ(ToHex(r.Big()), "01");
}

// Both powers against BN_mod_exp for random bases (below and above the
// modulus, 0, 1, 2) and exponents (0, short, the negotiation's 193 bits, long).
void CheckPowers(std::mt19937_64& rng, const Bytes& mod, int rounds) {
  BN_CTX* ctx = BN_CTX_new();
  BnPtr rm = Ref(mod), rr = NewRef(), two = NewRef();
  BN_set_word(two.get(), 2);
  Num m(mod);
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(i);
    Bytes base = crypto_test::RandomBytes(rng, rng() % (mod.size() + 8));
    if (i == 0) base.clear();
    if (i == 1) base = {1};
    if (i == 2) base = {2};
    const size_t ebytes = i == 3 ? 0 : i % 4 == 0 ? rng() % 4 : i % 4 == 1 ? 25 : rng() % 150;
    Bytes exp = crypto_test::RandomBytes(rng, ebytes);
    if (i % 4 == 1) exp[0] = 1;  // exactly 193 bits
    Num b(base), e(exp), r, r2;
    BnPtr rb = Ref(base), re = Ref(exp);
    ASSERT_EQ(1, BN_mod_exp(rr.get(), rb.get(), re.get(), rm.get(), ctx));
    ASSERT_EQ(0, bn_exp_mod(&r, &b, &e, &m));
    EXPECT_EQ(ToHex(r.Big()), ToHex(RefBytes(rr.get()))) << "base^exp";
    ASSERT_EQ(1, BN_mod_exp(rr.get(), two.get(), re.get(), rm.get(), ctx));
    ASSERT_EQ(0, bn_two_exp_mod(&r2, &e, &m));
    EXPECT_EQ(ToHex(r2.Big()), ToHex(RefBytes(rr.get()))) << "2^exp";
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, PowersModuloTheNegotiationModulus) {
  std::mt19937_64 rng(0x5eed0402);
  const Bytes p = FromHex(kNegotiationModulus);
  ASSERT_EQ(p.back() & 1, 0) << "the constant is used as printed, even";
  CheckPowers(rng, p, 40);
  // Its odd half, the Montgomery part of the power on its own.
  Num half(p);
  BnPtr rp = Ref(p);
  BN_rshift1(rp.get(), rp.get());
  CheckPowers(rng, RefBytes(rp.get()), 20);
}

TEST(BigNum, PowersModuloOddAndOtherEvenModuli) {
  std::mt19937_64 rng(0x5eed0403);
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    Bytes mod = crypto_test::RandomBytes(rng, 1 + rng() % 140);
    mod[0] |= 1;
    if (i % 3 == 0) {
      mod.back() |= 1;  // odd
    } else if (i % 3 == 1) {
      mod.back() &= 0xfe;  // even, small power of two
    } else {
      // 2^k times an odd number, k up to several words.
      const size_t zeros = 1 + rng() % 24;
      mod.back() |= 1;
      mod.insert(mod.end(), zeros, 0);
      if (i % 2) mod.resize(zeros + 1, 0), mod[0] = 1;  // a pure power of two
    }
    CheckPowers(rng, mod, 6);
  }
}

// Runs the powers of its scope on one multiplication path.
struct OnPath {
  explicit OnPath(BnMulPath p) { bn_use_mul_path(p); }
  ~OnPath() { bn_use_mul_path(BN_MUL_SELECTED); }
};

const BnMulPath kPaths[] = {BN_MUL_PORTABLE, BN_MUL_SELECTED};

// The exponent's bound is what fixes the work, so the cases pair exponents
// with bounds: exactly their length, longer, one bit (window edge cases for
// every width), zero, and all-ones exponents that fill their bound.
TEST(BigNum, ConstantTimePowersMatchOpenSsl) {
  std::mt19937_64 rng(0x5eed0404);
  const Bytes p = FromHex(kNegotiationModulus);
  BnPtr half = Ref(p);
  BN_rshift1(half.get(), half.get());
  std::vector<Bytes> moduli = {p, RefBytes(half.get()), {1}, {2}, {0x80, 0, 0, 0, 0, 0, 0, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    Bytes m = crypto_test::RandomBytes(rng, 1 + rng() % 140);
    m[0] |= 0x80;
    if (i % 2) m.back() |= 1;
    if (i == 4) m.insert(m.end(), 9, 0);  // 2^72 times an odd number
    moduli.push_back(m);
  }
  BN_CTX* ctx = BN_CTX_new();
  BnPtr rr = NewRef(), two = NewRef();
  BN_set_word(two.get(), 2);
  for (BnMulPath path : kPaths) {
    OnPath on(path);
    for (const Bytes& mod : moduli) {
      BnPtr rm = Ref(mod);
      Num m(mod);
      BnPtr t = Ref(mod);
      BN_sub_word(t.get(), 1);
      const Bytes m_minus_1 = RefBytes(t.get());
      for (int c = 0; c < 12; ++c) {
        SCOPED_TRACE(testing::Message()
                     << "path " << path << " modulus " << ToHex(mod) << " case " << c);
        unsigned bound = c == 0   ? 0
                         : c == 1 ? 1
                         : c < 8  ? 1 + static_cast<unsigned>(rng() % 200)
                                  : 193;
        Bytes exp = crypto_test::RandomBytes(rng, (bound + 7) / 8);
        if (c == 3 || c == 9) std::fill(exp.begin(), exp.end(), 0xff);
        if (!exp.empty() && bound % 8) exp[0] &= static_cast<uint8_t>((1u << (bound % 8)) - 1);
        if (c == 4) bound += 64 + static_cast<unsigned>(rng() % 70);  // bound above the length
        const Bytes base = c == 5   ? Bytes{}
                           : c == 6 ? Bytes{1}
                           : c == 7 ? m_minus_1
                           : c == 8 ? Bytes{2}
                                    : crypto_test::RandomBytes(rng, rng() % (mod.size() + 9));
        Num b(base), e(exp), r, r2;
        BnPtr rb = Ref(base), re = Ref(exp);
        ASSERT_EQ(1, BN_mod_exp(rr.get(), rb.get(), re.get(), rm.get(), ctx));
        ASSERT_EQ(0, bn_exp_mod_ct(&r, &b, &e, bound, &m));
        EXPECT_EQ(ToHex(r.Big()), ToHex(RefBytes(rr.get()))) << "base^exp, bound " << bound;
        ASSERT_EQ(1, BN_mod_exp(rr.get(), two.get(), re.get(), rm.get(), ctx));
        ASSERT_EQ(0, bn_two_exp_mod_ct(&r2, &e, bound, &m));
        EXPECT_EQ(ToHex(r2.Big()), ToHex(RefBytes(rr.get()))) << "2^exp, bound " << bound;
      }
    }
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, ConstantTimePowersRefuseAnExponentBeyondItsBound) {
  Num r, base(FromHex("05")), m(FromHex("0b")), zero;
  struct Case {
    const char* exp;
    unsigned bound;
    int result;
  } cases[] = {
      {"", 0, 0},
      {"01", 0, -1},
      {"01", 1, 0},
      {"02", 1, -1},
      {"ff", 8, 0},
      {"0100", 8, -1},
      {"ffffffffffffffff", 64, 0},
      {"010000000000000000", 64, -1},
      {"010000000000000000", 65, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.exp << " bound " << c.bound);
    Num e(FromHex(c.exp));
    errno = 0;
    EXPECT_EQ(c.result, bn_exp_mod_ct(&r, &base, &e, c.bound, &m));
    EXPECT_EQ(c.result, bn_two_exp_mod_ct(&r, &e, c.bound, &m));
    if (c.result < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  Num e(FromHex("03"));
  EXPECT_EQ(-1, bn_exp_mod_ct(&r, &base, &e, 8, &zero));
  EXPECT_EQ(errno, EDOM);
  EXPECT_EQ(-1, bn_two_exp_mod_ct(&r, &e, 8, &zero));
}

// The portable rows and the rows chosen by the processor's features, against
// each other and against a * b / R mod m from OpenSSL, for every length up to
// past the unrolled 16-word rows, odd and even, products and squares, with
// operands at the edges (0, 1, m - 1) and moduli just below a power of R,
// where the final subtraction is taken most often.
TEST(BigNum, MultiplicationPathsAgree) {
  std::printf("selected multiplication path: %s\n", bn_mul_selected_name());
  std::mt19937_64 rng(0x5eed0405);
  BN_CTX* ctx = BN_CTX_new();
  for (unsigned words = 1; words <= 34; ++words) {
    for (int shape = 0; shape < 3; ++shape) {
      Bytes mod = crypto_test::RandomBytes(rng, 8 * words);
      mod[0] |= 0x80;
      if (shape == 1) std::fill(mod.begin(), mod.end(), 0xff);  // R - 1
      if (shape == 2) std::fill(mod.begin(), mod.begin() + 8 * words / 2, 0xff);
      mod.back() |= 1;
      BnPtr rm = Ref(mod), rinv = NewRef(), r = NewRef();
      BN_set_bit(r.get(), static_cast<int>(64 * words));
      ASSERT_NE(nullptr, BN_mod_inverse(rinv.get(), r.get(), rm.get(), ctx));
      BnPtr top = Ref(mod);
      BN_sub_word(top.get(), 1);
      const Bytes m_minus_1 = RefBytes(top.get());
      Num m(mod);
      for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(testing::Message() << words << " words, shape " << shape << ", case " << c);
        auto pick = [&](int k) {
          if (k == 0) return Bytes{};
          if (k == 1) return Bytes{1};
          if (k == 2) return m_minus_1;
          BnPtr v = Ref(crypto_test::RandomBytes(rng, 8 * words + 8));
          BN_mod(v.get(), v.get(), rm.get(), ctx);
          return RefBytes(v.get());
        };
        const Bytes a = pick(c < 3 ? c : 3), b = c == 4 ? a : pick(c < 3 ? 2 - c : 3 + c % 2);
        Num na(a), nb(b), portable, selected;
        ASSERT_EQ(0, bn_mont_mul_by(BN_MUL_PORTABLE, &portable, &na, &nb, &m));
        ASSERT_EQ(0, bn_mont_mul_by(BN_MUL_SELECTED, &selected, &na, &nb, &m));
        EXPECT_EQ(ToHex(portable.Big()), ToHex(selected.Big()));
        BnPtr want = NewRef(), ra = Ref(a), rb = Ref(b);
        BN_mod_mul(want.get(), ra.get(), rb.get(), rm.get(), ctx);
        BN_mod_mul(want.get(), want.get(), rinv.get(), rm.get(), ctx);
        EXPECT_EQ(ToHex(portable.Big()), ToHex(RefBytes(want.get())));
      }
      // Squares of m - 1 on their own: the operands are the same number.
      Num a(m_minus_1), portable, selected;
      ASSERT_EQ(0, bn_mont_mul_by(BN_MUL_PORTABLE, &portable, &a, &a, &m));
      ASSERT_EQ(0, bn_mont_mul_by(BN_MUL_SELECTED, &selected, &a, &a, &m));
      EXPECT_EQ(ToHex(portable.Big()), ToHex(selected.Big()));
    }
  }
  Num r, one(FromHex("01")), even(FromHex("0100"));
  EXPECT_EQ(-1, bn_mont_mul_by(BN_MUL_SELECTED, &r, &one, &one, &even));
  EXPECT_EQ(-1, bn_mont_mul_by(BN_MUL_SELECTED, &r, &even, &one, &one));
  BN_CTX_free(ctx);
}

// The public-exponent powers on the portable path as well.
TEST(BigNum, PowersOnThePortablePath) {
  OnPath on(BN_MUL_PORTABLE);
  std::mt19937_64 rng(0x5eed0406);
  CheckPowers(rng, FromHex(kNegotiationModulus), 12);
}

}  // namespace
