// Negotiated mode end to end against the emulator: the handshake with each
// selector, a wrong or cut-short password, a server that leaves in the
// middle of the negotiation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/testenv.h"
#include "peer.h"
#include "protocol/channel.h"
#include "protocol/remote.h"
#include "security/keyex.h"
#include "security/strenc.h"
#include "security/strenc_support.h"

namespace {

using qmapi_test::Emulator;
using qmapi_test::LogWatch;
using Bytes = std::vector<uint8_t>;

qmsim::Options Negotiating(char selector, const std::string& password = "") {
  qmsim::Options o;
  o.negotiate = selector;
  o.password = password;
  return o;
}

// rem_connect on a thread, so that a client that never gives up fails the
// test instead of hanging it.
int BoundedConnect(unsigned short port, const std::string& password, int* err) {
  auto result = std::make_shared<std::promise<std::pair<int, int>>>();
  std::future<std::pair<int, int>> f = result->get_future();
  std::thread([result, port, password] {
    int fd = rem_connect("127.0.0.1", port, password.c_str());
    result->set_value({fd, errno});
  }).detach();
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "rem_connect did not return";
    *err = 0;
    return -2;
  }
  auto [fd, e] = f.get();
  *err = e;
  return fd;
}

struct CipherCase {
  char selector;
  const CipherDescriptor* expect;
};

class NegotiatedConnect : public ::testing::TestWithParam<CipherCase> {};

TEST_P(NegotiatedConnect, SelectorPicksTheTrafficCipher) {
  Emulator emu(Negotiating(GetParam().selector));
  int fd = emu.Connect();
  ASSERT_GE(fd, 0) << "errno " << errno;
  rem_conn* c = find_conn(fd);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->negotiated);
  ASSERT_NE(c->write_stream, nullptr);
  ASSERT_NE(c->read_stream, nullptr);
  EXPECT_EQ(c->write_stream->block_mode, GetParam().expect->block_mode);
  EXPECT_EQ(rem_ping(fd), 0);
  char name[REM_HOSTNAME_SIZE + 1] = {};
  EXPECT_EQ(rem_hostname(fd, name), 17);
  EXPECT_STREQ(name, "qmsim.example.com");
  EXPECT_EQ(rem_disc(fd), 0);
}

// Any selector but the four known ones takes the default, DES.
INSTANTIATE_TEST_SUITE_P(, NegotiatedConnect,
                         ::testing::Values(CipherCase{'D', &strenc_des},
                                           CipherCase{'R', &strenc_rc2_40},
                                           CipherCase{'Z', &strenc_des}));

TEST(Negotiated, RefusedSelectorsFailWithEnoexec) {
  for (char selector : {'3', 'd'}) {
    Emulator emu(Negotiating(selector));
    const int before = conn_count();
    int err = 0;
    EXPECT_EQ(BoundedConnect(emu.port(), emu.password(), &err), -1) << selector;
    EXPECT_EQ(err, ENOEXEC) << selector;
    EXPECT_EQ(conn_count(), before);
  }
}

TEST(Negotiated, WrongPasswordFailsCleanlyOnBothSides) {
  Emulator emu(Negotiating('D'));
  LogWatch log;
  int err = 0;
  EXPECT_EQ(BoundedConnect(emu.port(), "not the password", &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_TRUE(log.Contains(
      "343 writemarl Warning: Key negotiation failure -- probably incorrect password."))
      << log.Text();
  EXPECT_EQ(conn_count(), 0);
  // The emulator let the connection go and still serves the right password.
  int fd = emu.Connect();
  ASSERT_GE(fd, 0) << "errno " << errno;
  EXPECT_EQ(rem_ping(fd), 0);
  EXPECT_EQ(rem_disc(fd), 0);
  EXPECT_EQ(emu.server().RequestCount('K'), 1u);
}

// The whole password goes into the negotiation, not only the 64 characters
// that make the password-mode key.
TEST(Negotiated, TheWholePasswordCounts) {
  const std::string password(70, 'k');
  Emulator emu(Negotiating('R', password));
  int err = 0;
  EXPECT_EQ(BoundedConnect(emu.port(), password.substr(0, 64), &err), -1);
  EXPECT_EQ(err, EACCES);
  int fd = BoundedConnect(emu.port(), password, &err);
  ASSERT_GE(fd, 0) << "errno " << err;
  EXPECT_EQ(rem_disc(fd), 0);
}

// A server that closes with its first message half sent: the socket stays
// readable and every receive gives nothing; the client must give up.
TEST(Negotiated, ServerLeavingMidMessageEndsTheNegotiation) {
  qmsim::Options o = Negotiating('D');
  o.scenario.negotiation_cut = 60;
  Emulator emu(o);
  LogWatch log;
  int err = 0;
  EXPECT_EQ(BoundedConnect(emu.port(), emu.password(), &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_TRUE(log.Contains("343 writemarl Warning: Key negotiation failure"));
  EXPECT_EQ(conn_count(), 0);
}

// A negotiating server written for one test: it sends the marker and the
// selector, then runs the test's script on the accepted socket.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script) {
    listen_fd_ = peer::BindLoopback(1, &port_);
    thread_ = std::thread([this, script] {
      fd_ = accept(listen_fd_, nullptr, nullptr);
      if (fd_ < 0) return;
      const uint8_t marker[5] = {0x7F, 0xFF, 0xFF, 0xFF, 'D'};
      send(fd_, marker, sizeof marker, MSG_NOSIGNAL);
      script(fd_);
    });
  }
  ~ScriptedServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int listen_fd_ = -1, fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

const char kScriptPassword[] = "scripted";

// The firewall's half of a good negotiation; fills the contexts the server
// receives and sends with.
bool Initiate(int fd, StreamContext** rx, StreamContext** tx) {
  KeyContext* kx = nullptr;
  uint8_t buf[512];
  unsigned n = sizeof buf;
  bool ok = keyex_init(&kx, kScriptPassword) == 0 && keyex_produce(kx, buf, &n) == 1 &&
            send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  int status = 2;
  while (ok && status == 2) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    ok = got > 0;
    if (ok) status = keyex_process(kx, buf, static_cast<int>(got));
  }
  n = sizeof buf;
  ok = ok && status == 1 && keyex_produce(kx, buf, &n) == 0 &&
       send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  unsigned m = sizeof buf;
  ok = ok && keyex_get_keying_material(kx, buf, &m) == 0 &&
       strenc_setup(rx, tx, buf, m, 'D', nullptr, nullptr) == 1;
  keyex_free(&kx);
  return ok;
}

// Negotiates, reads one request, then does what the test says.
ScriptedServer::Script AfterOneRequest(std::function<void(int, StreamContext*)> answer) {
  return [answer](int fd) {
    StreamContext *rx = nullptr, *tx = nullptr;
    uint8_t request[64];
    if (Initiate(fd, &rx, &tx) && strenc_read(fd, request, sizeof request, rx) > 0) answer(fd, tx);
    strenc_free(&rx);
    strenc_free(&tx);
  };
}

void Drain(int fd) {
  char sink[256];
  while (recv(fd, sink, sizeof sink, 0) > 0) {
  }
}

// Connects to the scripted server and expects the first request to fail.
void ExpectPingFails(const ScriptedServer& server, int expected_errno) {
  int err = 0;
  int fd = BoundedConnect(server.port(), kScriptPassword, &err);
  ASSERT_GE(fd, 0) << "errno " << err;
  errno = 0;
  EXPECT_EQ(rem_ping(fd), -1);
  EXPECT_EQ(errno, expected_errno);
  conn_close(fd);
}

TEST(NegotiatedPeer, FirstMessageWithAWrongTagFails) {
  ScriptedServer server([](int fd) {
    Bytes m1(129, 0x55);
    m1[0] = 0x0B;
    send(fd, m1.data(), m1.size(), MSG_NOSIGNAL);
    Drain(fd);
  });
  LogWatch log;
  int err = 0;
  EXPECT_EQ(BoundedConnect(server.port(), kScriptPassword, &err), -1);
  EXPECT_EQ(err, EACCES);
  EXPECT_TRUE(log.Contains(
      "343 writemarl Warning: Key negotiation failure -- probably incorrect password."));
}

// A firewall that goes silent after the handshake: the reply wait ends with
// the network time-out and says so, as in password mode.
TEST(NegotiatedPeer, SilentServerTimesOut) {
  qmapi_test::WriteTestConfig("qmgmt.timeout = 1\n");
  ScriptedServer server(AfterOneRequest([](int fd, StreamContext*) { Drain(fd); }));
  ExpectPingFails(server, ETIMEDOUT);
  qmapi_test::ClearTestConfig();
}

TEST(NegotiatedPeer, ResultWithoutErrvalIsShort) {
  ScriptedServer server(AfterOneRequest([](int fd, StreamContext* tx) {
    Bytes body(20, '0');
    strenc_write(fd, body.data(), body.size(), tx);
  }));
  int err = 0;
  int fd = BoundedConnect(server.port(), kScriptPassword, &err);
  ASSERT_GE(fd, 0) << "errno " << err;
  LogWatch log;
  errno = 0;
  EXPECT_EQ(rem_ping(fd), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.Contains("401 Internal error: short packet - no errval (rx_rem_result)"));
  EXPECT_EQ(rem_disc(fd), 0);
}

// A record header claiming 65535 bytes is refused before anything is
// received for it.
TEST(NegotiatedPeer, HostileRecordLengthIsRefused) {
  ScriptedServer server(AfterOneRequest([](int fd, StreamContext*) {
    const uint8_t header[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    send(fd, header, sizeof header, MSG_NOSIGNAL);
    Drain(fd);
  }));
  ExpectPingFails(server, EMSGSIZE);
}

}  // namespace
