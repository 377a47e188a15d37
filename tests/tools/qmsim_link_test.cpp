// The emulated link: replies come a round trip later, each connection on its
// own, the bandwidth is shared by all connections, and a stopping emulator
// ends the link's waits.  Bounds are lower bounds, which a link that waits
// too little breaks whatever the machine's load, and upper bounds wide
// enough for a loaded machine.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/testenv.h"
#include "protocol/remote.h"

namespace {

using qmapi_test::Emulator;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

Emulator* WithLink(int latency_ms, double bandwidth_mbit) {
  qmsim::Options options;
  options.link.latency_ms = latency_ms;
  options.link.bandwidth_mbit = bandwidth_mbit;
  return new Emulator(options);
}

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(QmsimLink, EveryReplyARoundTripLaterEachConnectionOnItsOwn) {
  constexpr int kLatency = 300;
  std::unique_ptr<Emulator> emu(WithLink(kLatency, 0));
  // The TCP handshake and the challenge.
  auto start = Clock::now();
  int fd = emu->Connect();
  ASSERT_GE(fd, 0);
  EXPECT_GE(Since(start), milliseconds(2 * kLatency));
  start = Clock::now();
  EXPECT_EQ(rem_ping(fd), 0);
  EXPECT_GE(Since(start), milliseconds(kLatency));
  EXPECT_LT(Since(start), milliseconds(kLatency + 5000));

  // Four connections wait at once, not one after the other.
  start = Clock::now();
  std::vector<std::future<int>> pings;
  for (int i = 0; i < 4; ++i)
    pings.push_back(std::async(std::launch::async, [&] {
      int other = emu->Connect();
      int r = other >= 0 ? rem_ping(other) : -1;
      if (other >= 0) rem_disc(other);
      return r;
    }));
  for (auto& p : pings) EXPECT_EQ(p.get(), 0);
  // One after the other would take 4 x 4 round trips (connect, ping, goodbye).
  EXPECT_LT(Since(start), milliseconds(4 * 4 * kLatency - 1000));
  EXPECT_EQ(rem_disc(fd), 0);
}

TEST(QmsimLink, BandwidthSharedByAllConnections) {
  // 4 Mbit/s: 500 000 bytes a second over both connections together.
  std::unique_ptr<Emulator> emu(WithLink(0, 4));
  const std::string path = emu->layout().state + "/bulk";
  constexpr int kSize = 300000;
  qmapi_test::WriteFile(path, std::string(kSize, 'x'));
  auto pull = [&] {
    int fd = emu->Connect();
    if (fd < 0 || rem_open(fd, path.c_str(), REM_O_RDONLY | REM_O_BINARY, 0) != 0) return -1;
    int total = 0;
    char area[16340];
    for (int n; (n = rem_read(fd, area, sizeof area)) > 0;) total += n;
    rem_close(fd);
    rem_disc(fd);
    return total;
  };
  auto start = Clock::now();
  auto a = std::async(std::launch::async, pull);
  auto b = std::async(std::launch::async, pull);
  EXPECT_EQ(a.get(), kSize);
  EXPECT_EQ(b.get(), kSize);
  // 600 000 bytes at 500 000 a second; never faster, and not ten times slower.
  EXPECT_GE(Since(start), milliseconds(1200));
  EXPECT_LT(Since(start), milliseconds(12000));
}

TEST(QmsimLink, StoppingEndsTheWaits) {
  std::unique_ptr<Emulator> emu(WithLink(60000, 0));
  auto connect = std::async(std::launch::async, [&] { return emu->Connect(); });
  std::this_thread::sleep_for(milliseconds(200));
  auto start = Clock::now();
  emu->server().Stop();
  EXPECT_LT(Since(start), milliseconds(5000));
  // The connection ends without its challenge.
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(connect.get(), -1);
}

}  // namespace
