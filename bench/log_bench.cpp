// Reading a 200,000-record log through the emulator, backward from its end
// and forward from its start: records per second, and read requests per 64
// records (one window of the reader).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "qmapi/qmadmin.h"
#include "qmapi/qmlog.h"
#include "ratio.h"
#ifdef QMAPI_HAVE_QMSIM
#include "bench_emulator.h"
#include "logwriter.h"
#endif

namespace {

#ifdef QMAPI_HAVE_QMSIM
constexpr int kRecords = 200000;

void ReadWholeLog(benchmark::State& state, bool backward) {
  qmapi_bench::BenchEmulator emulator(state);
  if (!emulator.ok()) return;
  qmsim::Server& server = emulator.server();
  const int records_in_log = static_cast<int>(qmapi_bench::Shrunk(kRecords, 1000));
  for (int done = 0; done < records_in_log; done += 10000)
    server.log_writer().Append(static_cast<size_t>(std::min(10000, records_in_log - done)));

  {
    FirewallAdmin admin;
    FirewallLog log(admin);
    if (!admin.Connect("127.0.0.1", emulator.password(), server.port()) ||
        !log.Open(server.log_writer().path())) {
      state.SkipWithError("connect or open failed");
    } else {
      int64_t records = 0;
      uint64_t requests = 0;
      double seconds = 0;
      for (auto _ : state) {
        state.PauseTiming();
        if (backward ? log.SetPosition(-1) != -2 : log.SetPosition(0) != 0) {
          state.SkipWithError("positioning failed");
          break;
        }
        uint64_t before = server.RequestCount('E');
        auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        FirewallEvent e;
        int64_t n = 0;
        while (backward ? log.GetPrevious(e) : log.GetNext(e)) ++n;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        requests += server.RequestCount('E') - before;
        records += n;
        if (n != records_in_log + 1) {
          state.SkipWithError("not every record was read");
          break;
        }
      }
      state.counters["records_per_s"] =
          benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
      if (records > 0) {
        const std::string dir = backward ? "backward" : "forward";
        // Loopback on a shared machine: a floor that catches a reader gone
        // quadratic or chatty, not a tuning target.
        qmapi_bench::ReportValue("log_" + dir + "_records_per_second",
                                 static_cast<double>(records) / seconds, ">=", 10000.0);
        // Each window costs the start record's first line plus about 5 KB
        // of records in 4096-byte reads.
        qmapi_bench::ReportValue("log_" + dir + "_read_requests_per_64_records",
                                 64.0 * static_cast<double>(requests) / static_cast<double>(records),
                                 "<=", 4.0);
        state.counters["read_requests_per_64"] =
            64.0 * static_cast<double>(requests) / static_cast<double>(records);
      }
    }
    log.Close();
    admin.Disconnect();
  }
}

void BM_log_read_backward_200k(benchmark::State& state) { ReadWholeLog(state, true); }
void BM_log_read_forward_200k(benchmark::State& state) { ReadWholeLog(state, false); }
BENCHMARK(BM_log_read_backward_200k)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_log_read_forward_200k)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
