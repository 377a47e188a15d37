// Throughput of 4096-byte reads through the protocol client and the
// emulator on loopback, beside a plain TCP request/reply loop that moves
// the same bytes without frames, digests or encryption.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/remote.h"
#include "bench_socket.h"
#include "ratio.h"
#ifdef QMAPI_HAVE_QMSIM
#include "bench_emulator.h"
#endif

namespace {

using qmapi_bench::RecvAll;
using qmapi_bench::SendAll;

constexpr int kChunk = 4096;
// Sizes of one exchange of the protocol: the read request (checksum header,
// code, count) and the data reply (checksum header, retval, errval, data).
constexpr size_t kRequestBytes = 20 + 1 + 12;
constexpr size_t kReplyBytes = 20 + 24 + kChunk;

void BM_plain_tcp_request_reply_4096(benchmark::State& state) {
  unsigned short port = 0;
  int listener = qmapi_bench::ListenLoopback(&port);
  std::thread server([listener] {
    int fd = qmapi_bench::AcceptConnection(listener);
    std::vector<char> request(kRequestBytes), reply(kReplyBytes, 'r');
    while (RecvAll(fd, request.data(), request.size()) && SendAll(fd, reply.data(), reply.size())) {
    }
    qmapi_bench::CloseSocket(fd);
  });
  int fd = qmapi_bench::ConnectLoopback(port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
  }
  std::vector<char> request(kRequestBytes, 'q'), reply(kReplyBytes);
  for (auto _ : state) {
    if (!SendAll(fd, request.data(), request.size()) || !RecvAll(fd, reply.data(), reply.size())) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  qmapi_bench::CloseSocket(fd);
  server.join();
  qmapi_bench::CloseSocket(listener);
}
BENCHMARK(BM_plain_tcp_request_reply_4096);

#ifdef QMAPI_HAVE_QMSIM
// mode 0: password mode; otherwise negotiated mode with that cipher selector.
void RemRead4096(benchmark::State& state, char mode) {
  qmapi_bench::BenchEmulator emulator(state, mode);
  if (!emulator.ok()) return;
  qmsim::Server& server = emulator.server();
  const std::string path = server.layout().state + "/data.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1 << 20, 'd');
  }
  int fd = rem_connect("127.0.0.1", server.port(), emulator.password().c_str());
  if (fd < 0 || rem_open(fd, path.c_str(), REM_O_RDONLY | REM_O_BINARY, 0600) != 0) {
    state.SkipWithError("connect or open failed");
    return;
  }
  std::vector<char> area(kChunk);
  for (auto _ : state) {
    int n = rem_read(fd, area.data(), kChunk);
    if (n == 0) {
      state.PauseTiming();
      rem_lseek(fd, 0, SEEK_SET);
      state.ResumeTiming();
      n = rem_read(fd, area.data(), kChunk);
    }
    if (n != kChunk) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  rem_close(fd);
  rem_disc(fd);
}
void BM_rem_read_4096(benchmark::State& state) { RemRead4096(state, 0); }
void BM_rem_read_4096_des(benchmark::State& state) { RemRead4096(state, 'D'); }
void BM_rem_read_4096_rc2(benchmark::State& state) { RemRead4096(state, 'R'); }
BENCHMARK(BM_rem_read_4096);
BENCHMARK(BM_rem_read_4096_des);
BENCHMARK(BM_rem_read_4096_rc2);

// Time per 4096-byte read through frames, digests and DES on both ends,
// relative to the bare exchange of the same bytes.
int ratio_rem_read = qmapi_bench::RegisterRatio("rem_read_4096_vs_plain_tcp", "BM_rem_read_4096",
                                                "BM_plain_tcp_request_reply_4096",
                                                qmapi_bench::RatioKind::Time, "<=", 12.0);
// The same through negotiated mode: HMAC-authenticated records with DES or
// RC2/40 instead of digests and DES frames.
int ratio_rem_read_des = qmapi_bench::RegisterRatio(
    "rem_read_4096_des_vs_plain_tcp", "BM_rem_read_4096_des", "BM_plain_tcp_request_reply_4096",
    qmapi_bench::RatioKind::Time, "<=", 12.0);
int ratio_rem_read_rc2 = qmapi_bench::RegisterRatio(
    "rem_read_4096_rc2_vs_plain_tcp", "BM_rem_read_4096_rc2", "BM_plain_tcp_request_reply_4096",
    qmapi_bench::RatioKind::Time, "<=", 12.0);
#endif

}  // namespace
