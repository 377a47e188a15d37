// Side-by-side comparisons for the benchmark summary.
//
// A benchmark file registers each comparison once, next to the benchmarks it
// compares.  When the run ends, bench_main prints one line per comparison:
//   ratio <name> <measured> target <op> <value>
// Comparisons whose benchmarks were filtered out of the run are skipped.
#pragma once

#include <cstddef>
#include <string>

namespace qmapi_bench {

enum class RatioKind {
  // reference time / measured time: above 1 means we are faster.
  Speed,
  // measured time / reference time: below 1 means we take less time.
  Time,
};

// Registers a comparison of two benchmarks by their full names (as Google
// Benchmark prints them, e.g. "BM_des_cbc/4096").  Returns a dummy so it can
// initialise a namespace-scope variable.
int RegisterRatio(const std::string& name, const std::string& measured,
                  const std::string& reference, RatioKind kind,
                  const std::string& op, double target);

// Reports a value measured directly (a count, a peak memory figure, a time in
// milliseconds) for the summary, with its target.  op may be "<=", ">=", or
// "info" for a figure that has no target.
void ReportValue(const std::string& name, double value, const std::string& op,
                 double target);

// The divisor of the benchmarks' data sizes, from QMAPI_BENCH_SHRINK (a
// whole number, 1 when unset): under an emulator whose sockets move well
// under a MiB per second the copies then end in bounded time.  A figure that
// stands for a fixed size (the 64 MiB file of the transfer comparisons) is
// extrapolated from the smaller one; the others are per the shrunk size,
// which the summary says, and each ratio compares two figures shrunk alike.
size_t SizeDivisor();
// bytes / SizeDivisor(), but at least `floor`.
size_t Shrunk(size_t bytes, size_t floor = 4096);

}  // namespace qmapi_bench
