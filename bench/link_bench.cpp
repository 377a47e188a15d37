// The emulated link itself: 16 connections that each keep one read of the
// largest size outstanding, over a 25 ms round trip capped at 100 Mbit/s,
// pull one file together; the figure is the share of the cap they reach.
// The link must let a transfer that keeps it busy come near the cap, or
// the transfer benchmarks would measure the emulator instead of the client.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/remote.h"
#include "ratio.h"
#ifdef QMAPI_HAVE_QMSIM
#include "bench_emulator.h"
#endif

namespace {

#ifdef QMAPI_HAVE_QMSIM
constexpr int kConnections = 16;
constexpr int kSlice = 1 << 20;  // each connection reads its own MiB
constexpr int kRead = 16340;     // the largest read a request may ask for
constexpr double kMbit = 100;

void BM_link_share_16_connections(benchmark::State& state) {
  qmsim::LinkOptions link;
  link.latency_ms = 25;
  link.bandwidth_mbit = kMbit;
  qmapi_bench::BenchEmulator emulator(state, 0, link);
  if (!emulator.ok()) return;
  const std::string path = emulator.server().layout().state + "/bulk";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(kSlice, 'q');
    for (int i = 0; i < kConnections; ++i) out << block;
  }
  const uint16_t port = emulator.server().port();
  const std::string password = emulator.password();
  double fraction = 0;
  for (auto _ : state) {
    std::vector<int> fds(kConnections, -1);
    for (int& fd : fds) {
      fd = rem_connect("127.0.0.1", port, password.c_str());
      if (fd < 0 || rem_open(fd, path.c_str(), REM_O_RDONLY | REM_O_BINARY, 0) != 0) {
        state.SkipWithError("connect or open failed");
        return;
      }
    }
    std::vector<long> got(kConnections, 0);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pullers;
    for (int i = 0; i < kConnections; ++i)
      pullers.emplace_back([&, i] {
        std::vector<char> area(kRead);
        if (rem_lseek(fds[i], static_cast<long>(i) * kSlice, SEEK_SET) < 0) return;
        while (got[i] < kSlice) {
          int n = rem_read(fds[i], area.data(), std::min<long>(kRead, kSlice - got[i]));
          if (n <= 0) return;
          got[i] += n;
        }
      });
    for (auto& t : pullers) t.join();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    long total = 0;
    for (long n : got) total += n;
    if (total != static_cast<long>(kConnections) * kSlice) {
      state.SkipWithError("short read");
      return;
    }
    state.SetIterationTime(took.count());
    fraction = total * 8.0 / took.count() / (kMbit * 1e6);
    for (int fd : fds) {
      rem_close(fd);
      rem_disc(fd);
    }
  }
  qmapi_bench::ReportValue("link_25ms_100mbit_share_of_cap", fraction, ">=", 0.6);
}
BENCHMARK(BM_link_share_16_connections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
