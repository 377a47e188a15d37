// Side-by-side comparisons for the benchmark summary.
//
// A benchmark file registers each comparison once, next to the benchmarks it
// compares.  When the run ends, bench_main prints one line per comparison:
//   ratio <name> <measured> target <op> <value>
// Comparisons whose benchmarks were filtered out of the run are skipped.
#pragma once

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

}  // namespace qmapi_bench
