// Run under valgrind's memcheck by ctest: the exponent's words are marked
// undefined, so that memcheck reports every branch and every memory address
// that depends on them.  The constant-time powers must cause no report; the
// public-exponent power, run the same way as a control, must cause some, or
// the check proves nothing.  Exit status 0 when both hold.
//
// Two places look at values derived from the exponent on purpose and are
// suppressed in memcheck.supp: the refusal of an exponent beyond its bound
// (whether a call fails is visible anyway) and the length of the result,
// which a number keeps without leading zero words.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <random>
#include <vector>

#include "security/bignum.h"
#include "security/bignum_internal.h"

namespace {

const char kNegotiationModulus[] =
    "D141DC623B70BFFB82A78CA92710945E442D445E229A3A8D96A87D5F6F6C2FE1"
    "A4E809E757B4D01F641E2CFE689DF01A17E609BB8A966236D12B844DCD98438D"
    "E38CBE4FA6A7016247780A4F51D53E24C797D23630B086676DBD326BE3055CCE"
    "C77B291C9182C8565F21F71B374D2D0BDF221A854465CEFDC68DD468A70D11D6";

struct Num {
  BigNum n;
  explicit Num(const std::vector<uint8_t>& big_endian) {
    bn_begin(&n);
    bn_insert_big_bytes(&n, big_endian.data(), 0, static_cast<unsigned>(big_endian.size()));
  }
  ~Num() { bn_end(&n); }
};

void MarkSecret(const BigNum& e) {
  VALGRIND_MAKE_MEM_UNDEFINED(e.ptr, e.allocated * sizeof(bnword));
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "secret_power_check: run me under valgrind\n");
    return 1;
  }
  std::mt19937_64 rng(0x5eed0407);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<uint8_t> negotiation;
  for (size_t i = 0; i + 1 < sizeof kNegotiationModulus; i += 2) {
    unsigned v = 0;
    std::sscanf(kNegotiationModulus + i, "%2x", &v);
    negotiation.push_back(static_cast<uint8_t>(v));
  }
  // The negotiation modulus (2 times an odd number), an odd modulus, and one
  // with a power-of-two part of more than a word.
  std::vector<uint8_t> odd = bytes(40), wide_even = bytes(24);
  odd[0] |= 0x80, odd.back() |= 1;
  wide_even[0] |= 0x80, wide_even.back() |= 1;
  wide_even.insert(wide_even.end(), 10, 0);
  const std::vector<uint8_t> moduli[] = {negotiation, odd, wide_even};

  int failures = 0;
  for (BnMulPath path : {BN_MUL_PORTABLE, BN_MUL_SELECTED}) {
    bn_use_mul_path(path);
    for (const auto& mod : moduli) {
      std::vector<uint8_t> exp = bytes(25);
      exp[0] = 1;  // 193 bits, as the doubled secret of the negotiation
      Num m(mod), base(bytes(mod.size() - 1)), e(exp), r({});
      MarkSecret(e.n);
      const unsigned before = VALGRIND_COUNT_ERRORS;
      if (bn_two_exp_mod_ct(&r.n, &e.n, 193, &m.n) < 0 ||
          bn_exp_mod_ct(&r.n, &base.n, &e.n, 193, &m.n) < 0) {
        std::fprintf(stderr, "secret_power_check: a power failed\n");
        ++failures;
      }
      const unsigned reports = VALGRIND_COUNT_ERRORS - before;
      if (reports != 0) {
        std::fprintf(stderr, "secret_power_check: %u reports for path %d, modulus of %zu bytes\n",
                     reports, static_cast<int>(path), mod.size());
        ++failures;
      }
    }
  }
  // The control: the sliding window branches on the exponent's bits.
  Num m(negotiation), base(bytes(127)), e(bytes(25)), r({});
  MarkSecret(e.n);
  const unsigned before = VALGRIND_COUNT_ERRORS;
  bn_exp_mod(&r.n, &base.n, &e.n, &m.n);
  if (VALGRIND_COUNT_ERRORS == before) {
    std::fprintf(stderr, "secret_power_check: the control caused no report\n");
    ++failures;
  }
  std::printf("secret_power_check: %s\n",
              failures ? "FAILED" : "no report from the constant-time powers");
  return failures ? 1 : 0;
}
