// Whole-file copies through the administration object: FPull and FPush of
// 64 MiB beside what the same bytes cost as bare loopback round trips and as
// round trips that also carry the protection's crypto; the resident memory
// of pulling 1 GiB; the read requests of walking a large file backward.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "bench_socket.h"
#include "ratio.h"
#include "security/des.h"
#include "security/hmac.h"
#include "security/md5.h"
#include "security/rc2.h"
#ifdef QMAPI_HAVE_QMSIM
#include "bench_emulator.h"
#endif

namespace {

using qmapi_bench::RecvAll;
using qmapi_bench::SendAll;

constexpr size_t kCopyBytes = 64u << 20;
constexpr size_t kBlock = 4096;
// Where pulled copies go when only the transfer counts.
#ifdef _WIN32
constexpr char kNowhere[] = "NUL";
#else
constexpr char kNowhere[] = "/dev/null";
#endif
// One exchange of a copy in password mode: the checksum header (20 bytes)
// and the code and count fields of the request; the header, retval and
// errval fields of the reply around the data.
constexpr size_t kRequestFields = 20 + 1 + 12;
constexpr size_t kReplyFields = 20 + 24;

// The password-mode crypto of one message: the sender digests and
// encrypts it, the receiver decrypts and digests it again.
struct PasswordCrypto {
  des_key_schedule ks;
  uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PasswordCrypto() {
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    des_set_key(key, &ks);
  }
  void Seal(const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t digest[16];
    md5(in, n, digest);
    des_pcbc_encrypt(in, out, n, &ks, iv, DES_ENCRYPT);
    benchmark::DoNotOptimize(digest);
  }
  void Open(const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t digest[16];
    des_pcbc_encrypt(in, out, n, &ks, iv, DES_DECRYPT);
    md5(out, n, digest);
    benchmark::DoNotOptimize(digest);
  }
};

// The negotiated-mode crypto of one record: the sender encrypts it (DES or
// RC2/40 in CBC) and authenticates it with HMAC-MD5, the receiver checks the
// MAC and decrypts.
struct RecordCrypto {
  bool rc2;
  des_key_schedule ks;
  rc2_key rk;
  uint8_t mac_key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  explicit RecordCrypto(bool use_rc2) : rc2(use_rc2) {
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    des_set_key(key, &ks);
    rc2_set_key(&rk, key, 5, 40);
  }
  void Cipher(const uint8_t* in, uint8_t* out, size_t n, int enc) {
    if (rc2)
      rc2_cbc_encrypt(in, out, n, &rk, iv, enc);
    else
      des_cbc_encrypt(in, out, n, &ks, iv, enc);
  }
  void Seal(const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t mac[16];
    hmac_md5(in, n, mac_key, sizeof mac_key, mac);
    Cipher(in, out, n, 1);
    benchmark::DoNotOptimize(mac);
  }
  void Open(const uint8_t* in, uint8_t* out, size_t n) {
    uint8_t mac[16];
    Cipher(in, out, n, 0);
    hmac_md5(out, n, mac_key, sizeof mac_key, mac);
    benchmark::DoNotOptimize(mac);
  }
};

enum class Mode { Plain, Password, NegotiatedDes, NegotiatedRc2 };

// Seals and opens messages the way the mode does; nothing for Plain.
struct ModeCrypto {
  Mode mode;
  PasswordCrypto password;
  RecordCrypto record;
  explicit ModeCrypto(Mode m) : mode(m), record(m == Mode::NegotiatedRc2) {}
  void Seal(const uint8_t* in, uint8_t* out, size_t n) {
    if (mode == Mode::Password) password.Seal(in, out, n);
    if (mode == Mode::NegotiatedDes || mode == Mode::NegotiatedRc2) record.Seal(in, out, n);
  }
  void Open(const uint8_t* in, uint8_t* out, size_t n) {
    if (mode == Mode::Password) password.Open(in, out, n);
    if (mode == Mode::NegotiatedDes || mode == Mode::NegotiatedRc2) record.Open(in, out, n);
  }
};

// 64 MiB moved as 4096-byte request/reply exchanges over loopback, the data
// in the replies (pull) or in the requests (push); each data message is
// sealed by its sender and opened by its receiver as the mode does.
void RoundTrips(benchmark::State& state, bool pull, Mode mode) {
  unsigned short port = 0;
  int listener = qmapi_bench::ListenLoopback(&port);
  const size_t small = kRequestFields, large = kReplyFields + kBlock;
  const size_t to_server = pull ? small : large, to_client = pull ? large : small;
  std::thread server([=] {
    int fd = qmapi_bench::AcceptConnection(listener);
    ModeCrypto c(mode);
    std::vector<uint8_t> in(to_server), out(to_client, 'r'), plain(large, 'p');
    while (RecvAll(fd, in.data(), in.size())) {
      if (pull)
        c.Seal(plain.data(), out.data(), out.size());
      else
        c.Open(in.data(), plain.data(), in.size());
      if (!SendAll(fd, out.data(), out.size())) break;
    }
    qmapi_bench::CloseSocket(fd);
  });
  int fd = qmapi_bench::ConnectLoopback(port);
  if (fd < 0) state.SkipWithError("connect");
  ModeCrypto c(mode);
  std::vector<uint8_t> out(to_server, 'q'), in(to_client), plain(large, 'p');
  const size_t bytes = qmapi_bench::Shrunk(kCopyBytes);
  for (auto _ : state) {
    for (size_t done = 0; done < bytes; done += kBlock) {
      if (!pull) c.Seal(plain.data(), out.data(), out.size());
      if (!SendAll(fd, out.data(), out.size()) || !RecvAll(fd, in.data(), in.size())) {
        state.SkipWithError("exchange failed");
        break;
      }
      if (pull) c.Open(in.data(), plain.data(), in.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  qmapi_bench::CloseSocket(fd);
  server.join();
  qmapi_bench::CloseSocket(listener);
}

#define COPY_BENCH(name, ...)                                          \
  void name(benchmark::State& s) { __VA_ARGS__; }                      \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

COPY_BENCH(BM_copy_64mib_plain_round_trips_pull, RoundTrips(s, true, Mode::Plain));
COPY_BENCH(BM_copy_64mib_plain_round_trips_push, RoundTrips(s, false, Mode::Plain));
COPY_BENCH(BM_copy_64mib_password_round_trips_pull, RoundTrips(s, true, Mode::Password));
COPY_BENCH(BM_copy_64mib_password_round_trips_push, RoundTrips(s, false, Mode::Password));
COPY_BENCH(BM_copy_64mib_des_round_trips_pull, RoundTrips(s, true, Mode::NegotiatedDes));
COPY_BENCH(BM_copy_64mib_des_round_trips_push, RoundTrips(s, false, Mode::NegotiatedDes));
COPY_BENCH(BM_copy_64mib_rc2_round_trips_pull, RoundTrips(s, true, Mode::NegotiatedRc2));
COPY_BENCH(BM_copy_64mib_rc2_round_trips_push, RoundTrips(s, false, Mode::NegotiatedRc2));

#ifdef QMAPI_HAVE_QMSIM

std::string FreshFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (size_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  return path;
}

void Copy(benchmark::State& state, bool pull, char negotiate) {
  qmapi_bench::BenchEmulator emulator(state, negotiate);
  if (!emulator.ok()) return;
  qmsim::Server& server = emulator.server();
  const std::string remote = server.layout().state + "/data.bin";
  const std::string local = server.layout().root + "/local.bin";
  const size_t bytes = qmapi_bench::Shrunk(kCopyBytes);
  FreshFile(pull ? remote : local, bytes);
  FirewallAdmin admin;
  if (!admin.Connect("127.0.0.1", emulator.password(), server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    bool ok = pull ? admin.FPull(remote, kNowhere, false) : admin.FPush(local, remote, false);
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

COPY_BENCH(BM_fpull_64mib_password, Copy(s, true, 0));
COPY_BENCH(BM_fpush_64mib_password, Copy(s, false, 0));
COPY_BENCH(BM_fpull_64mib_des, Copy(s, true, 'D'));
COPY_BENCH(BM_fpush_64mib_des, Copy(s, false, 'D'));
COPY_BENCH(BM_fpull_64mib_rc2, Copy(s, true, 'R'));
COPY_BENCH(BM_fpush_64mib_rc2, Copy(s, false, 'R'));

// Peak resident memory while pulling 1 GiB, measured in this process: the
// high-water mark is reset before the copy and read after it.  (Through
// /proc, which only Linux has: not in the Windows build.)
#ifndef _WIN32
long StatusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

void BM_fpull_1gib_peak_memory(benchmark::State& state) {
  qmapi_bench::BenchEmulator emulator(state);
  if (!emulator.ok()) return;
  qmsim::Server& server = emulator.server();
  const std::string remote = server.layout().state + "/huge.bin";
  const size_t bytes = qmapi_bench::Shrunk(size_t{1} << 30);
  {
    // Sparse: the firewall reads zeros without the disk holding them.
    int fd = ::open(remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) state.SkipWithError("cannot make the file");
    if (fd >= 0) ::close(fd);
  }
  FirewallAdmin admin;
  if (!admin.Connect("127.0.0.1", emulator.password(), server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = StatusKib("VmRSS:");
    bool ok = admin.FPull(remote, kNowhere, false);
    long peak = StatusKib("VmHWM:");
    if (!ok || before < 0 || peak < 0) {
      state.SkipWithError("pull or measurement failed");
      break;
    }
    // The whole process (the emulator serving the file included) stays
    // under the bound; the growth shows that the copy adds nothing per byte.
    qmapi_bench::ReportValue("fpull_1gib_peak_rss_mib", peak / 1024.0, "<=", 32);
    qmapi_bench::ReportValue("fpull_1gib_peak_rss_growth_mib", (peak - before) / 1024.0, "info", 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_fpull_1gib_peak_memory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#endif

// FBacks from the end of an 8 MiB file of short lines to its start.
void BM_fbacks_8mib(benchmark::State& state) {
  qmapi_bench::BenchEmulator emulator(state);
  if (!emulator.ok()) return;
  qmsim::Server& server = emulator.server();
  const std::string remote = server.layout().state + "/lines.txt";
  size_t size = 0;
  {
    std::ofstream out(remote, std::ios::binary);
    const size_t target = qmapi_bench::Shrunk(8u << 20);
    for (int i = 0; size < target; ++i) {
      std::string line = "record " + std::to_string(i) + " of a log that is walked backward\n";
      out << line;
      size += line.size();
    }
  }
  FirewallAdmin admin;
  if (!admin.Connect("127.0.0.1", emulator.password(), server.port())) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    FirewallFile file(admin);
    if (!file.FOpen(remote, "rb") || file.FSeek(0, 2) != static_cast<long>(size)) {
      state.SkipWithError("open failed");
      break;
    }
    uint64_t before = server.RequestCount('E');
    std::string line;
    size_t bytes = 0;
    int n;
    while ((n = file.FBacks(line)) > 0) bytes += static_cast<size_t>(n);
    uint64_t reads = server.RequestCount('E') - before;
    if (bytes != size) state.SkipWithError("not every line was read");
    qmapi_bench::ReportValue("fbacks_read_requests_per_4096_bytes",
                             static_cast<double>(reads) / (static_cast<double>(size) / kBlock), "<=", 1.01);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_fbacks_8mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

using qmapi_bench::RatioKind;
using qmapi_bench::RegisterRatio;
// How close each copy comes to the bare round trips plus the crypto of the
// same bytes (the goal is within 10 %), and to the bare round trips alone.
int Compare(const std::string& copy, const std::string& mode) {
  auto name = [](const std::string& b) { return b + "/iterations:3/real_time"; };
  const std::string measured = name("BM_" + copy + "_64mib_" + mode);
  RegisterRatio(copy + "_64mib_" + mode + "_vs_round_trips_plus_crypto", measured,
                name("BM_copy_64mib_" + mode + "_round_trips_" + copy.substr(1)), RatioKind::Time, "<=",
                1.10);
  return RegisterRatio(copy + "_64mib_" + mode + "_vs_plain_round_trips", measured,
                       name("BM_copy_64mib_plain_round_trips_" + copy.substr(1)), RatioKind::Time,
                       "info", 0);
}
int ratios[] = {
    Compare("fpull", "password"), Compare("fpush", "password"), Compare("fpull", "des"),
    Compare("fpush", "des"),      Compare("fpull", "rc2"),      Compare("fpush", "rc2"),
};

#endif

}  // namespace
