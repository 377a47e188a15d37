// Runs every registered benchmark, then prints the summary of comparisons.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ratio.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmapi_bench {
namespace {

// One ratio to print after the run. measured and reference are benchmark names looked up in
// g_seconds, kind chooses which of the two is divided by the other, and op with target is the
// check done by Meets.
struct Comparison {
  std::string name, measured, reference, op;
  RatioKind kind;
  double target;
};

// A figure a benchmark reports on its own. An op of "info" prints the value with no target.
struct Value {
  std::string name, op;
  double value, target;
};

// The vector is a function-local static so that RegisterRatio, when called from namespace-scope
// initializers in other files, finds it already built whatever order those files are initialized
// in.
std::vector<Comparison>& Comparisons() {
  static std::vector<Comparison> c;
  return c;
}

// Taken by ReportValue, which benchmarks call while they run. RegisterRatio takes no lock because
// it runs during static initialization.
std::mutex g_values_mutex;
std::vector<Value>& Values() {
  static std::vector<Value> v;
  return v;
}

// Seconds per iteration of every benchmark that ran, by name.
std::map<std::string, double> g_seconds;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Stores the mean real seconds per iteration, for example 3 iterations in 0.6 s giving 0.2.
  // Aggregate rows, errored runs and runs with zero iterations are skipped, which also avoids
  // dividing by zero. The runs are then passed on so the console output is unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      g_seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Any op other than ">=" or "<=", "info" included, counts as met, so it never gets a "(missed)"
// suffix.
bool Meets(double v, const std::string& op, double target) {
  if (op == ">=") return v >= target;
  if (op == "<=") return v <= target;
  return true;
}

// Wine's ntdll exports its version; Windows' does not.  Under wine the
// figures measure wine's sockets and threads, not Windows.
bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

const char* Verdict(bool met, bool wine) {
  if (met) return "";
  return wine ? "  (missed; under wine: informative only)" : "  (missed)";
}

}  // namespace

// The environment is read once. An unset or empty value, trailing characters or zero all give 1:
// "4" gives 4, while "4x" and "0" give 1, so Shrunk never divides by zero.
size_t SizeDivisor() {
  static const size_t divisor = [] {
    const char* text = std::getenv("QMAPI_BENCH_SHRINK");
    char* end = nullptr;
    unsigned long long v = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    if (text == nullptr || *text == '\0' || *end != '\0' || v == 0) return size_t{1};
    return static_cast<size_t>(v);
  }();
  return divisor;
}

// For example, 64 MiB with a divisor of 4 gives 16 MiB. The floor keeps heavy shrinking from going
// below a useful size.
size_t Shrunk(size_t bytes, size_t floor) {
  size_t n = bytes / SizeDivisor();
  return n < floor ? floor : n;
}

int RegisterRatio(const std::string& name, const std::string& measured,
                  const std::string& reference, RatioKind kind,
                  const std::string& op, double target) {
  // Returns 0 only so that the call can initialize a namespace-scope int, which makes registration
  // happen before main.
  Comparisons().push_back({name, measured, reference, op, kind, target});
  return 0;
}

void ReportValue(const std::string& name, double value, const std::string& op,
                 double target) {
  std::lock_guard<std::mutex> lock(g_values_mutex);
  Values().push_back({name, op, value, target});
}

}  // namespace qmapi_bench

int main(int argc, char** argv) {
  using namespace qmapi_bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const bool wine = UnderWine();
  std::printf("\nsummary\n");
  if (SizeDivisor() > 1)
    std::printf("note: data sizes divided by %zu (QMAPI_BENCH_SHRINK): the names give the full sizes\n",
                SizeDivisor());
  if (wine)
    std::printf("note: run under wine, so the figures measure wine's sockets and threads, not Windows: "
                "the ratio lines are informative only\n");
  // A comparison is dropped without a message if either benchmark did not run, was filtered out or
  // had no positive time. Speed divides reference by measured, and Time divides measured by
  // reference. With measured at 2 ms and reference at 4 ms, Speed gives 2.00 and Time gives 0.50,
  // so for both a lower time for the measured benchmark is better.
  for (const Comparison& c : Comparisons()) {
    auto m = g_seconds.find(c.measured);
    auto r = g_seconds.find(c.reference);
    if (m == g_seconds.end() || r == g_seconds.end() || m->second <= 0 || r->second <= 0) continue;
    double v = c.kind == RatioKind::Speed ? r->second / m->second : m->second / r->second;
    std::printf("ratio %s %.2f target %s %.2f%s\n", c.name.c_str(), v, c.op.c_str(), c.target,
                Verdict(Meets(v, c.op, c.target), wine));
  }
  for (const Value& v : Values()) {
    if (v.op == "info")
      std::printf("value %s %.2f\n", v.name.c_str(), v.value);
    else
      std::printf("value %s %.2f target %s %.2f%s\n", v.name.c_str(), v.value, v.op.c_str(), v.target,
                  Verdict(Meets(v.value, v.op, v.target), wine));
  }
  return 0;
}
