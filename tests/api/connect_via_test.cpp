// Connections over streams that the caller opens (ConnectVia): a connected
// socket handed over, a socket pair and a pair of pipes relayed to the
// emulator, in every protection mode; a stream that dies in the middle of a
// reply, one that goes silent, Cancel, the keep-alive probe, and factories
// that fail.
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "admin_fixture.h"
#include "common/child.h"
#include "common/fault_proxy.h"
#include "common/sockets.h"
#include "common/testenv.h"
#include "protocol/channel.h"
#include "qmapi/qmtransfer.h"
#include "support/platform/stream.h"

namespace admin_test {
namespace {

using Clock = std::chrono::steady_clock;
using qmapi_test::Direction;
using qmapi_test::FaultKind;

// Pairs of pipes are streams only on POSIX.
enum class Kind { TcpSocket, SocketPair, Pipes };

// What the library says of a stream whose descriptors are not open: a bad
// descriptor, or on Windows, where only sockets are streams, not supported.
#if defined(_WIN32)
constexpr int kNotAStream = ENOTSUP;
#else
constexpr int kNotAStream = EBADF;
#endif

// Forwards bytes between the descriptors of a stream the library holds
// (one socket, or the two pipes' far ends) and a TCP connection, as a proxy
// process would; when either side ends, it closes its own ends.
class Relay {
 public:
  Relay(int from_client, int to_client, int tcp)
      : from_client_(from_client), to_client_(to_client), tcp_(tcp) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
  }

 private:
  static bool IsSocket(int fd) {
    plat_fd_kind kind = plat_fd_kind::other;
    return plat_fd_kind_of(fd, &kind) == 0 && kind == plat_fd_kind::socket;
  }
  // One read from `in`, written whole to `out`; false at the end or on an error.
  static bool Move(int in, int out) {
    char buffer[16384];
    ssize_t n = IsSocket(in) ? qmapi_test::ReceiveSome(in, buffer, sizeof buffer)
                             : plat_fd_read(in, buffer, sizeof buffer);
    if (n <= 0) return false;
    const bool socket = IsSocket(out);
    for (ssize_t done = 0; done < n;) {
      const size_t left = static_cast<size_t>(n - done);
      ssize_t w = socket ? qmapi_test::SendSome(out, buffer + done, left)
                         : plat_fd_write(out, buffer + done, left);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        qmapi_test::SocketWait wait{out, qmapi_test::kWritable, 0};
        qmapi_test::WaitForSockets(&wait, 1, 50);
        continue;
      }
      if (w <= 0) return false;
      done += w;
    }
    return true;
  }
  void Run() {
    using qmapi_test::kFailed;
    using qmapi_test::kHangUp;
    using qmapi_test::kReadable;
    while (!stop_) {
      qmapi_test::SocketWait p[2] = {{from_client_, kReadable, 0}, {tcp_, kReadable, 0}};
      if (qmapi_test::WaitForSockets(p, 2, 50) <= 0) continue;
      if ((p[0].revents & (kReadable | kHangUp | kFailed)) && !Move(from_client_, tcp_)) break;
      if ((p[1].revents & (kReadable | kHangUp | kFailed)) && !Move(tcp_, to_client_)) break;
    }
    plat_close_fd(tcp_);
    plat_close_fd(from_client_);
    if (to_client_ != from_client_) plat_close_fd(to_client_);
  }
  int from_client_, to_client_, tcp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A factory of streams of one kind.  The port the library asks for is
// mapped through `route` (to put a fault proxy in front of a service);
// counts what it opened and what the library gave back.
class Streams {
 public:
  explicit Streams(Kind kind) : kind_(kind) {}

  std::map<unsigned short, unsigned short> route;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> asked_control{0};
  unsigned short control_port = 0;

  QMAPI::StreamFactory Factory() {
    return [this](unsigned short port, QMAPI::Stream& stream) {
      if (port == control_port) ++asked_control;
      auto it = route.find(port);
      unsigned short to = it == route.end() ? port : it->second;
      int tcp = tcp_connect("127.0.0.1", to, deadline_after(5), nullptr);
      if (tcp < 0) return false;
      if (kind_ == Kind::TcpSocket) {
        stream.readFd = stream.writeFd = tcp;
      } else if (kind_ == Kind::SocketPair) {
        int pair[2];
        if (qmapi_test::StreamPair(pair) != 0) return false;
        Keep(std::make_unique<Relay>(pair[1], pair[1], tcp));
        stream.readFd = stream.writeFd = pair[0];
      } else {
        int up[2], down[2];  // up: library -> relay; down: relay -> library
        if (qmapi_test::MakePipe(up) != 0 || qmapi_test::MakePipe(down) != 0) return false;
        Keep(std::make_unique<Relay>(up[0], down[1], tcp));
        stream.readFd = down[0];
        stream.writeFd = up[1];
      }
      ++opened;
      stream.onClose = [this] { ++closed; };
      return true;
    };
  }

 private:
  void Keep(std::unique_ptr<Relay> relay) {
    std::lock_guard<std::mutex> g(lock_);
    relays_.push_back(std::move(relay));
  }
  Kind kind_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

template <typename F>
QVException Raised(F f) {
  try {
    f();
  } catch (const QVException& e) {
    return e;
  }
  ADD_FAILURE() << "no QVException";
  return QVException(0, "", 0, 0, 0, 0);
}

const char* KindName(Kind k) {
  return k == Kind::TcpSocket ? "TcpSocket" : k == Kind::SocketPair ? "SocketPair" : "Pipes";
}

struct Param {
  Kind kind;
  Protection protection;
};

class ConnectViaTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    qmsim::Options o = OptionsFor({qmsim::Personality::Unix, GetParam().protection});
    emu_ = std::make_unique<qmapi_test::Emulator>(std::move(o));
    streams_ = std::make_unique<Streams>(GetParam().kind);
    streams_->control_port = emu_->server().control_port();
  }
  void TearDown() override {
    admin_.Disconnect();
    streams_.reset();
    emu_.reset();
  }
  // A fault proxy in front of the management service.
  void Proxied() {
    proxy_ = std::make_unique<qmapi_test::FaultProxy>(emu_->port());
    streams_->route[emu_->port()] = proxy_->port();
  }
  bool ConnectVia() {
    return admin_.ConnectVia("fw-label", emu_->password(), emu_->port(), streams_->Factory());
  }
  void ArmOnNextReply(FaultKind kind, uint64_t offset) {
    qmapi_test::Fault f;
    f.kind = kind;
    f.direction = Direction::kToClient;
    f.offset = offset;
    ASSERT_TRUE(proxy_->ArmFault(f));
  }

  std::unique_ptr<qmapi_test::Emulator> emu_;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<qmapi_test::FaultProxy> proxy_;
  FirewallAdmin admin_;
};

TEST_P(ConnectViaTest, WorksAsConnectDoesAndClosesEveryStream) {
  ASSERT_TRUE(ConnectVia()) << errno;
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
  EXPECT_TRUE(admin_.IsConnectedVia());
  QMAPI::FIREWALL_PROTECTION want = GetParam().protection == Protection::Password
                                        ? QMAPI::protection_password
                                    : GetParam().protection == Protection::NegotiatedDes
                                        ? QMAPI::protection_negotiated_des
                                        : QMAPI::protection_negotiated_rc2_40;
  EXPECT_EQ(admin_.GetProtection(), want);
  FirewallSystemInfo info;
  ASSERT_TRUE(admin_.GetFirewallInfo(info));
  EXPECT_FALSE(info.m_HostName.empty());

  // A round trip of a file larger than one frame, and the gateway's start:
  // its control connections come from the factory as well.
  // A directory of this test's own: ctest runs the other protections of
  // the same stream kind at the same time.
  std::string local = qmapi_test::MakeTempDir("via") + "/" + KindName(GetParam().kind) + ".bin";
  std::string data(70000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::ofstream(local, std::ios::binary) << data;
  std::string remote = info.m_ConfigDir + "/via.bin";
  ASSERT_TRUE(admin_.FPushAtomic(local, remote, false)) << errno;
  ASSERT_TRUE(admin_.FPullAtomic(remote, local + ".back", false)) << errno;
  std::ifstream back(local + ".back", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), data);
  EXPECT_TRUE(admin_.GatewayStart());
  EXPECT_GE(streams_->asked_control.load(), 1);

  // A segmented transfer's connections too.
  FirewallTransfer transfer(admin_);
  QMAPI::TransferOptions two;
  two.segments = 2;
  two.block_size = 4096;
  int before = streams_->opened;
  ASSERT_TRUE(transfer.Pull(remote, local + ".seg", two)) << errno;
  EXPECT_GE(streams_->opened - before, 1);

  EXPECT_TRUE(admin_.Disconnect());
  EXPECT_FALSE(admin_.IsConnectedVia());
  EXPECT_EQ(admin_.GetProtection(), QMAPI::protection_none);
  EXPECT_EQ(streams_->closed.load(), streams_->opened.load());
  EXPECT_EQ(conn_count(), 0);
}

TEST_P(ConnectViaTest, StreamThatDiesInAReplyLosesTheConnection) {
  for (FaultKind kind : {FaultKind::kCut, FaultKind::kReset}) {
    Proxied();
    ASSERT_TRUE(ConnectVia()) << errno;
    ArmOnNextReply(kind, 10);
    auto start = Clock::now();
    QVException e = Raised([&] { admin_.Shell("true", nullptr); });
    EXPECT_EQ(e.Code(), 18000u);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    admin_.Disconnect();
    EXPECT_EQ(streams_->closed.load(), streams_->opened.load());
  }
}

// The waits do not depend on the protection mode: one mode for each kind.
class ConnectViaWaitTest : public ConnectViaTest {};

TEST_P(ConnectViaWaitTest, SilentStreamTimesOutAndCancelEndsAWait) {
  Proxied();
  admin_.SetTimeouts(2, 1);
  ASSERT_TRUE(ConnectVia()) << errno;
  ArmOnNextReply(FaultKind::kSilence, 0);
  auto start = Clock::now();
  QVException e = Raised([&] { admin_.Shell("true", nullptr); });
  EXPECT_EQ(e.Code(), 18001u);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(admin_.GetState(), QMAPI::not_responding);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  admin_.Disconnect();

  // Cancel from another thread, on a request with a long time-out.
  admin_.SetTimeouts(5, 30);
  ASSERT_TRUE(ConnectVia()) << errno;
  ArmOnNextReply(FaultKind::kSilence, 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    admin_.Cancel();
  });
  start = Clock::now();
  Raised([&] { admin_.Shell("true", nullptr); });
  canceller.join();
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(admin_.GetState(), QMAPI::connection_lost);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  auto disconnect = Clock::now();
  admin_.Disconnect();
  EXPECT_LT(Clock::now() - disconnect, std::chrono::milliseconds(2500));

  // Silent from the start: the handshake ends within the connect time-out.
  admin_.SetTimeouts(1, 30);
  qmapi_test::Fault f;
  f.kind = FaultKind::kSilence;
  f.direction = Direction::kToClient;
  proxy_->SetFault(f);
  start = Clock::now();
  e = Raised([&] { ConnectVia(); });
  EXPECT_EQ(e.Code(), 18001u);
  EXPECT_EQ(admin_.GetState(), QMAPI::not_responding);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(streams_->closed.load(), streams_->opened.load());
}

TEST_P(ConnectViaWaitTest, KeepaliveProbesOverTheStream) {
  ASSERT_TRUE(ConnectVia()) << errno;
  ASSERT_TRUE(admin_.SetKeepalive(1));
  uint64_t pings = emu_->server().RequestCount('K');
  auto until = Clock::now() + std::chrono::seconds(5);
  while (emu_->server().RequestCount('K') < pings + 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(emu_->server().RequestCount('K'), pings + 2);
  EXPECT_EQ(admin_.GetState(), QMAPI::connected);
}

// The cases whose stream kind this platform has.
std::vector<Param> Supported(std::vector<Param> params) {
  int probe[2];
  if (qmapi_test::MakePipe(probe) == 0) {
    plat_close_fd(probe[0]);
    plat_close_fd(probe[1]);
    return params;
  }
  std::vector<Param> kept;
  for (const Param& p : params)
    if (p.kind != Kind::Pipes) kept.push_back(p);
  return kept;
}

std::vector<Param> AllParams() {
  std::vector<Param> all;
  for (Kind k : {Kind::TcpSocket, Kind::SocketPair, Kind::Pipes})
    for (Protection p : {Protection::Password, Protection::NegotiatedDes, Protection::NegotiatedRc2})
      all.push_back({k, p});
  return Supported(all);
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(KindName(info.param.kind)) +
         VariantName({{qmsim::Personality::Unix, info.param.protection}, info.index}).substr(4) +
         (info.param.kind == Kind::Pipes ? "Posix" : "");
}

INSTANTIATE_TEST_SUITE_P(All, ConnectViaTest, ::testing::ValuesIn(AllParams()), ParamName);
INSTANTIATE_TEST_SUITE_P(All, ConnectViaWaitTest,
                         ::testing::ValuesIn(Supported({{Kind::TcpSocket, Protection::Password},
                                                        {Kind::SocketPair, Protection::NegotiatedDes},
                                                        {Kind::Pipes, Protection::Password},
                                                        {Kind::Pipes, Protection::NegotiatedRc2}})),
                         ParamName);

// A factory that fails, or hands over what is no stream: the same results
// as Connect's, and what it handed over is still released.
TEST(ConnectViaFailure, FactoryFailuresAreConnectFailures) {
  struct Case {
    int err;           // the factory's errno; 0: it returns descriptors that are not open
    bool raises;       // a connection error that Connect raises
    int state;
  } cases[] = {
      {ECONNREFUSED, true, QMAPI::connection_lost},
      {ETIMEDOUT, true, QMAPI::not_responding},
      {ENOENT, false, QMAPI::connecting},
      {0, false, QMAPI::connecting},
  };
  for (const Case& c : cases) {
    FirewallAdmin admin;
    int released = 0;
    auto factory = [&](unsigned short, QMAPI::Stream& stream) {
      if (c.err != 0) {
        errno = c.err;
        return false;
      }
      stream.readFd = 1000;
      stream.writeFd = 1001;
      stream.onClose = [&] { ++released; };
      return true;
    };
    bool raised = false;
    errno = 0;
    try {
      EXPECT_FALSE(admin.ConnectVia("fw", "pw", 0, factory));
    } catch (const QVException&) {
      raised = true;
    }
    EXPECT_EQ(errno, c.err != 0 ? c.err : kNotAStream) << c.err;
    EXPECT_EQ(raised, c.raises) << c.err;
    EXPECT_EQ(admin.GetState(), c.state) << c.err;
    EXPECT_EQ(released, c.err != 0 ? 0 : 1) << c.err;
    EXPECT_FALSE(admin.IsConnected());
  }
  // No factory at all.
  FirewallAdmin admin;
  errno = 0;
  EXPECT_FALSE(admin.ConnectVia("fw", "pw", 0, nullptr));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace admin_test
