// The cost of opening a management connection in each protection mode:
// the password challenge against the full key negotiation (two modular
// powers on each side).  The random generator is seeded before timing, so
// the figure is the per-connection cost.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_emulator.h"
#include "qmapi/qmadmin.h"
#include "protocol/remote.h"
#include "ratio.h"
#include "security/crypt_random.h"

namespace {

#ifdef QMAPI_HAVE_QMSIM
// mode 0: password mode; otherwise negotiated mode with that selector.
void Connect(benchmark::State& state, char mode) {
  qmapi_bench::BenchEmulator emulator(state, mode);
  if (!emulator.ok()) return;
  random_word(1023, 2);
  for (auto _ : state) {
    int fd = rem_connect("127.0.0.1", emulator.server().port(), emulator.password().c_str());
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    rem_disc(fd);
  }
}

void BM_connect_password(benchmark::State& state) { Connect(state, 0); }
void BM_connect_negotiated(benchmark::State& state) { Connect(state, 'D'); }
BENCHMARK(BM_connect_password)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_connect_negotiated)->Unit(benchmark::kMicrosecond);

int ratio_connect =
    qmapi_bench::RegisterRatio("connect_negotiated_vs_password", "BM_connect_negotiated",
                               "BM_connect_password", qmapi_bench::RatioKind::Time, "<=", 20.0);

// A FirewallAdmin's Connect to a distant firewall: the TCP connect, the
// challenge and the reading of the description, in round trips of the
// emulated link (the time over the link's round trip) and in requests.
void BM_connect_admin_far(benchmark::State& state) {
  const int latency_ms = static_cast<int>(state.range(0));
  qmsim::LinkOptions link;
  link.latency_ms = latency_ms;
  qmapi_bench::BenchEmulator emulator(state, 0, link);
  if (!emulator.ok()) return;
  random_word(1023, 2);
  auto requests = [&] {
    uint64_t n = 0;
    // The goodbye of the connection before may arrive late: not counted.
    for (int code = 0; code < 256; ++code)
      if (code != 'B') n += emulator.server().RequestCount(static_cast<char>(code));
    return n;
  };
  double seconds = 0;
  uint64_t asked = 0;
  int64_t connects = 0;
  for (auto _ : state) {
    FirewallAdmin admin;
    uint64_t before = requests();
    auto start = std::chrono::steady_clock::now();
    bool ok = admin.Connect("127.0.0.1", emulator.password(), emulator.server().port());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    asked += requests() - before;
    if (!ok) {
      state.SkipWithError("connect failed");
      break;
    }
    state.SetIterationTime(took.count());
    seconds += took.count();
    ++connects;
    admin.Disconnect();
  }
  if (connects > 0) {
    const std::string suffix = "_" + std::to_string(latency_ms) + "ms";
    qmapi_bench::ReportValue("connect_admin_round_trips" + suffix,
                             seconds / connects / (latency_ms / 1000.0), "info", 0);
    // Unix: the description, the control socket's status, the version
    // command, open, status, read and close of its output, host name and
    // address.
    qmapi_bench::ReportValue("connect_admin_requests", static_cast<double>(asked) / connects,
                             "<=", 9);
  }
}
BENCHMARK(BM_connect_admin_far)->Arg(25)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
