// The cost of opening a management connection in each protection mode:
// the password challenge against the full key negotiation (two modular
// powers on each side).  The random generator is seeded before timing, so
// the figure is the per-connection cost.
#include <benchmark/benchmark.h>

#include "bench_emulator.h"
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
#endif

}  // namespace
