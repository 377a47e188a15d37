// The primitives beside OpenSSL's libcrypto on the same data in the same run,
// and the cost of seeding the random generator.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratio.h"
#include "security/bignum.h"
#include "security/crypt_random.h"
#include "security/crypt_random_internal.h"
#include "security/des.h"
#include "security/hmac.h"
#include "security/md5.h"
#include "security/rc2.h"

namespace {

using qmapi_bench::RatioKind;
using qmapi_bench::RegisterRatio;

// The buffer size for the cipher and digest benchmarks. The Arg(kBuf) registrations do not feed
// the bodies; they only add the "/4096" suffix that kRatios relies on.
constexpr size_t kBuf = 4096;

// Deterministic bytes from a seed, so that our routines and OpenSSL's get identical keys, IVs and
// input when they use the same seed.
std::vector<uint8_t> Data(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Each provider is loaded once per process. Once the legacy provider (needed for DES and RC2) is
// loaded explicitly, OpenSSL no longer loads the default provider on its own, so it is loaded here
// as well.
void LoadProviders() {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* dflt = OSSL_PROVIDER_load(nullptr, "default");
  if (legacy == nullptr || dflt == nullptr) throw std::runtime_error("OpenSSL providers missing");
}

// OpenSSL's EVP cipher in CBC mode without padding, context set up once.
void OpenSslCbc(benchmark::State& state, const char* name, size_t key_len, int rc2_bits) {
  LoadProviders();
  const auto key = Data(key_len, 1), iv = Data(8, 2), in = Data(kBuf, 3);
  std::vector<uint8_t> out(kBuf + 16);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key_len));
  if (rc2_bits) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(kBuf));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_des_cbc(benchmark::State& state) {
  const auto key = Data(8, 1), in = Data(kBuf, 3);
  auto iv = Data(8, 2);
  std::vector<uint8_t> out(kBuf);
  des_key_schedule ks;
  des_set_key(key.data(), &ks);
  for (auto _ : state) {
    des_cbc_encrypt(in.data(), out.data(), kBuf, &ks, iv.data(), DES_ENCRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_des_cbc)->Arg(kBuf);

// kRatios measures this against OpenSSL's DES-CBC, because the reference benchmarks include no
// PCBC.
void BM_des_pcbc(benchmark::State& state) {
  const auto key = Data(8, 1), iv = Data(8, 2), in = Data(kBuf, 3);
  std::vector<uint8_t> out(kBuf);
  des_key_schedule ks;
  des_set_key(key.data(), &ks);
  for (auto _ : state) {
    des_pcbc_encrypt(in.data(), out.data(), kBuf, &ks, iv.data(), DES_ENCRYPT);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_des_pcbc)->Arg(kBuf);

void BM_openssl_des_cbc(benchmark::State& state) { OpenSslCbc(state, "DES-CBC", 8, 0); }
BENCHMARK(BM_openssl_des_cbc)->Arg(kBuf);

void BM_rc2_cbc40(benchmark::State& state) {
  const auto key = Data(5, 1), in = Data(kBuf, 3);
  auto iv = Data(8, 2);
  std::vector<uint8_t> out(kBuf);
  rc2_key k;
  rc2_set_key(&k, key.data(), key.size(), 40);
  for (auto _ : state) {
    rc2_cbc_encrypt(in.data(), out.data(), kBuf, &k, iv.data(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_rc2_cbc40)->Arg(kBuf);

void BM_openssl_rc2_cbc40(benchmark::State& state) { OpenSslCbc(state, "RC2-CBC", 5, 40); }
BENCHMARK(BM_openssl_rc2_cbc40)->Arg(kBuf);

void BM_md5(benchmark::State& state) {
  const auto in = Data(kBuf, 4);
  uint8_t d[16];
  for (auto _ : state) {
    md5(in.data(), in.size(), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_md5)->Arg(kBuf);

// Init, update and final run in every iteration so the per-message work matches our one-shot md5.
// Only the fetch of the digest is outside the loop.
void BM_openssl_md5(benchmark::State& state) {
  LoadProviders();
  const auto in = Data(kBuf, 4);
  uint8_t d[16];
  unsigned n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, d, &n);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuf));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
BENCHMARK(BM_openssl_md5)->Arg(kBuf);

// Uses a 64-byte message, so the per-message key set-up is a large part of the cost. No byte count
// is set; the ratio uses time per iteration either way.
void BM_hmac_md5(benchmark::State& state) {
  const auto key = Data(16, 5), in = Data(64, 6);
  uint8_t mac[16];
  for (auto _ : state) {
    hmac_md5(in.data(), in.size(), key.data(), key.size(), mac);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_hmac_md5)->Arg(64);

// The same work per message as ours: key set-up, data, result.  The MAC
// object and its digest are fetched once, outside the loop.
void BM_openssl_hmac_md5(benchmark::State& state) {
  LoadProviders();
  const auto key = Data(16, 5), in = Data(64, 6);
  uint8_t mac[16];
  size_t n = 0;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  char digest[] = "MD5";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // The digest is set once through params. Each EVP_MAC_init with a key then repeats only the key
  // set-up. The name sits in a char array because the param constructor takes a non-const pointer.
  EVP_MAC_CTX_set_params(ctx, params);
  for (auto _ : state) {
    EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
    EVP_MAC_update(ctx, in.data(), in.size());
    EVP_MAC_final(ctx, mac, &n, sizeof(mac));
    benchmark::DoNotOptimize(mac);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(hmac);
}
BENCHMARK(BM_openssl_hmac_md5)->Arg(64);

// ---------------------------------------------------------------------------
// Modular powers for the negotiation constant (even, as used) and its odd
// half, with 193-bit exponents as the negotiation uses them.  The
// constant-time powers are held to the reference's plain Montgomery power.

const char kModulusHex[] =
    "D141DC623B70BFFB82A78CA92710945E442D445E229A3A8D96A87D5F6F6C2FE1"
    "A4E809E757B4D01F641E2CFE689DF01A17E609BB8A966236D12B844DCD98438D"
    "E38CBE4FA6A7016247780A4F51D53E24C797D23630B086676DBD326BE3055CCE"
    "C77B291C9182C8565F21F71B374D2D0BDF221A854465CEFDC68DD468A70D11D6";

// The modulus has 256 hex digits, which is 128 bytes or 1024 bits. The base has 127 bytes, so it
// is shorter than the modulus. The exponent has 25 bytes, or 200 bits, and setting its leading
// byte to 1 leaves bit 192 as its highest set bit, which makes 193 bits.
struct PowerInputs {
  std::vector<uint8_t> modulus, base, exponent;
  PowerInputs() {
    // sizeof counts the terminating NUL (257 in all), so i + 1 < sizeof stops after 128 digit
    // pairs without reading the NUL.
    for (size_t i = 0; i + 1 < sizeof(kModulusHex); i += 2)
      modulus.push_back(static_cast<uint8_t>(std::stoi(std::string(kModulusHex + i, 2), nullptr, 16)));
    base = Data(127, 7);
    exponent = Data(25, 8);
    exponent[0] = 1;  // 193 bits
  }
};

// Parsed once and shared, so every power benchmark, ours and OpenSSL's alike, works on the same
// numbers.
const PowerInputs& Inputs() {
  static const PowerInputs p;
  return p;
}

// Pairs bn_begin with bn_end, so each benchmark frees its operands on every return path.
struct OurNum {
  BigNum n;
  explicit OurNum(const std::vector<uint8_t>& b) {
    bn_begin(&n);
    bn_insert_big_bytes(&n, b.data(), 0, static_cast<unsigned>(b.size()));
  }
  ~OurNum() { bn_end(&n); }
};

void BM_bn_two_exp_mod(benchmark::State& state) {
  OurNum p(Inputs().modulus), e(Inputs().exponent);
  BigNum r;
  bn_begin(&r);
  for (auto _ : state) benchmark::DoNotOptimize(bn_two_exp_mod(&r, &e.n, &p.n));
  bn_end(&r);
}
BENCHMARK(BM_bn_two_exp_mod)->Unit(benchmark::kMicrosecond);

void BM_bn_exp_mod(benchmark::State& state) {
  OurNum p(Inputs().modulus), a(Inputs().base), e(Inputs().exponent);
  BigNum r;
  bn_begin(&r);
  for (auto _ : state) benchmark::DoNotOptimize(bn_exp_mod(&r, &a.n, &e.n, &p.n));
  bn_end(&r);
}
BENCHMARK(BM_bn_exp_mod)->Unit(benchmark::kMicrosecond);

// The constant-time powers the negotiation runs on its secret exponents,
// with the 193-bit bound of the doubled secret.
constexpr unsigned kSecretBound = 193;

// The bound of 193 equals the exponent's length in bits set up in PowerInputs, so the
// constant-time power does no steps beyond the bits in use.
void BM_bn_two_exp_mod_ct(benchmark::State& state) {
  OurNum p(Inputs().modulus), e(Inputs().exponent);
  BigNum r;
  bn_begin(&r);
  for (auto _ : state) benchmark::DoNotOptimize(bn_two_exp_mod_ct(&r, &e.n, kSecretBound, &p.n));
  bn_end(&r);
}
BENCHMARK(BM_bn_two_exp_mod_ct)->Unit(benchmark::kMicrosecond);

void BM_bn_exp_mod_ct(benchmark::State& state) {
  OurNum p(Inputs().modulus), a(Inputs().base), e(Inputs().exponent);
  BigNum r;
  bn_begin(&r);
  for (auto _ : state) benchmark::DoNotOptimize(bn_exp_mod_ct(&r, &a.n, &e.n, kSecretBound, &p.n));
  bn_end(&r);
}
BENCHMARK(BM_bn_exp_mod_ct)->Unit(benchmark::kMicrosecond);

// mode 0: BN_mod_exp on the constant; 1: BN_mod_exp_mont on its odd half.
void OpenSslPower(benchmark::State& state, bool two, int mode) {
  // When two is set the base is replaced by 2, to mirror bn_two_exp_mod. In mode 1 the modulus is
  // shifted right once to give its odd half, because BN_mod_exp_mont needs an odd modulus.
  const PowerInputs& in = Inputs();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_bin2bn(in.modulus.data(), static_cast<int>(in.modulus.size()), nullptr);
  if (mode == 1) BN_rshift1(p, p);
  BIGNUM* a = BN_bin2bn(in.base.data(), static_cast<int>(in.base.size()), nullptr);
  if (two) BN_set_word(a, 2);
  BIGNUM* e = BN_bin2bn(in.exponent.data(), static_cast<int>(in.exponent.size()), nullptr);
  BIGNUM* r = BN_new();
  for (auto _ : state) {
    if (mode == 0)
      benchmark::DoNotOptimize(BN_mod_exp(r, a, e, p, ctx));
    else
      benchmark::DoNotOptimize(BN_mod_exp_mont(r, a, e, p, ctx, nullptr));
  }
  BN_free(r);
  BN_free(e);
  BN_free(a);
  BN_free(p);
  BN_CTX_free(ctx);
}

void BM_openssl_two_exp_mod(benchmark::State& s) { OpenSslPower(s, true, 0); }
void BM_openssl_exp_mod(benchmark::State& s) { OpenSslPower(s, false, 0); }
void BM_openssl_two_exp_mont_odd(benchmark::State& s) { OpenSslPower(s, true, 1); }
void BM_openssl_exp_mont_odd(benchmark::State& s) { OpenSslPower(s, false, 1); }
BENCHMARK(BM_openssl_two_exp_mod)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_exp_mod)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_two_exp_mont_odd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_exp_mont_odd)->Unit(benchmark::kMicrosecond);

// The first word of a process seeds the generator.  Measured in a forked
// child, which is made to seed again even if this process already has.
void BM_random_first_word(benchmark::State& state) {
  // Each iteration forks. The child clears the generator's seed, times the first random_word and
  // sends the milliseconds as one double through the pipe, then leaves with _exit so it does not
  // run the parent's exit handlers. If the fork fails or the read comes up short, ms stays at -1
  // and the benchmark is skipped. The parent reaps the child in every case where it exists.
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      crypt_random_unseed();
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(random_word(1023, 2));
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ssize_t w = write(fds[1], &ms, sizeof(ms));
      _exit(w == sizeof(ms) ? 0 : 1);
    }
    close(fds[1]);
    double ms = -1;
    if (child < 0 || read(fds[0], &ms, sizeof(ms)) != sizeof(ms)) ms = -1;
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    if (ms < 0) {
      state.SkipWithError("child failed");
      return;
    }
    qmapi_bench::ReportValue("random_first_word_ms", ms, "<=", 1500);
  }
}
BENCHMARK(BM_random_first_word)->Iterations(1)->Unit(benchmark::kMillisecond);

// The "/4096" and "/64" names match the suffixes added by Arg. With Speed and ">= 1.0", ours must
// be at least as fast. With Time and "<= 0.5", ours must take at most half the time: 2 µs against
// 5 µs gives 0.4, which passes. The array exists only to run these registrations.
const int kRatios[] = {
    RegisterRatio("des_cbc_4k", "BM_des_cbc/4096", "BM_openssl_des_cbc/4096", RatioKind::Speed,
                  ">=", 1.0),
    RegisterRatio("des_pcbc_4k", "BM_des_pcbc/4096", "BM_openssl_des_cbc/4096", RatioKind::Speed,
                  ">=", 1.0),
    RegisterRatio("md5_4k", "BM_md5/4096", "BM_openssl_md5/4096", RatioKind::Speed, ">=", 0.9),
    RegisterRatio("hmac_md5_64", "BM_hmac_md5/64", "BM_openssl_hmac_md5/64", RatioKind::Speed,
                  ">=", 0.9),
    RegisterRatio("rc2_cbc40_4k", "BM_rc2_cbc40/4096", "BM_openssl_rc2_cbc40/4096",
                  RatioKind::Speed, ">=", 1.0),
    RegisterRatio("two_exp_mod_vs_bn_mod_exp", "BM_bn_two_exp_mod", "BM_openssl_two_exp_mod",
                  RatioKind::Time, "<=", 0.5),
    RegisterRatio("exp_mod_vs_bn_mod_exp", "BM_bn_exp_mod", "BM_openssl_exp_mod", RatioKind::Time,
                  "<=", 0.5),
    RegisterRatio("two_exp_mod_vs_mont_odd_half", "BM_bn_two_exp_mod",
                  "BM_openssl_two_exp_mont_odd", RatioKind::Time, "<=", 1.2),
    RegisterRatio("exp_mod_vs_mont_odd_half", "BM_bn_exp_mod", "BM_openssl_exp_mont_odd",
                  RatioKind::Time, "<=", 1.2),
    RegisterRatio("two_exp_mod_ct_vs_mont_odd_half", "BM_bn_two_exp_mod_ct",
                  "BM_openssl_two_exp_mont_odd", RatioKind::Time, "<=", 1.3),
    RegisterRatio("exp_mod_ct_vs_mont_odd_half", "BM_bn_exp_mod_ct", "BM_openssl_exp_mont_odd",
                  RatioKind::Time, "<=", 1.3),
};

}  // namespace
