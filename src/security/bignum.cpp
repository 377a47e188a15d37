#include "security/bignum.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "security/bignum_internal.h"
#include "security/ct.h"

// Numbers are arrays of 64-bit words, least significant first, with 128-bit
// products.  Invariant of every BigNum: the words from size up to allocated
// are zero, so a number can grow into them without clearing.
//
// Modular powers accept any non-zero modulus m.  m is split as 2^k * q with
// q odd; the power modulo q runs in Montgomery form, the power modulo 2^k
// with truncated products, and the two are joined by the Chinese remainder
// theorem (q and 2^k are coprime).  The negotiation modulus is 2 * q, so the
// second part is a single bit there.

namespace {

using u128 = unsigned __int128;

// ---------------------------------------------------------------------------
// Word-array layer.  Lengths are in words; results may alias inputs where the
// loop reads a word before it writes it.

bnword w_add(bnword* r, const bnword* a, const bnword* b, unsigned n) {
  bnword c = 0;
  for (unsigned i = 0; i < n; ++i) {
    u128 s = static_cast<u128>(a[i]) + b[i] + c;
    r[i] = static_cast<bnword>(s);
    c = static_cast<bnword>(s >> 64);
  }
  return c;
}

bnword w_sub(bnword* r, const bnword* a, const bnword* b, unsigned n) {
  bnword borrow = 0;
  for (unsigned i = 0; i < n; ++i) {
    const bnword ai = a[i], bi = b[i];
    const bnword d = ai - bi - borrow;
    borrow = (ai < bi) | ((ai == bi) & borrow);
    r[i] = d;
  }
  return borrow;
}

// r = a + w over n words; returns the carry out.
bnword w_add_word(bnword* r, const bnword* a, unsigned n, bnword w) {
  for (unsigned i = 0; i < n; ++i) {
    const bnword s = a[i] + w;
    w = s < w;
    r[i] = s;
  }
  return w;
}

// r = a - w over n words; returns the borrow out.
bnword w_sub_word(bnword* r, const bnword* a, unsigned n, bnword w) {
  for (unsigned i = 0; i < n; ++i) {
    const bnword ai = a[i];
    r[i] = ai - w;
    w = ai < w;
  }
  return w;
}

int w_cmp(const bnword* a, const bnword* b, unsigned n) {
  while (n-- > 0) {
    if (a[n] != b[n]) return a[n] > b[n] ? 1 : -1;
  }
  return 0;
}

// r = a * w over n words; returns the high word.
bnword w_mul_word(bnword* r, const bnword* a, unsigned n, bnword w) {
  bnword c = 0;
  for (unsigned i = 0; i < n; ++i) {
    u128 p = static_cast<u128>(a[i]) * w + c;
    r[i] = static_cast<bnword>(p);
    c = static_cast<bnword>(p >> 64);
  }
  return c;
}

// r += a * w over n words; returns the carry word.
bnword w_mul_add_word(bnword* r, const bnword* a, unsigned n, bnword w) {
  bnword c = 0;
  for (unsigned i = 0; i < n; ++i) {
    u128 p = static_cast<u128>(a[i]) * w + r[i] + c;
    r[i] = static_cast<bnword>(p);
    c = static_cast<bnword>(p >> 64);
  }
  return c;
}

// r -= a * w over n words; returns the borrow word.
bnword w_mul_sub_word(bnword* r, const bnword* a, unsigned n, bnword w) {
  bnword c = 0;
  for (unsigned i = 0; i < n; ++i) {
    u128 p = static_cast<u128>(a[i]) * w + c;
    const bnword lo = static_cast<bnword>(p);
    c = static_cast<bnword>(p >> 64) + (r[i] < lo);
    r[i] -= lo;
  }
  return c;
}

unsigned w_norm(const bnword* a, unsigned n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

// Remainder of a (n words) by d (dn words, top word non-zero), into rem (dn
// words).  u is scratch of n + 1 words, v scratch of dn words.
void w_mod(bnword* rem, const bnword* a, unsigned n, const bnword* d, unsigned dn, bnword* u,
           bnword* v) {
  if (n < dn) {
    std::memcpy(rem, a, n * sizeof(bnword));
    std::memset(rem + n, 0, (dn - n) * sizeof(bnword));
    return;
  }
  if (dn == 1) {
    u128 r = 0;
    for (unsigned i = n; i-- > 0;) r = ((r << 64) | a[i]) % d[0];
    rem[0] = static_cast<bnword>(r);
    return;
  }
  // Normalise so that the divisor's top bit is set; then each quotient word
  // estimated from the top two words is at most 2 too large.
  const int s = __builtin_clzll(d[dn - 1]);
  if (s) {
    for (unsigned i = dn - 1; i > 0; --i) v[i] = d[i] << s | d[i - 1] >> (64 - s);
    v[0] = d[0] << s;
    u[n] = a[n - 1] >> (64 - s);
    for (unsigned i = n - 1; i > 0; --i) u[i] = a[i] << s | a[i - 1] >> (64 - s);
    u[0] = a[0] << s;
  } else {
    std::memcpy(v, d, dn * sizeof(bnword));
    std::memcpy(u, a, n * sizeof(bnword));
    u[n] = 0;
  }
  const bnword vt = v[dn - 1], vs = v[dn - 2];
  for (unsigned j = n - dn + 1; j-- > 0;) {
    const u128 top = (static_cast<u128>(u[j + dn]) << 64) | u[j + dn - 1];
    u128 qhat = top / vt;
    u128 rhat = top % vt;
    while (qhat >> 64 ||
           static_cast<u128>(static_cast<bnword>(qhat)) * vs > ((rhat << 64) | u[j + dn - 2])) {
      --qhat;
      rhat += vt;
      if (rhat >> 64) break;
    }
    const bnword q = static_cast<bnword>(qhat);
    const bnword borrow = w_mul_sub_word(u + j, v, dn, q);
    const bnword before = u[j + dn];
    u[j + dn] = before - borrow;
    if (before < borrow) {
      // The estimate was one too large: add the divisor back.
      u[j + dn] += w_add(u + j, u + j, v, dn);
    }
  }
  if (s) {
    for (unsigned i = 0; i < dn - 1; ++i) rem[i] = u[i] >> s | u[i + 1] << (64 - s);
    rem[dn - 1] = u[dn - 1] >> s;
  } else {
    std::memcpy(rem, u, dn * sizeof(bnword));
  }
}

// Low n words of a * b (each n words) into r, which must not alias.
void w_mul_lo(bnword* r, const bnword* a, const bnword* b, unsigned n) {
  if (n == 1) {  // the power-of-two part of the negotiation modulus
    r[0] = a[0] * b[0];
    return;
  }
  std::memset(r, 0, n * sizeof(bnword));
  for (unsigned i = 0; i < n; ++i) w_mul_add_word(r + i, a, n - i, b[i]);
}

// r (an + bn words) = a * b; r must not alias.
void w_mul(bnword* r, const bnword* a, unsigned an, const bnword* b, unsigned bn) {
  std::memset(r, 0, (an + bn) * sizeof(bnword));
  for (unsigned i = 0; i < bn; ++i) r[i + an] = w_mul_add_word(r + i, a, an, b[i]);
}

// ---------------------------------------------------------------------------
// A block of words that is wiped before it is released.

class Scratch {
 public:
  Scratch() = default;
  ~Scratch() { release(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool alloc(size_t n) {
    release();
    p_ = new (std::nothrow) bnword[n ? n : 1]();
    if (p_ == nullptr) {
      errno = ENOMEM;
      return false;
    }
    n_ = n ? n : 1;
    return true;
  }
  bnword* get() const { return p_; }

 private:
  void release() {
    if (p_ != nullptr) {
      secure_wipe(p_, n_ * sizeof(bnword));
      delete[] p_;
      p_ = nullptr;
      n_ = 0;
    }
  }
  bnword* p_ = nullptr;
  size_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Montgomery arithmetic modulo an odd m of n words, R = 2^(64n).

struct Mont;
using MontMulFn = void (*)(bnword* r, const bnword* a, const bnword* b, const Mont& mc, bnword* t);

struct Mont {
  const bnword* m;
  unsigned n;
  bnword n0;      // -m^-1 mod 2^64
  MontMulFn mul;  // the multiplication path, chosen once per power
};

// All ones when a == b, else zero, computed without a comparison the compiler
// could turn into a branch.  The empty asm hides the mask's origin from the
// optimiser, so that selects built on it stay arithmetic.
inline bnword ct_eq_mask(bnword a, bnword b) {
  const bnword d = a ^ b;
  bnword m = ((d | (0 - d)) >> 63) - 1;
  __asm__("" : "+r"(m));
  return m;
}

// One row of a product: t[0..n) += a[0..n) * w, returning the carry word
// (n >= 1).  On processors with the two-flag add instructions the row runs
// two independent carry chains (low halves and high halves of the products);
// elsewhere it is the plain loop.
// The rows are inlined into the Montgomery code, which is built once for
// each kind of row and chosen once by what the processor offers.
struct PlainRow {
  static bnword row(bnword* t, const bnword* a, unsigned n, bnword w) {
    return w_mul_add_word(t, a, n, w);
  }
  static bnword row16(bnword* t, const bnword* a, bnword w) { return w_mul_add_word(t, a, 16, w); }
  // row16 that also hands back the new t[1], the next reduction's input.
  static bnword red16(bnword* t, const bnword* a, bnword w, bnword* next) {
    const bnword c = w_mul_add_word(t, a, 16, w);
    *next = t[1];
    return c;
  }
  static bnword row_short(bnword* t, const bnword* a, unsigned n, bnword w) {
    return w_mul_add_word(t, a, n, w);
  }
  // The cross products of a 16-word square: t[2i+1..] += a[i+1..16) * a[i].
  static void cross16(bnword* t, const bnword* a) {
    for (unsigned i = 0; i < 15; ++i)
      t[i + 16] = w_mul_add_word(t + 2 * i + 1, a + i + 1, 15 - i, a[i]);
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
#define QMAPI_HAVE_ADX_ROW 1
#include <cpuid.h>
// Unrolled rows of up to 16 limbs.  Limb j adds the low half of a[j] * w and
// the high half of the previous limb's product into t[j]; the high halves
// alternate between r8 and r9.
#define QM_LIMB(j, prev, next)                 \
  "mulx 8*" #j "(%[a]), %%rax, %%" next "\n\t" \
  "adcx %%" prev ", %%rax\n\t"                \
  "adox 8*" #j "(%[t]), %%rax\n\t"            \
  "mov %%rax, 8*" #j "(%[t])\n\t"
#define QM_ROW1 QM_LIMB(0, "r8", "r9")
#define QM_ROW2 QM_ROW1 QM_LIMB(1, "r9", "r8")
#define QM_ROW3 QM_ROW2 QM_LIMB(2, "r8", "r9")
#define QM_ROW4 QM_ROW3 QM_LIMB(3, "r9", "r8")
#define QM_ROW5 QM_ROW4 QM_LIMB(4, "r8", "r9")
#define QM_ROW6 QM_ROW5 QM_LIMB(5, "r9", "r8")
#define QM_ROW7 QM_ROW6 QM_LIMB(6, "r8", "r9")
#define QM_ROW8 QM_ROW7 QM_LIMB(7, "r9", "r8")
#define QM_ROW9 QM_ROW8 QM_LIMB(8, "r8", "r9")
#define QM_ROW10 QM_ROW9 QM_LIMB(9, "r9", "r8")
#define QM_ROW11 QM_ROW10 QM_LIMB(10, "r8", "r9")
#define QM_ROW12 QM_ROW11 QM_LIMB(11, "r9", "r8")
#define QM_ROW13 QM_ROW12 QM_LIMB(12, "r8", "r9")
#define QM_ROW14 QM_ROW13 QM_LIMB(13, "r9", "r8")
#define QM_ROW15 QM_ROW14 QM_LIMB(14, "r8", "r9")
#define QM_ROW16 QM_ROW15 QM_LIMB(15, "r9", "r8")
// The carry of a row of L limbs: the last high half plus both flags.
#define QM_ROW_ASM(body, last)                                        \
  __asm__ volatile("xor %%r8d, %%r8d\n\t" body                       \
                   "mov $0, %%eax\n\t"                                \
                   "adcx %%rax, %%" last "\n\t"                       \
                   "adox %%rax, %%" last "\n\t"                       \
                   "mov %%" last ", %[c]\n\t"                         \
                   : [c] "=&r"(carry)                                 \
                   : [a] "r"(a), [t] "r"(t), "d"(w)                   \
                   : "rax", "r8", "r9", "cc", "memory")

struct AdxRow {
  static inline __attribute__((always_inline)) bnword row(bnword* t, const bnword* a, unsigned n,
                                                          bnword w) {
  bnword carry;
  uint64_t pairs = n / 2;
  // Limbs go two per loop turn; an odd first limb is done before the loop.
  // Only lea, mov, mulx, jrcxz and jmp sit between the additions, so the two
  // carry flags survive from limb to limb.
  __asm__ volatile(
      "test $1, %[odd]\n\t"
      "jz 3f\n\t"
      "xor %%r8d, %%r8d\n\t"  // previous high half; clears CF and OF
      "mulx (%[a]), %%rax, %%r8\n\t"
      "adox (%[t]), %%rax\n\t"
      "mov %%rax, (%[t])\n\t"
      "lea 8(%[a]), %[a]\n\t"
      "lea 8(%[t]), %[t]\n\t"
      "jmp 1f\n\t"
      "3:\n\t"
      "xor %%r8d, %%r8d\n\t"
      "1:\n\t"
      "jrcxz 2f\n\t"
      "mulx (%[a]), %%rax, %%r9\n\t"
      "adcx %%r8, %%rax\n\t"
      "adox (%[t]), %%rax\n\t"
      "mov %%rax, (%[t])\n\t"
      "mulx 8(%[a]), %%rax, %%r8\n\t"
      "adcx %%r9, %%rax\n\t"
      "adox 8(%[t]), %%rax\n\t"
      "mov %%rax, 8(%[t])\n\t"
      "lea 16(%[a]), %[a]\n\t"
      "lea 16(%[t]), %[t]\n\t"
      "lea -1(%[n]), %[n]\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "mov $0, %%eax\n\t"
      "adcx %%rax, %%r8\n\t"
      "adox %%rax, %%r8\n\t"
      "mov %%r8, %[c]\n\t"
      : [a] "+&r"(a), [t] "+&r"(t), [n] "+&c"(pairs), [c] "=&r"(carry)
      : "d"(w), [odd] "r"(n)
      : "rax", "r8", "r9", "cc", "memory");
  return carry;
  }
  // Rows of a length known to be at most 16, without a loop.
  static inline bnword row_short(bnword* t, const bnword* a, unsigned n, bnword w) {
    bnword carry;
    switch (n) {
      case 1:
        QM_ROW_ASM(QM_ROW1, "r9");
        return carry;
      case 2:
        QM_ROW_ASM(QM_ROW2, "r8");
        return carry;
      case 3:
        QM_ROW_ASM(QM_ROW3, "r9");
        return carry;
      case 4:
        QM_ROW_ASM(QM_ROW4, "r8");
        return carry;
      case 5:
        QM_ROW_ASM(QM_ROW5, "r9");
        return carry;
      case 6:
        QM_ROW_ASM(QM_ROW6, "r8");
        return carry;
      case 7:
        QM_ROW_ASM(QM_ROW7, "r9");
        return carry;
      case 8:
        QM_ROW_ASM(QM_ROW8, "r8");
        return carry;
      case 9:
        QM_ROW_ASM(QM_ROW9, "r9");
        return carry;
      case 10:
        QM_ROW_ASM(QM_ROW10, "r8");
        return carry;
      case 11:
        QM_ROW_ASM(QM_ROW11, "r9");
        return carry;
      case 12:
        QM_ROW_ASM(QM_ROW12, "r8");
        return carry;
      case 13:
        QM_ROW_ASM(QM_ROW13, "r9");
        return carry;
      case 14:
        QM_ROW_ASM(QM_ROW14, "r8");
        return carry;
      case 15:
        QM_ROW_ASM(QM_ROW15, "r9");
        return carry;
      case 16:
        QM_ROW_ASM(QM_ROW16, "r8");
        return carry;
      default:
        return row(t, a, n, w);
    }
  }
  static inline __attribute__((always_inline)) bnword row16(bnword* t, const bnword* a, bnword w) {
    bnword carry;
    QM_ROW_ASM(QM_ROW16, "r8");
    return carry;
  }
  // row16 that also hands back the new t[1] from its register, so that the
  // next reduction factor does not wait for the store to come back.
  static inline __attribute__((always_inline)) bnword red16(bnword* t, const bnword* a, bnword w,
                                                            bnword* next) {
    bnword carry, t1;
    __asm__ volatile("xor %%r8d, %%r8d\n\t" QM_ROW2 "mov %%rax, %[t1]\n\t"
                     QM_LIMB(2, "r8", "r9") QM_LIMB(3, "r9", "r8") QM_LIMB(4, "r8", "r9")
                     QM_LIMB(5, "r9", "r8") QM_LIMB(6, "r8", "r9") QM_LIMB(7, "r9", "r8")
                     QM_LIMB(8, "r8", "r9") QM_LIMB(9, "r9", "r8") QM_LIMB(10, "r8", "r9")
                     QM_LIMB(11, "r9", "r8") QM_LIMB(12, "r8", "r9") QM_LIMB(13, "r9", "r8")
                     QM_LIMB(14, "r8", "r9") QM_LIMB(15, "r9", "r8")
                     "mov $0, %%eax\n\t"
                     "adcx %%rax, %%r8\n\t"
                     "adox %%rax, %%r8\n\t"
                     "mov %%r8, %[c]\n\t"
                     : [c] "=&r"(carry), [t1] "=&r"(t1)
                     : [a] "r"(a), [t] "r"(t), "d"(w)
                     : "rax", "r8", "r9", "cc", "memory");
    *next = t1;
    return carry;
  }
  // The cross products of a 16-word square with every row length fixed, so
  // that no row goes through the length switch.
#define QM_CROSS_ROW(i, body, last)     \
  {                                     \
    const bnword* a = src + (i) + 1;    \
    bnword* t = dst + 2 * (i) + 1;      \
    const bnword w = src[i];            \
    bnword carry;                       \
    QM_ROW_ASM(body, last);             \
    dst[(i) + 16] = carry;              \
  }
  static inline __attribute__((always_inline)) void cross16(bnword* dst, const bnword* src) {
    QM_CROSS_ROW(0, QM_ROW15, "r9")
    QM_CROSS_ROW(1, QM_ROW14, "r8")
    QM_CROSS_ROW(2, QM_ROW13, "r9")
    QM_CROSS_ROW(3, QM_ROW12, "r8")
    QM_CROSS_ROW(4, QM_ROW11, "r9")
    QM_CROSS_ROW(5, QM_ROW10, "r8")
    QM_CROSS_ROW(6, QM_ROW9, "r9")
    QM_CROSS_ROW(7, QM_ROW8, "r8")
    QM_CROSS_ROW(8, QM_ROW7, "r9")
    QM_CROSS_ROW(9, QM_ROW6, "r8")
    QM_CROSS_ROW(10, QM_ROW5, "r9")
    QM_CROSS_ROW(11, QM_ROW4, "r8")
    QM_CROSS_ROW(12, QM_ROW3, "r9")
    QM_CROSS_ROW(13, QM_ROW2, "r8")
    QM_CROSS_ROW(14, QM_ROW1, "r9")
  }
#undef QM_CROSS_ROW
};
#endif

// r (n words) = the n + 1 words at t (value below 2m) reduced below m.  The
// subtraction always runs and its result or t is kept by a mask, so that the
// time does not tell whether the product of secret operands reached m.
inline void final_subtract(bnword* r, const bnword* t, const Mont& mc) {
  bnword borrow = 0;
#if defined(__x86_64__)
  unsigned char b = 0;
  for (unsigned i = 0; i < mc.n; ++i) {
    unsigned long long d;
    b = _subborrow_u64(b, t[i], mc.m[i], &d);
    r[i] = d;
  }
  borrow = b;
#else
  for (unsigned i = 0; i < mc.n; ++i) {
    const u128 d = static_cast<u128>(t[i]) - mc.m[i] - borrow;
    r[i] = static_cast<bnword>(d);
    borrow = static_cast<bnword>(d >> 64) & 1;
  }
#endif
  // t < m exactly when the low words borrowed and the top word (0 or 1) is 0.
  bnword keep = 0 - (borrow & (t[mc.n] ^ 1));
  __asm__("" : "+r"(keep));
  for (unsigned i = 0; i < mc.n; ++i) r[i] ^= (r[i] ^ t[i]) & keep;
}

// r = a * b / R mod m, for a, b < m.  t is scratch of 2n + 2 words; r may
// alias a or b.  Row i adds a * b[i] and then the multiple of m that clears
// word i, so the result gathers in t[n..2n].
// A full-length row, unrolled for 1024-bit moduli.
template <class Row>
inline bnword full_row(bnword* t, const bnword* a, unsigned n, bnword w) {
  return n == 16 ? Row::row16(t, a, w) : Row::row(t, a, n, w);
}

template <class Row>
void mont_mul_rows(bnword* r, const bnword* a, const bnword* b, const Mont& mc, bnword* t) {
  const unsigned n = mc.n;
  // The product's rows add into t[0..n) and set each word above as they
  // reach it; only the words they never set need clearing.
  std::memset(t, 0, n * sizeof(bnword));
  if (a == b) {
    t[2 * n - 1] = 0;
    // Squaring: each cross product once, doubled, plus the squares.
    if (n == 16) {
      Row::cross16(t, a);
    } else {
      for (unsigned i = 0; i + 1 < n; ++i)
        t[i + n] = n <= 16 ? Row::row_short(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i])
                           : Row::row(t + 2 * i + 1, a + i + 1, n - 1 - i, a[i]);
    }
    // Doubling and the squares in one pass, two words at a time.
    bnword top = 0, c = 0;
    for (unsigned i = 0; i < n; ++i) {
      const bnword lo = t[2 * i], hi = t[2 * i + 1];
      const bnword dlo = lo << 1 | top, dhi = hi << 1 | lo >> 63;
      top = hi >> 63;
      const u128 sq = static_cast<u128>(a[i]) * a[i];
      u128 s = static_cast<u128>(dlo) + static_cast<bnword>(sq) + c;
      t[2 * i] = static_cast<bnword>(s);
      s = static_cast<u128>(dhi) + static_cast<bnword>(sq >> 64) + static_cast<bnword>(s >> 64);
      t[2 * i + 1] = static_cast<bnword>(s);
      c = static_cast<bnword>(s >> 64);
    }
  } else {
    // The whole product first: its rows do not wait for one another's
    // reduction factors.
    for (unsigned i = 0; i < n; ++i) t[i + n] = full_row<Row>(t + i, a, n, b[i]);
  }
  // Reduction; the carry out of word i + n waits in `extra` for the next.
  bnword extra = 0;
  if (n == 16) {
    bnword next = t[0];
    for (unsigned i = 0; i < 16; ++i) {
      const bnword cr = Row::red16(t + i, mc.m, next * mc.n0, &next);
      const u128 s = static_cast<u128>(t[i + 16]) + cr + extra;
      t[i + 16] = static_cast<bnword>(s);
      extra = static_cast<bnword>(s >> 64);
    }
  } else {
    for (unsigned i = 0; i < n; ++i) {
      const bnword cr = full_row<Row>(t + i, mc.m, n, t[i] * mc.n0);
      const u128 s = static_cast<u128>(t[i + n]) + cr + extra;
      t[i + n] = static_cast<bnword>(s);
      extra = static_cast<bnword>(s >> 64);
    }
  }
  t[2 * n] = extra;
  final_subtract(r, t + n, mc);
}

#ifdef QMAPI_HAVE_ADX_ROW
// Asks the processor directly: clang 14 does not know "adx" as a feature name
// of __builtin_cpu_supports.  Leaf 7, sub-leaf 0, EBX: bit 8 BMI2, bit 19 ADX.
bool cpu_has_adx_bmi2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 8)) != 0 && (ebx & (1u << 19)) != 0;
}
#endif

MontMulFn pick_mont_mul() {
#ifdef QMAPI_HAVE_ADX_ROW
  if (cpu_has_adx_bmi2()) return mont_mul_rows<AdxRow>;
#endif
  return mont_mul_rows<PlainRow>;
}

bnword word_inverse(bnword x) {  // x odd; x^-1 mod 2^64 by Newton steps
  bnword y = x;                  // correct to 3 bits
  for (int i = 0; i < 5; ++i) y *= 2 - x * y;
  return y;
}

// Tests and benchmarks may pin the portable path (bignum_internal.h).
std::atomic<int> g_mul_path{BN_MUL_SELECTED};

// Chosen on first use rather than during static initialisation, when the
// processor-feature query may not be ready yet.
MontMulFn mul_path(int path) {
  static const MontMulFn selected = pick_mont_mul();
  return path == BN_MUL_PORTABLE ? mont_mul_rows<PlainRow> : selected;
}

Mont make_mont(const bnword* m, unsigned n) {
  return Mont{m, n, static_cast<bnword>(0 - word_inverse(m[0])),
              mul_path(g_mul_path.load(std::memory_order_relaxed))};
}

inline void mont_mul(bnword* r, const bnword* a, const bnword* b, const Mont& mc, bnword* t) {
  mc.mul(r, a, b, mc, t);
}

// r = 2a mod m, for a < m.
void mod_double(bnword* r, const bnword* a, const Mont& mc) {
  bnword carry = 0;
  for (unsigned i = 0; i < mc.n; ++i) {
    const bnword x = a[i];
    r[i] = x << 1 | carry;
    carry = x >> 63;
  }
  if (carry || w_cmp(r, mc.m, mc.n) >= 0) w_sub(r, r, mc.m, mc.n);
}

inline unsigned exp_bit(const BigNum* e, unsigned i) {
  return static_cast<unsigned>(e->ptr[i / 64] >> (i % 64)) & 1;
}

// r (n words) = base^e mod m (odd, n words, m > 1), or 2^e when base is
// null.  base has bn words and may be any size.  0, or -1 without memory.
int mont_power(bnword* r, const bnword* base, unsigned bn, const BigNum* e, const Mont& mc) {
  const unsigned n = mc.n;
  const unsigned ebits = bn_bits(e);
  const int w = ebits > 671 ? 6 : ebits > 239 ? 5 : ebits > 79 ? 4 : ebits > 23 ? 3 : 1;
  const unsigned tsize = base ? 1u << (w - 1) : 0;
  const unsigned big = (bn > 2 * n ? bn : 2 * n) + 1;
  // Layout: t (2n+2) | rr (n) | one (n) | x (n) | table (tsize*n) | u (big+1) | v (n) | wide (big)
  Scratch s;
  if (!s.alloc((2 * n + 2) + 3 * n + tsize * n + (big + 1) + n + big)) return -1;
  bnword* t = s.get();
  bnword* rr = t + 2 * n + 2;
  bnword* one = rr + n;
  bnword* x = one + n;
  bnword* table = x + n;
  bnword* u = table + tsize * n;
  bnword* v = u + big + 1;
  bnword* wide = v + n;

  // R^2 mod m by one division of 2^(128n).
  std::memset(wide, 0, big * sizeof(bnword));
  wide[2 * n] = 1;
  w_mod(rr, wide, 2 * n + 1, mc.m, n, u, v);
  std::memset(one, 0, n * sizeof(bnword));
  one[0] = 1;
  mont_mul(one, one, rr, mc, t);  // R mod m, the Montgomery form of 1

  if (ebits == 0) {
    std::memset(r, 0, n * sizeof(bnword));
    r[0] = 1;  // m > 1
    return 0;
  }

  if (base == nullptr) {
    // Left to right; multiplying by 2 is a doubling, so no table is needed.
    mod_double(x, one, mc);
    for (unsigned i = ebits - 1; i-- > 0;) {
      mont_mul(x, x, x, mc, t);
      if (exp_bit(e, i)) mod_double(x, x, mc);
    }
  } else {
    // Base reduced and moved into Montgomery form: table[k] = base^(2k+1).
    std::memcpy(wide, base, bn * sizeof(bnword));
    w_mod(x, wide, bn, mc.m, n, u, v);
    mont_mul(table, x, rr, mc, t);
    if (tsize > 1) {
      mont_mul(x, table, table, mc, t);  // base^2
      for (unsigned k = 1; k < tsize; ++k) mont_mul(table + k * n, table + (k - 1) * n, x, mc, t);
    }
    // Sliding window from the top bit.
    bool started = false;
    int i = static_cast<int>(ebits) - 1;
    while (i >= 0) {
      if (!exp_bit(e, static_cast<unsigned>(i))) {
        mont_mul(x, x, x, mc, t);
        --i;
        continue;
      }
      int j = i - w + 1 < 0 ? 0 : i - w + 1;
      while (!exp_bit(e, static_cast<unsigned>(j))) ++j;
      unsigned val = 0;
      for (int b = i; b >= j; --b) val = val << 1 | exp_bit(e, static_cast<unsigned>(b));
      if (!started) {
        std::memcpy(x, table + (val >> 1) * n, n * sizeof(bnword));
        started = true;
      } else {
        for (int b = i; b >= j; --b) mont_mul(x, x, x, mc, t);
        mont_mul(x, x, table + (val >> 1) * n, mc, t);
      }
      i = j - 1;
    }
  }
  // Out of Montgomery form: multiply by plain 1.
  std::memset(one, 0, n * sizeof(bnword));
  one[0] = 1;
  mont_mul(r, x, one, mc, t);
  return 0;
}

// ---------------------------------------------------------------------------
// Powers with a secret exponent.  The exponent comes as words holding at most
// ebits bits, plus one zero word so that a window may read past its top.  The
// sequence of squarings and multiplications depends only on ebits and on the
// lengths of base and modulus: every window of w bits costs w squarings and
// one multiplication by a table entry, read by a select that touches every
// entry, so neither a branch nor an address depends on the exponent.  A power
// of 2 modulo an odd number needs no table: each bit costs a squaring and a
// doubling whose result a mask keeps or drops.

// Window width that minimises the table's cost plus one multiplication per
// window, for a public exponent bound.
unsigned ct_window(unsigned ebits) {
  unsigned best = 1, best_cost = ~0u;
  for (unsigned w = 1; w <= 6; ++w) {
    const unsigned cost = (1u << w) - 2 + (ebits + w - 1) / w;
    if (cost < best_cost) best = w, best_cost = cost;
  }
  return best;
}

// Bits pos .. pos + w - 1 of e, w at most 32; pos and w are public.
inline unsigned window_at(const bnword* e, unsigned pos, unsigned w) {
  const unsigned i = pos / 64, sh = pos % 64;
  bnword v = e[i] >> sh;
  if (sh + w > 64) v |= e[i + 1] << (64 - sh);
  return static_cast<unsigned>(v) & ((1u << w) - 1);
}

typedef bnword Pair __attribute__((vector_size(16)));

// ct_select for entries of N words, whose sums stay in vector registers.
template <unsigned N>
void ct_select_fixed(bnword* out, const bnword* table, unsigned entries, unsigned idx) {
  Pair acc[N / 2] = {};
  for (unsigned k = 0; k < entries; ++k) {
    const bnword mask = ct_eq_mask(k, idx);
#pragma GCC unroll 16
    for (unsigned j = 0; j < N / 2; ++j) {
      Pair v;
      std::memcpy(&v, table + k * N + 2 * j, sizeof v);
      acc[j] |= v & mask;
    }
  }
  std::memcpy(out, acc, sizeof acc);
}

// out (n words) = entry idx of a table of `entries` (at most 64) entries of
// n words.  Every entry is read whole and masked; the words go two at a time
// through the processor's vector registers.
void ct_select(bnword* out, const bnword* table, unsigned entries, unsigned n, unsigned idx) {
  if (n == 16) return ct_select_fixed<16>(out, table, entries, idx);
  bnword masks[64];
  for (unsigned k = 0; k < entries; ++k) masks[k] = ct_eq_mask(k, idx);
  unsigned j = 0;
  for (; j + 4 <= n; j += 4) {
    Pair lo = {0, 0}, hi = {0, 0};
    for (unsigned k = 0; k < entries; ++k) {
      Pair a, b;
      std::memcpy(&a, table + k * n + j, sizeof a);
      std::memcpy(&b, table + k * n + j + 2, sizeof b);
      lo |= a & masks[k];
      hi |= b & masks[k];
    }
    std::memcpy(out + j, &lo, sizeof lo);
    std::memcpy(out + j + 2, &hi, sizeof hi);
  }
  for (; j < n; ++j) {
    bnword acc = 0;
    for (unsigned k = 0; k < entries; ++k) acc |= table[k * n + j] & masks[k];
    out[j] = acc;
  }
  secure_wipe(masks, entries * sizeof(bnword));  // they tell the window's value
}

// x = 2x mod m when bit is 1, else x unchanged; x < m.  The doubling and its
// reduction always run and masks pick the result.  s is scratch of n words.
void ct_double_if(bnword* x, bnword bit, const Mont& mc, bnword* s) {
  const unsigned n = mc.n;
  bnword carry = 0, borrow = 0;
  for (unsigned j = 0; j < n; ++j) {
    const bnword d = x[j] << 1 | carry;
    carry = x[j] >> 63;
    const u128 t = static_cast<u128>(d) - mc.m[j] - borrow;
    x[j] ^= (x[j] ^ d) & (0 - bit);  // x = 2x, not yet reduced, when bit is 1
    borrow = static_cast<bnword>(t >> 64) & 1;
    s[j] = static_cast<bnword>(t);
  }
  // 2x - m is the result when 2x >= m: a carry out of the doubling, or no
  // borrow from the subtraction.
  bnword use = 0 - (bit & (carry | (borrow ^ 1)));
  __asm__("" : "+r"(use));
  for (unsigned j = 0; j < n; ++j) x[j] ^= (x[j] ^ s[j]) & use;
}

// r (n words) = 2^e mod m (odd, n words, m > 1) for e below 2^ebits: per
// bit from the top, one squaring and a masked doubling, with no table.  0, or
// -1 without memory.
int mont_two_power_ct(bnword* r, const bnword* e, unsigned ebits, const Mont& mc) {
  const unsigned n = mc.n;
  // Layout: t (2n+2) | x (n) | s (n) | u (n+2) | v (n) | wide (n+1)
  Scratch sc;
  if (!sc.alloc((2 * n + 2) + 2 * n + (n + 2) + n + (n + 1))) return -1;
  bnword* t = sc.get();
  bnword* x = t + 2 * n + 2;
  bnword* s = x + n;
  bnword* u = s + n;
  bnword* v = u + n + 2;
  bnword* wide = v + n;
  wide[n] = 1;
  w_mod(x, wide, n + 1, mc.m, n, u, v);  // R mod m, the Montgomery form of 1
  for (unsigned i = ebits; i-- > 0;) {
    if (i + 1 != ebits) mont_mul(x, x, x, mc, t);
    ct_double_if(x, (e[i / 64] >> (i % 64)) & 1, mc, s);
  }
  std::memset(s, 0, n * sizeof(bnword));
  s[0] = 1;
  mont_mul(r, x, s, mc, t);  // out of Montgomery form
  return 0;
}

// r (n words) = base^e mod m (odd, n words, m > 1) for e below 2^ebits.  The
// base (bn words, any size) is public: reducing it divides.  0, or -1
// without memory.
int mont_power_ct(bnword* r, const bnword* base, unsigned bn, const bnword* e, unsigned ebits,
                  const Mont& mc) {
  const unsigned n = mc.n;
  const unsigned w = ct_window(ebits);
  const unsigned tsize = 1u << w;
  const unsigned big = (bn > 2 * n ? bn : 2 * n) + 1;
  // Layout: t (2n+2) | rr (n) | x (n) | y (n) | table (tsize*n) | u (big+1) | v (n) | wide (big)
  Scratch s;
  if (!s.alloc((2 * n + 2) + 3 * n + tsize * n + (big + 1) + n + big)) return -1;
  bnword* t = s.get();
  bnword* rr = t + 2 * n + 2;
  bnword* x = rr + n;
  bnword* y = x + n;
  bnword* table = y + n;
  bnword* u = table + tsize * n;
  bnword* v = u + big + 1;
  bnword* wide = v + n;

  std::memset(wide, 0, big * sizeof(bnword));
  wide[2 * n] = 1;
  w_mod(rr, wide, 2 * n + 1, mc.m, n, u, v);  // R^2 mod m
  // table[i] = base^i in Montgomery form; table[0] is R mod m.
  std::memset(y, 0, n * sizeof(bnword));
  y[0] = 1;
  mont_mul(table, y, rr, mc, t);
  std::memset(wide, 0, big * sizeof(bnword));
  std::memcpy(wide, base, bn * sizeof(bnword));
  w_mod(x, wide, bn, mc.m, n, u, v);
  mont_mul(table + n, x, rr, mc, t);
  for (unsigned i = 2; i < tsize; ++i) {
    if (i % 2 == 0)
      mont_mul(table + i * n, table + i / 2 * n, table + i / 2 * n, mc, t);
    else
      mont_mul(table + i * n, table + (i - 1) * n, table + n, mc, t);
  }

  // The top window is whole and read by the select alone; the last one,
  // at the bottom, takes what is left.
  const unsigned windows = (ebits + w - 1) / w;
  std::memcpy(x, table, n * sizeof(bnword));  // 1, for a zero bound
  for (unsigned k = 0, pos = ebits; k < windows; ++k) {
    const unsigned width = pos < w ? pos : w;
    pos -= width;
    if (k == 0) {
      ct_select(x, table, tsize, n, window_at(e, pos, width));
      continue;
    }
    for (unsigned b = 0; b < width; ++b) mont_mul(x, x, x, mc, t);
    ct_select(y, table, tsize, n, window_at(e, pos, width));
    mont_mul(x, x, y, mc, t);
  }
  std::memset(y, 0, n * sizeof(bnword));
  y[0] = 1;
  mont_mul(r, x, y, mc, t);  // out of Montgomery form
  return 0;
}

// r (kw words, the top word masked by top_mask) = base^e mod 2^k; base is
// null for 2^e.  0, or -1 without memory.
int pow2k_power(bnword* r, const bnword* base, unsigned bn, const BigNum* e, unsigned k) {
  const unsigned kw = (k + 63) / 64;
  const bnword top_mask = k % 64 ? (bnword{1} << (k % 64)) - 1 : ~bnword{0};
  std::memset(r, 0, kw * sizeof(bnword));
  const unsigned ebits = bn_bits(e);
  if (base == nullptr) {
    const bnword ev = e->size ? e->ptr[0] : 0;
    if (ebits <= 32 && ev < k) r[ev / 64] = bnword{1} << (ev % 64);
    return 0;
  }
  Scratch s;
  if (!s.alloc(3 * kw)) return -1;
  bnword* b = s.get();
  bnword* t = b + kw;
  bnword* x = t + kw;
  std::memcpy(b, base, (bn < kw ? bn : kw) * sizeof(bnword));
  b[kw - 1] &= top_mask;
  x[0] = 1;
  for (unsigned i = ebits; i-- > 0;) {
    w_mul_lo(t, x, x, kw);
    if (exp_bit(e, i))
      w_mul_lo(x, t, b, kw);
    else
      std::memcpy(x, t, kw * sizeof(bnword));
  }
  x[kw - 1] &= top_mask;
  std::memcpy(r, x, kw * sizeof(bnword));
  return 0;
}

// r (kw words) = base^e mod 2^k for e below 2^ebits, by the same fixed
// windows as mont_power_ct on products truncated to kw words.  0, or -1
// without memory.
int pow2k_power_ct(bnword* r, const bnword* base, unsigned bn, const bnword* e, unsigned ebits,
                   unsigned k) {
  const unsigned kw = (k + 63) / 64;
  const bnword top_mask = k % 64 ? (bnword{1} << (k % 64)) - 1 : ~bnword{0};
  const unsigned w = ct_window(ebits);
  const unsigned tsize = 1u << w;
  // Layout: t (kw) | x (kw) | y (kw) | table (tsize*kw)
  Scratch s;
  if (!s.alloc((3 + tsize) * kw)) return -1;
  bnword* t = s.get();
  bnword* x = t + kw;
  bnword* y = x + kw;
  bnword* table = y + kw;
  table[0] = 1;
  std::memcpy(table + kw, base, (bn < kw ? bn : kw) * sizeof(bnword));
  for (unsigned i = 2; i < tsize; ++i)
    w_mul_lo(table + i * kw, table + (i - 1) * kw, table + kw, kw);

  const unsigned windows = (ebits + w - 1) / w;
  std::memcpy(x, table, kw * sizeof(bnword));
  for (unsigned k = 0, pos = ebits; k < windows; ++k) {
    const unsigned width = pos < w ? pos : w;
    pos -= width;
    if (k == 0) {
      ct_select(x, table, tsize, kw, window_at(e, pos, width));
      continue;
    }
    for (unsigned b = 0; b < width; ++b) {
      w_mul_lo(t, x, x, kw);
      std::memcpy(x, t, kw * sizeof(bnword));
    }
    ct_select(y, table, tsize, kw, window_at(e, pos, width));
    w_mul_lo(t, x, y, kw);
    std::memcpy(x, t, kw * sizeof(bnword));
  }
  x[kw - 1] &= top_mask;
  std::memcpy(r, x, kw * sizeof(bnword));
  return 0;
}

int bn_grow(BigNum* n, unsigned words) {
  if (words <= n->allocated) return 0;
  const unsigned cap = (words + 3) & ~3u;
  bnword* p = new (std::nothrow) bnword[cap]();
  if (p == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (n->ptr != nullptr) {
    std::memcpy(p, n->ptr, n->size * sizeof(bnword));
    secure_wipe(n->ptr, n->allocated * sizeof(bnword));
    delete[] n->ptr;
  }
  n->ptr = p;
  n->allocated = cap;
  return 0;
}

// Records a new length after the words were written in place, restoring the
// zero tail.
void bn_set_size(BigNum* n, unsigned used, unsigned old_size) {
  const unsigned s = w_norm(n->ptr, used);
  if (old_size > used) std::memset(n->ptr + used, 0, (old_size - used) * sizeof(bnword));
  n->size = s;
}

// Sets n to the value of w (len words); w may point into n's own words.
int bn_assign(BigNum* n, const bnword* w, unsigned len) {
  len = w_norm(w, len);
  if (bn_grow(n, len) < 0) return -1;
  const unsigned old = n->size;
  if (len) std::memmove(n->ptr, w, len * sizeof(bnword));
  bn_set_size(n, len, old);
  return 0;
}

// A secret exponent copied into a block of its own: its bound in bits, and
// words enough for that bound plus one zero word for the windows.
struct SecretExp {
  const bnword* words;
  unsigned bits;
};

// The general modular power; base null means 2.  With a secret exponent the
// exponent argument is unused and the constant-time powers run.
int exp_mod(BigNum* dest, const BigNum* base, const BigNum* exp, const BigNum* mod,
            const SecretExp* secret = nullptr) {
  static const bnword kZero = 0, kTwo = 2;
  if (mod->size == 0) {
    errno = EDOM;
    return -1;
  }
  // mod = 2^k * q, q odd.
  unsigned k = 0;
  while (mod->ptr[k / 64] == 0) k += 64;
  k += static_cast<unsigned>(__builtin_ctzll(mod->ptr[k / 64]));
  const unsigned mbits = bn_bits(mod);
  const unsigned qn = (mbits - k + 63) / 64;
  const unsigned kw = (k + 63) / 64;
  const unsigned rn = qn + kw + 1;

  // Layout: q (qn) | r1 (qn) | r2 (kw) | qinv (kw) | t (kw) | t2 (kw) | res (rn)
  Scratch s;
  if (!s.alloc(2 * qn + 4 * kw + rn)) return -1;
  bnword* q = s.get();
  bnword* r1 = q + qn;
  bnword* r2 = r1 + qn;
  bnword* qinv = r2 + kw;
  bnword* t = qinv + kw;
  bnword* t2 = t + kw;
  bnword* res = t2 + kw;

  const unsigned shift_words = k / 64, shift_bits = k % 64;
  for (unsigned i = 0; i < qn; ++i) {
    const unsigned src = i + shift_words;
    bnword lo = src < mod->size ? mod->ptr[src] : 0;
    bnword hi = src + 1 < mod->size ? mod->ptr[src + 1] : 0;
    q[i] = shift_bits ? (lo >> shift_bits | hi << (64 - shift_bits)) : lo;
  }
  const bool q_is_one = qn == 1 && q[0] == 1;
  // A zero base has no words; point at a zero word so that null keeps
  // meaning "base 2" below.
  const bnword* bw = base ? (base->size ? base->ptr : &kZero) : nullptr;
  unsigned bn = base ? base->size : 0;
  // The constant-time power modulo 2^k takes 2 as any other base.
  if (secret != nullptr && bw == nullptr) bw = &kTwo, bn = 1;

  if (!q_is_one) {
    const Mont mc = make_mont(q, qn);
    int rc;
    if (secret == nullptr)
      rc = mont_power(r1, bw, bn, exp, mc);
    else if (bw == &kTwo)
      rc = mont_two_power_ct(r1, secret->words, secret->bits, mc);
    else
      rc = mont_power_ct(r1, bw, bn, secret->words, secret->bits, mc);
    if (rc < 0) return -1;
  }
  if (k == 0) return bn_assign(dest, r1, qn);

  if ((secret ? pow2k_power_ct(r2, bw, bn, secret->words, secret->bits, k)
              : pow2k_power(r2, bw, bn, exp, k)) < 0)
    return -1;
  if (q_is_one) return bn_assign(dest, r2, kw);

  // qinv = q^-1 mod 2^(64 kw) by Newton steps, each doubling the precision.
  std::memset(qinv, 0, kw * sizeof(bnword));
  qinv[0] = word_inverse(q[0]);
  Scratch qs;
  if (!qs.alloc(kw)) return -1;
  bnword* ql = qs.get();
  std::memcpy(ql, q, (qn < kw ? qn : kw) * sizeof(bnword));
  for (unsigned prec = 1; prec < kw; prec *= 2) {
    w_mul_lo(t, ql, qinv, kw);  // q * x
    for (unsigned i = 0; i < kw; ++i) t[i] = ~t[i];
    w_add_word(t, t, kw, 3);  // 2 - q * x = ~(q * x) + 3 (mod 2^(64 kw))
    w_mul_lo(t2, qinv, t, kw);
    std::memcpy(qinv, t2, kw * sizeof(bnword));
  }
  // h = (r2 - r1) * qinv mod 2^k; result = r1 + q * h < q * 2^k.
  std::memset(t, 0, kw * sizeof(bnword));
  std::memcpy(t, r1, (qn < kw ? qn : kw) * sizeof(bnword));
  w_sub(t, r2, t, kw);
  w_mul_lo(t2, t, qinv, kw);
  if (k % 64) t2[kw - 1] &= (bnword{1} << (k % 64)) - 1;
  w_mul(res, q, qn, t2, kw);
  res[rn - 1] = 0;
  const bnword c = w_add(res, res, r1, qn);
  w_add_word(res + qn, res + qn, rn - qn, c);  // the sum < mod: no carry out
  return bn_assign(dest, res, rn);
}

}  // namespace

void bn_begin(BigNum* n) {
  n->ptr = nullptr;
  n->size = 0;
  n->allocated = 0;
}

void bn_end(BigNum* n) {
  if (n->ptr != nullptr) {
    secure_wipe(n->ptr, n->allocated * sizeof(bnword));
    delete[] n->ptr;
  }
  bn_begin(n);
}

int bn_copy(BigNum* dest, const BigNum* src) {
  if (dest == src) return 0;
  return bn_assign(dest, src->ptr, src->size);
}

int bn_insert_big_bytes(BigNum* n, const uint8_t* bytes, unsigned offset, unsigned len) {
  if (len == 0) return 0;
  const unsigned words = static_cast<unsigned>((static_cast<uint64_t>(offset) + len + 7) / 8);
  if (bn_grow(n, words) < 0) return -1;
  for (unsigned i = 0; i < len; ++i) {
    const unsigned pos = offset + len - 1 - i;
    const unsigned sh = 8 * (pos % 8);
    bnword& w = n->ptr[pos / 8];
    w = (w & ~(bnword{0xff} << sh)) | static_cast<bnword>(bytes[i]) << sh;
  }
  const unsigned used = words > n->size ? words : n->size;
  n->size = w_norm(n->ptr, used);
  return 0;
}

void bn_extract_big_bytes(const BigNum* n, uint8_t* bytes, unsigned offset, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    const uint64_t pos = static_cast<uint64_t>(offset) + len - 1 - i;
    bytes[i] = pos / 8 < n->size ? static_cast<uint8_t>(n->ptr[pos / 8] >> (8 * (pos % 8))) : 0;
  }
}

unsigned bn_bits(const BigNum* n) {
  if (n->size == 0) return 0;
  return 64 * n->size - static_cast<unsigned>(__builtin_clzll(n->ptr[n->size - 1]));
}

int bn_add(BigNum* dest, const BigNum* src) {
  const unsigned n = dest->size > src->size ? dest->size : src->size;
  if (bn_grow(dest, n + 1) < 0) return -1;
  // dest may be src: the word of src is read before dest's is written.
  bnword c = w_add(dest->ptr, dest->ptr, src->ptr, src->size);
  c = w_add_word(dest->ptr + src->size, dest->ptr + src->size, n - src->size, c);
  dest->ptr[n] = c;
  dest->size = w_norm(dest->ptr, n + 1);
  return 0;
}

int bn_sub(BigNum* dest, const BigNum* src) {
  const int c = bn_cmp(dest, src);
  if (c >= 0) {
    const bnword b = w_sub(dest->ptr, dest->ptr, src->ptr, src->size);
    w_sub_word(dest->ptr + src->size, dest->ptr + src->size, dest->size - src->size, b);
    dest->size = w_norm(dest->ptr, dest->size);
    return 0;
  }
  if (bn_grow(dest, src->size) < 0) return -1;
  const unsigned dn = dest->size;
  const bnword b = w_sub(dest->ptr, src->ptr, dest->ptr, dn);
  w_sub_word(dest->ptr + dn, src->ptr + dn, src->size - dn, b);
  dest->size = w_norm(dest->ptr, src->size);
  return 1;
}

int bn_add_q(BigNum* n, uint32_t w) {
  if (bn_grow(n, n->size + 1) < 0) return -1;
  n->ptr[n->size] = w_add_word(n->ptr, n->ptr, n->size, w);
  n->size = w_norm(n->ptr, n->size + 1);
  return 0;
}

int bn_sub_q(BigNum* n, uint32_t w) {
  if (bn_cmp_q(n, w) >= 0) {
    if (n->size) w_sub_word(n->ptr, n->ptr, n->size, w);
    n->size = w_norm(n->ptr, n->size);
    return 0;
  }
  // n < w, so n has at most one word.
  const bnword v = n->size ? n->ptr[0] : 0;
  if (bn_grow(n, 1) < 0) return -1;
  n->ptr[0] = w - v;
  n->size = 1;
  return 1;
}

int bn_cmp_q(const BigNum* n, uint32_t w) {
  if (n->size > 1) return 1;
  const bnword v = n->size ? n->ptr[0] : 0;
  return v > w ? 1 : v < w ? -1 : 0;
}

int bn_cmp(const BigNum* a, const BigNum* b) {
  if (a->size != b->size) return a->size > b->size ? 1 : -1;
  return w_cmp(a->ptr, b->ptr, a->size);
}

int bn_mul_q(BigNum* dest, const BigNum* src, uint32_t w) {
  const unsigned n = src->size;
  if (bn_grow(dest, n + 1) < 0) return -1;  // src is unchanged if dest == src
  const unsigned old = dest->size;
  dest->ptr[n] = w_mul_word(dest->ptr, src->ptr, n, w);
  bn_set_size(dest, n + 1, old);
  return 0;
}

int bn_mod(BigNum* dest, const BigNum* src, const BigNum* mod) {
  if (mod->size == 0) {
    errno = EDOM;
    return -1;
  }
  if (bn_cmp(src, mod) < 0) return bn_copy(dest, src);
  const unsigned n = src->size, dn = mod->size;
  Scratch s;
  if (!s.alloc(dn + (n + 1) + dn)) return -1;
  bnword* rem = s.get();
  w_mod(rem, src->ptr, n, mod->ptr, dn, rem + dn, rem + dn + n + 1);
  return bn_assign(dest, rem, dn);
}

namespace {

// Copies exp into a block of (bits + 63) / 64 + 1 words and runs the
// constant-time power.  The words are read up to the number's allocation,
// which is public, rather than its size, which depends on the value.
int exp_mod_secret(BigNum* dest, const BigNum* base, const BigNum* exp, unsigned bits,
                   const BigNum* mod) {
  const unsigned words = (bits + 63) / 64 + 1;
  Scratch s;
  if (!s.alloc(words)) return -1;
  bnword* e = s.get();
  bnword excess = 0;
  for (unsigned i = 0; i < exp->allocated; ++i) {
    const bnword keep = i * 64 + 64 <= bits ? ~bnword{0}
                        : i * 64 < bits     ? (bnword{1} << (bits % 64)) - 1
                                            : 0;
    if (i < words) e[i] = exp->ptr[i] & keep;
    excess |= exp->ptr[i] & ~keep;
  }
  if (excess != 0) {
    errno = EINVAL;
    return -1;
  }
  const SecretExp secret{e, bits};
  return exp_mod(dest, base, nullptr, mod, &secret);
}

}  // namespace

const char* bn_mul_selected_name() {
  return mul_path(BN_MUL_SELECTED) == mont_mul_rows<PlainRow> ? "portable" : "adx";
}

void bn_use_mul_path(BnMulPath path) { g_mul_path.store(path, std::memory_order_relaxed); }

int bn_mont_mul_by(BnMulPath path, BigNum* r, const BigNum* a, const BigNum* b, const BigNum* m) {
  if (m->size == 0 || (m->ptr[0] & 1) == 0 || bn_cmp(a, m) >= 0 || bn_cmp(b, m) >= 0) {
    errno = EDOM;
    return -1;
  }
  const unsigned n = m->size;
  // Layout: a (n) | b (n) | r (n) | t (2n+2)
  Scratch s;
  if (!s.alloc(5 * n + 2)) return -1;
  bnword* wa = s.get();
  bnword* wb = wa + n;
  bnword* wr = wb + n;
  if (a->size) std::memcpy(wa, a->ptr, a->size * sizeof(bnword));
  if (b->size) std::memcpy(wb, b->ptr, b->size * sizeof(bnword));
  Mont mc = make_mont(m->ptr, n);
  mc.mul = mul_path(path);
  // Equal operands take the squaring rows, as in a power.
  mont_mul(wr, wa, bn_cmp(a, b) == 0 ? wa : wb, mc, wr + n);
  return bn_assign(r, wr, n);
}

int bn_two_exp_mod(BigNum* dest, const BigNum* exp, const BigNum* mod) {
  return exp_mod(dest, nullptr, exp, mod);
}

int bn_exp_mod(BigNum* dest, const BigNum* base, const BigNum* exp, const BigNum* mod) {
  if (base->size == 1 && base->ptr[0] == 2) return exp_mod(dest, nullptr, exp, mod);
  return exp_mod(dest, base, exp, mod);
}

int bn_two_exp_mod_ct(BigNum* dest, const BigNum* exp, unsigned exp_bits, const BigNum* mod) {
  return exp_mod_secret(dest, nullptr, exp, exp_bits, mod);
}

int bn_exp_mod_ct(BigNum* dest, const BigNum* base, const BigNum* exp, unsigned exp_bits,
                  const BigNum* mod) {
  return exp_mod_secret(dest, base, exp, exp_bits, mod);
}
