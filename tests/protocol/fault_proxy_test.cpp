// The tests' fault-injecting proxy checked against a plain echo server:
// clean forwarding and its byte counts, each fault in each direction at an
// exact offset, faults aimed at one connection, and the pair of proxies
// that covers a firewall's management and gateway-control ports.
#include "common/fault_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/sockets.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "support/platform/net.h"

namespace {

using namespace std::chrono_literals;
using qmapi_test::CloseSocket;
using qmapi_test::ConnectionStats;
using qmapi_test::Direction;
using qmapi_test::Fault;
using qmapi_test::FaultKind;
using qmapi_test::FaultProxy;
using qmapi_test::ReceiveSome;
using qmapi_test::SendSome;

using Clock = std::chrono::steady_clock;

// Echoes what each connection sends and keeps a copy, with whether the
// connection was closed by its peer.
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = qmapi_test::ListenLoopback(8, &port_);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~EchoServer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : workers_) t.join();
    CloseSocket(listen_fd_);
  }
  unsigned short port() const { return port_; }
  struct Seen {
    std::string data;
    bool eof = false;
  };
  Seen Connection(size_t i) {
    std::lock_guard<std::mutex> l(mutex_);
    return i < seen_.size() ? seen_[i] : Seen{};
  }
  // Waits until connection i has received n bytes (and its end, if eof).
  bool WaitFor(size_t i, size_t n, bool eof) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      Seen s = Connection(i);
      if (s.data.size() >= n && (!eof || s.eof)) return true;
    }
    return false;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int fd = qmapi_test::AcceptWithin(listen_fd_, 50);
      if (fd < 0 && errno == ETIMEDOUT) continue;
      if (fd < 0) return;
      size_t i;
      {
        std::lock_guard<std::mutex> l(mutex_);
        i = seen_.size();
        seen_.emplace_back();
      }
      workers_.emplace_back([this, fd, i] { Serve(fd, i); });
    }
  }
  void Serve(int fd, size_t i) {
    char buf[4096];
    while (!stop_) {
      if (plat_wait_readable(fd, 50) <= 0) continue;
      ssize_t n = ReceiveSome(fd, buf, sizeof buf);
      std::lock_guard<std::mutex> l(mutex_);
      if (n <= 0) {
        seen_[i].eof = true;
        break;
      }
      seen_[i].data.append(buf, n);
      SendSome(fd, buf, n);
    }
    CloseSocket(fd);
  }

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

int ConnectTo(unsigned short port) { return qmapi_test::ConnectLoopback(port); }

struct Received {
  std::string data;
  bool ended = false;  // end of stream or a connection error
};

// Reads until `want` bytes came, the stream ended, or nothing came for `quiet`.
Received ReadFor(int fd, size_t want, std::chrono::milliseconds quiet) {
  Received r;
  char buf[4096];
  while (r.data.size() < want) {
    if (plat_wait_readable(fd, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ReceiveSome(fd, buf, sizeof buf);
    if (n <= 0) {
      r.ended = true;
      break;
    }
    r.data.append(buf, n);
  }
  return r;
}

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

std::string Flipped(std::string s, size_t at) {
  s[at] = static_cast<char>(~s[at]);
  return s;
}

TEST(FaultProxy, ForwardsBothWaysAndCountsBytes) {
  EchoServer echo;
  FaultProxy proxy(echo.port());
  const std::string msg = Pattern(70000);  // more than one read of the proxy
  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendSome(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  Received r = ReadFor(fd, msg.size(), 3000ms);
  EXPECT_TRUE(r.data == msg) << r.data.size();
  CloseSocket(fd);
  ASSERT_TRUE(proxy.WaitIdle(3s));
  EXPECT_TRUE(echo.WaitFor(0, msg.size(), true));
  ASSERT_EQ(proxy.ConnectionCount(), 1);
  ConnectionStats s = proxy.Connections()[0];
  EXPECT_EQ(s.to_server, msg.size());
  EXPECT_EQ(s.to_client, msg.size());
  EXPECT_FALSE(s.fault_hit);
  EXPECT_FALSE(s.open);
}

struct FaultCase {
  const char* name;
  Fault fault;
  // What the server received of the 100-byte message, and whether the proxy
  // closed the server's side.
  std::string server_gets;
  bool server_closed;
  // What reaches the client: exactly this, or (when prefix_only) at most a
  // prefix of it; and whether its stream ended.
  std::string client_gets;
  bool prefix_only;
  bool client_ended;
};

class FaultProxyFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultProxyFaults, HitsTheOffsetExactly) {
  const FaultCase& c = GetParam();
  EchoServer echo;
  FaultProxy proxy(echo.port());
  proxy.SetFault(c.fault);
  const std::string msg = Pattern(100);
  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendSome(fd, msg.data(), msg.size()), 100);
  // One byte more than expected: the read ends by the stream's end or by
  // a quiet spell, which also shows that nothing more arrives.
  Received r = ReadFor(fd, c.client_gets.size() + 1, 300ms);
  if (c.prefix_only) {
    EXPECT_LE(r.data.size(), c.client_gets.size());
    EXPECT_EQ(r.data, c.client_gets.substr(0, r.data.size()));
  } else {
    EXPECT_EQ(r.data, c.client_gets);
  }
  EXPECT_EQ(r.ended, c.client_ended);
  EXPECT_TRUE(echo.WaitFor(0, c.server_gets.size(), c.server_closed));
  EchoServer::Seen seen = echo.Connection(0);
  EXPECT_EQ(seen.data, c.server_gets);
  EXPECT_EQ(seen.eof, c.server_closed);
  EXPECT_TRUE(proxy.Connections()[0].fault_hit);
  // A silent proxy lets the server go only when the client leaves.
  CloseSocket(fd);
  EXPECT_TRUE(proxy.WaitIdle(3s));
  EXPECT_TRUE(echo.WaitFor(0, 0, true));
}

Fault Make(FaultKind kind, Direction d, uint64_t offset) {
  Fault f;
  f.kind = kind;
  f.direction = d;
  f.offset = offset;
  return f;
}

const std::string kMsg = Pattern(100);
constexpr Direction kUp = Direction::kToServer;
constexpr Direction kDown = Direction::kToClient;

INSTANTIATE_TEST_SUITE_P(
    , FaultProxyFaults,
    ::testing::Values(FaultCase{"FlipToServer", Make(FaultKind::kFlip, kUp, 10), Flipped(kMsg, 10),
                                false, Flipped(kMsg, 10), false, false},
                      FaultCase{"FlipToClient", Make(FaultKind::kFlip, kDown, 99), kMsg, false,
                                Flipped(kMsg, 99), false, false},
                      FaultCase{"CutToServer", Make(FaultKind::kCut, kUp, 40), kMsg.substr(0, 40),
                                true, kMsg.substr(0, 40), true, true},
                      FaultCase{"CutToClient", Make(FaultKind::kCut, kDown, 30), kMsg, true,
                                kMsg.substr(0, 30), false, true},
                      FaultCase{"CutBeforeAnything", Make(FaultKind::kCut, kUp, 0), "", true, "",
                                false, true},
                      FaultCase{"ResetToClient", Make(FaultKind::kReset, kDown, 30), kMsg, true,
                                kMsg.substr(0, 30), true, true},
                      FaultCase{"SilenceToServer", Make(FaultKind::kSilence, kUp, 50),
                                kMsg.substr(0, 50), false, "", false, false},
                      FaultCase{"SilenceToClient", Make(FaultKind::kSilence, kDown, 30), kMsg,
                                false, kMsg.substr(0, 30), false, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(FaultProxy, SlowsDownFromTheOffset) {
  EchoServer echo;
  FaultProxy proxy(echo.port());
  Fault f = Make(FaultKind::kSlow, kDown, 20);
  f.slow_bytes = 10;
  f.slow_delay_ms = 40;
  proxy.SetFault(f);
  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  ASSERT_EQ(SendSome(fd, kMsg.data(), kMsg.size()), 100);
  Received r = ReadFor(fd, 100, 2000ms);
  // 80 paced bytes in 8 pieces: at least 7 pauses between them.
  EXPECT_GE(Clock::now() - start, 7 * 40ms);
  EXPECT_EQ(r.data, kMsg);
  CloseSocket(fd);
  EXPECT_TRUE(proxy.WaitIdle(3s));
}

// The leak checks here and in the fault table rest on the count: it must see
// a socket and a file left open, and their closing, and the list must name
// them.
TEST(FaultProxy, DescriptorCountSeesASocketAndAFileLeftOpen) {
  const int before = qmapi_test::CountOpenDescriptors();
  ASSERT_GT(before, 0);
  const std::set<std::string> listed = qmapi_test::OpenDescriptors();
  unsigned short port = 0;
  const int listener = qmapi_test::ListenLoopback(1, &port);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(qmapi_test::CountOpenDescriptors(), before + 1);
  const std::string dir = qmapi_test::MakeTempDir("count");
  FILE* file = fopen((dir + "/open").c_str(), "w");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qmapi_test::CountOpenDescriptors(), before + 2);
  std::vector<std::string> added;
  for (const std::string& d : qmapi_test::OpenDescriptors())
    if (!listed.count(d)) added.push_back(d);
  fclose(file);
  CloseSocket(listener);
  EXPECT_EQ(qmapi_test::CountOpenDescriptors(), before);
  ASSERT_EQ(added.size(), 2u);
  const auto socket_first = added[0].find("socket") != std::string::npos;
  const std::string& socket = added[socket_first ? 0 : 1];
  const std::string& path = added[socket_first ? 1 : 0];
  EXPECT_NE(socket.find("socket"), std::string::npos) << socket;
  EXPECT_EQ(path.substr(path.size() - 4), "open") << path;
}

TEST(FaultProxy, AimsAtOneConnectionAndLeavesNoDescriptor) {
  const int before = qmapi_test::CountOpenDescriptors();
  {
    EchoServer echo;
    FaultProxy proxy(echo.port());
    Fault f = Make(FaultKind::kFlip, kUp, 0);
    f.connection = 2;
    proxy.SetFault(f);
    for (int i = 0; i < 3; ++i) {
      int fd = ConnectTo(proxy.port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(SendSome(fd, kMsg.data(), kMsg.size()), 100);
      EXPECT_EQ(ReadFor(fd, 100, 2000ms).data, i == 1 ? Flipped(kMsg, 0) : kMsg) << i;
      CloseSocket(fd);
    }
    ASSERT_TRUE(proxy.WaitIdle(3s));
    std::vector<ConnectionStats> s = proxy.Connections();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_FALSE(s[0].fault_hit);
    EXPECT_TRUE(s[1].fault_hit);
    EXPECT_FALSE(s[2].fault_hit);
  }
  EXPECT_EQ(qmapi_test::CountOpenDescriptors(), before);
}

// A fault armed on an open connection counts its offset from there.
TEST(FaultProxy, ArmsAnOpenConnection) {
  EchoServer echo;
  FaultProxy proxy(echo.port());
  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendSome(fd, kMsg.data(), kMsg.size()), 100);
  EXPECT_EQ(ReadFor(fd, 100, 2000ms).data, kMsg);
  Fault f = Make(FaultKind::kFlip, kDown, 5);
  f.connection = 1;
  ASSERT_TRUE(proxy.ArmFault(f));
  ASSERT_EQ(SendSome(fd, kMsg.data(), kMsg.size()), 100);
  EXPECT_EQ(ReadFor(fd, 100, 2000ms).data, Flipped(kMsg, 5));
  CloseSocket(fd);
  EXPECT_TRUE(proxy.WaitIdle(3s));
  f.connection = 0;
  EXPECT_FALSE(proxy.ArmFault(f));  // nothing open any more
}

TEST(FaultProxy, TargetThatRefusesClosesTheClient) {
  int closed_port;
  {
    EchoServer gone;
    closed_port = gone.port();
  }
  FaultProxy proxy(static_cast<unsigned short>(closed_port));
  int fd = ConnectTo(proxy.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ReadFor(fd, 1, 3000ms).ended);
  CloseSocket(fd);
  EXPECT_TRUE(proxy.WaitIdle(3s));
}

#ifdef QMAPI_HAVE_QMSIM
// A FirewallAdmin pointed at the pair reaches both of the firewall's
// services through the proxies.
TEST(FaultProxy, PairCoversTheGatewayControlPort) {
  qmapi_test::Emulator emu;
  qmapi_test::FaultProxyPair pair(emu.port(), emu.server().control_port());
  EXPECT_EQ(pair.control().port(), pair.port() - 2);
  {
    FirewallAdmin admin;
    ASSERT_TRUE(admin.Connect("127.0.0.1", emu.password(), pair.port())) << errno;
    admin.IsGatewayUp(false);
    EXPECT_TRUE(admin.Disconnect());
  }
  EXPECT_GE(pair.management().ConnectionCount(), 1);
  EXPECT_GE(pair.control().ConnectionCount(), 1);
  EXPECT_TRUE(pair.management().WaitIdle(3s));
  EXPECT_TRUE(pair.control().WaitIdle(3s));
  EXPECT_GT(pair.management().Connections()[0].to_client, 0u);
}
#endif

}  // namespace
