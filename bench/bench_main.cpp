// Runs every registered benchmark, then prints the summary of comparisons.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ratio.h"

namespace qmapi_bench {
namespace {

struct Comparison {
  std::string name, measured, reference, op;
  RatioKind kind;
  double target;
};

struct Value {
  std::string name, op;
  double value, target;
};

std::vector<Comparison>& Comparisons() {
  static std::vector<Comparison> c;
  return c;
}

std::mutex g_values_mutex;
std::vector<Value>& Values() {
  static std::vector<Value> v;
  return v;
}

// Seconds per iteration of every benchmark that ran, by name.
std::map<std::string, double> g_seconds;

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      g_seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

bool Meets(double v, const std::string& op, double target) {
  if (op == ">=") return v >= target;
  if (op == "<=") return v <= target;
  return true;
}

}  // namespace

int RegisterRatio(const std::string& name, const std::string& measured,
                  const std::string& reference, RatioKind kind,
                  const std::string& op, double target) {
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

  std::printf("\nsummary\n");
  for (const Comparison& c : Comparisons()) {
    auto m = g_seconds.find(c.measured);
    auto r = g_seconds.find(c.reference);
    if (m == g_seconds.end() || r == g_seconds.end() || m->second <= 0 || r->second <= 0) continue;
    double v = c.kind == RatioKind::Speed ? r->second / m->second : m->second / r->second;
    std::printf("ratio %s %.2f target %s %.2f%s\n", c.name.c_str(), v, c.op.c_str(), c.target,
                Meets(v, c.op, c.target) ? "" : "  (missed)");
  }
  for (const Value& v : Values()) {
    if (v.op == "info")
      std::printf("value %s %.2f\n", v.name.c_str(), v.value);
    else
      std::printf("value %s %.2f target %s %.2f%s\n", v.name.c_str(), v.value, v.op.c_str(), v.target,
                  Meets(v.value, v.op, v.target) ? "" : "  (missed)");
  }
  return 0;
}
