// Segmented transfers (FirewallTransfer) beside the whole-file copies
// (FPull, FPush: one 4096-byte request per round trip) over an emulated
// link of 100 Mbit/s with 25 and 100 ms of round trip, and on plain
// loopback.
//
// Every figure stands for a 64 MiB file.  The whole-file copy over the
// link moves 4096 bytes per round trip (64 MiB would take 7 minutes at
// 25 ms and 27 at 100 ms), so it is timed on two small files and its time
// for 64 MiB extrapolated from the fixed cost and the cost per byte.  The
// segmented transfer is timed on 64 MiB at 25 ms and on 16 MiB at 100 ms,
// scaled by 4 (which counts its connection set-up four times: the estimate
// errs on the slow side).  The link's capacity is the time 64 MiB needs at
// 100 Mbit/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "qmapi/qmadmin.h"
#include "qmapi/qmtransfer.h"
#include "ratio.h"
#ifdef QMAPI_HAVE_QMSIM
#include "bench_emulator.h"
#endif

namespace {

#ifdef QMAPI_HAVE_QMSIM

constexpr size_t kFileBytes = 64u << 20;
constexpr double kLinkBytesPerSecond = 100e6 / 8;
constexpr double kLinkMbit = 100;

void FreshFile(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (size_t done = 0; done < size; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An emulator behind a link of `latency_ms` (0: plain loopback) and an
// admin connected to it; files of the firewall's state directory.
class Far {
 public:
  Far(benchmark::State& state, int latency_ms) : emulator_(state, 0, Link(latency_ms)) {
    if (!emulator_.ok()) return;
    if (!admin_.Connect("127.0.0.1", emulator_.password(), emulator_.server().port())) {
      state.SkipWithError("connect failed");
      return;
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  FirewallAdmin& admin() { return admin_; }
  std::string Remote(const std::string& name) {
    return emulator_.server().layout().state + "/" + name;
  }
  std::string Local(const std::string& name) {
    return emulator_.server().layout().root + "/" + name;
  }

 private:
  static qmsim::LinkOptions Link(int latency_ms) {
    qmsim::LinkOptions link;
    link.latency_ms = latency_ms;
    if (latency_ms > 0) link.bandwidth_mbit = kLinkMbit;
    return link;
  }
  qmapi_bench::BenchEmulator emulator_;
  FirewallAdmin admin_;
  bool ok_ = false;
};

// Seconds of one whole-file copy of `size` bytes; -1 when it failed.
double WholeFile(Far& far, bool pull, size_t size) {
  const std::string remote = far.Remote("whole.bin"), local = far.Local("whole.bin");
  FreshFile(pull ? remote : local, size);
  auto start = std::chrono::steady_clock::now();
  bool ok =
      pull ? far.admin().FPull(remote, local, false) : far.admin().FPush(local, remote, false);
  return ok ? Seconds(start) : -1;
}

// Seconds of one segmented transfer of `size` bytes; -1 when it failed.
double Segmented(Far& far, bool pull, size_t size, int segments) {
  const std::string remote = far.Remote("seg.bin"), local = far.Local("seg.bin");
  FreshFile(pull ? remote : local, size);
  FirewallTransfer transfer(far.admin());
  QMAPI::TransferOptions options;
  options.segments = segments;
  auto start = std::chrono::steady_clock::now();
  bool ok = pull ? transfer.Pull(remote, local, options) : transfer.Push(local, remote, options);
  return ok ? Seconds(start) : -1;
}

// args: round trip in ms, 1 pull / 0 push.
void BM_whole_file_far(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  const bool pull = state.range(1) != 0;
  Far far(state, latency);
  if (!far.ok()) return;
  const size_t small = latency <= 25 ? 128 * 1024 : 64 * 1024, large = 3 * small;
  for (auto _ : state) {
    double t1 = WholeFile(far, pull, small), t2 = WholeFile(far, pull, large);
    if (t1 < 0 || t2 < 0) {
      state.SkipWithError("copy failed");
      break;
    }
    double per_byte = (t2 - t1) / static_cast<double>(large - small);
    double fixed = t1 - per_byte * static_cast<double>(small);
    state.SetIterationTime(fixed + per_byte * static_cast<double>(kFileBytes));
  }
}

// args: round trip in ms, 1 pull / 0 push; 16 segments.
void BM_segmented_far(benchmark::State& state) {
  const int latency = static_cast<int>(state.range(0));
  const bool pull = state.range(1) != 0;
  Far far(state, latency);
  if (!far.ok()) return;
  const size_t size = qmapi_bench::Shrunk(latency <= 25 ? kFileBytes : kFileBytes / 4);
  for (auto _ : state) {
    double t = Segmented(far, pull, size, QMAPI::TRANSFER_MAX_SEGMENTS);
    if (t < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(t * static_cast<double>(kFileBytes) / static_cast<double>(size));
  }
}

// What 64 MiB take at the link's full rate.
void BM_link_capacity(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(static_cast<double>(kFileBytes) / kLinkBytesPerSecond);
}

// Plain loopback, 64 MiB, the default options (4 segments); arg: 1 pull.
void BM_segmented_loopback(benchmark::State& state) {
  const bool pull = state.range(0) != 0;
  Far far(state, 0);
  if (!far.ok()) return;
  const size_t size = qmapi_bench::Shrunk(kFileBytes);
  for (auto _ : state) {
    double t = Segmented(far, pull, size, QMAPI::TRANSFER_DEFAULT_SEGMENTS);
    if (t < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(t * static_cast<double>(kFileBytes) / static_cast<double>(size));
  }
}

// The whole-file copy on plain loopback, timed the same way.
void BM_whole_file_loopback(benchmark::State& state) {
  const bool pull = state.range(0) != 0;
  Far far(state, 0);
  if (!far.ok()) return;
  const size_t size = qmapi_bench::Shrunk(kFileBytes);
  for (auto _ : state) {
    double t = WholeFile(far, pull, size);
    if (t < 0) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(t * static_cast<double>(kFileBytes) / static_cast<double>(size));
  }
}

BENCHMARK(BM_link_capacity)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Round trips of 25 and 100 ms, each for a pull (1) and a push (0).
void FarCases(benchmark::internal::Benchmark* b) {
  for (int ms : {25, 100})
    for (int pull : {1, 0}) b->Args({ms, pull});
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_whole_file_far)->Apply(FarCases);
BENCHMARK(BM_segmented_far)->Apply(FarCases);
BENCHMARK(BM_whole_file_loopback)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_segmented_loopback)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

using qmapi_bench::RatioKind;
using qmapi_bench::RegisterRatio;

std::string Name(const std::string& bench, const std::string& args, int iterations) {
  return bench + "/" + args + "/iterations:" + std::to_string(iterations) + "/manual_time";
}

int FarRatios(const std::string& way, int latency, double versus_whole) {
  const std::string args = std::to_string(latency) + "/" + (way == "pull" ? "1" : "0");
  const std::string measured = Name("BM_segmented_far", args, 1);
  const std::string tag = "segmented_" + way + "_" + std::to_string(latency) + "ms";
  if (latency == 25)
    RegisterRatio(tag + "_of_link_capacity", measured, "BM_link_capacity/iterations:1/manual_time",
                  RatioKind::Speed, ">=", 0.6);
  return RegisterRatio(tag + "_vs_whole_file", measured, Name("BM_whole_file_far", args, 1),
                       RatioKind::Speed, ">=", versus_whole);
}

int Loopback(const std::string& way) {
  const std::string arg = way == "pull" ? "1" : "0";
  return RegisterRatio("segmented_" + way + "_loopback_vs_whole_file",
                       Name("BM_segmented_loopback", arg, 2),
                       Name("BM_whole_file_loopback", arg, 2), RatioKind::Speed, ">=", 1.3);
}

int ratios[] = {FarRatios("pull", 25, 20),  FarRatios("push", 25, 20), FarRatios("pull", 100, 40),
                FarRatios("push", 100, 40), Loopback("pull"),          Loopback("push")};

#endif

}  // namespace
