// Negotiated mode end to end against the emulator: the handshake with each
// selector, a wrong or cut-short password, a server that leaves in the
// middle of the negotiation.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/sockets.h"
#include "common/testenv.h"
#include "protocol/channel.h"
#include "protocol/codec.h"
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
  // Before this side has said anything, a close cannot be a refusal of the
  // password: the connection was lost.
  EXPECT_EQ(err, EPIPE);
  EXPECT_TRUE(log.Contains("343 writemarl Warning: Key negotiation failure -- failed to receive data."));
  EXPECT_EQ(conn_count(), 0);
}

// A negotiating server written for one test: it sends the marker and the
// selector, then runs the test's script on the accepted socket.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedServer(Script script) {
    listen_fd_ = qmapi_test::ListenLoopback(1, &port_);
    thread_ = std::thread([this, script] {
      // The client within 10 s, looking for the end of the test every 50 ms.
      for (int turn = 0; turn < 200 && fd_ < 0 && !stop_; ++turn)
        fd_ = qmapi_test::AcceptWithin(listen_fd_, 50);
      if (fd_ < 0) return;
      const uint8_t marker[5] = {0x7F, 0xFF, 0xFF, 0xFF, 'D'};
      qmapi_test::SendSome(fd_, marker, sizeof marker);
      script(fd_);
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) qmapi_test::CloseSocket(fd_);
    qmapi_test::CloseSocket(listen_fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int listen_fd_ = -1, fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char kScriptPassword[] = "scripted";

// The firewall's half of a good negotiation; fills the contexts the server
// receives and sends with.  With `early`, a record carrying it follows the
// last negotiation message in the same segment.
bool Initiate(int fd, StreamContext** rx, StreamContext** tx, const Bytes* early = nullptr) {
  KeyContext* kx = nullptr;
  uint8_t buf[512];
  unsigned n = sizeof buf;
  bool ok = keyex_init(&kx, kScriptPassword) == 0 && keyex_produce(kx, buf, &n) == 1 &&
            qmapi_test::SendSome(fd, buf, n) == static_cast<ssize_t>(n);
  int status = 2;
  while (ok && status == 2) {
    ssize_t got = qmapi_test::ReceiveSome(fd, buf, sizeof buf);
    ok = got > 0;
    if (ok) status = keyex_process(kx, buf, static_cast<int>(got));
  }
  n = sizeof buf;
  ok = ok && status == 1 && keyex_produce(kx, buf, &n) == 0;
  Bytes out(buf, buf + (ok ? n : 0));
  unsigned m = sizeof buf;
  ok = ok && keyex_get_keying_material(kx, buf, &m) == 0 &&
       strenc_setup(rx, tx, buf, m, 'D', nullptr, nullptr) == 1;
  if (ok && early) {
    size_t at = out.size();
    out.resize(at + codec_record_size(early->size()));
    codec_record_encode(early->data(), early->size(), *tx, out.data() + at);
  }
  ok = ok && qmapi_test::SendSome(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  keyex_free(&kx);
  return ok;
}

// A reply body as it goes on the wire: retval(12) errval(12).
Bytes Body(int retval) {
  Bytes b(24, 0);
  std::string text = std::to_string(retval);
  std::copy(text.begin(), text.end(), b.begin());
  b[12] = '0';
  return b;
}

// Records of these bodies, built in sequence on tx.
Bytes Records(StreamContext* tx, std::initializer_list<Bytes> bodies) {
  Bytes out;
  for (const Bytes& b : bodies) {
    size_t at = out.size();
    out.resize(at + codec_record_size(b.size()));
    codec_record_encode(b.data(), b.size(), tx, out.data() + at);
  }
  return out;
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
  while (qmapi_test::ReceiveSome(fd, sink, sizeof sink) > 0) {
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
    qmapi_test::SendSome(fd, m1.data(), m1.size());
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
    qmapi_test::SendSome(fd, header, sizeof header);
    Drain(fd);
  }));
  ExpectPingFails(server, EMSGSIZE);
}

// Record bytes that arrive in one segment with the negotiation's last
// message belong to the record layer, not to the negotiation.
TEST(NegotiatedPeer, RecordBytesAfterTheLastMessageAreKept) {
  const Bytes early = Body(5);
  ScriptedServer server([&](int fd) {
    StreamContext *rx = nullptr, *tx = nullptr;
    if (Initiate(fd, &rx, &tx, &early)) Drain(fd);
    strenc_free(&rx);
    strenc_free(&tx);
  });
  int err = 0;
  int fd = BoundedConnect(server.port(), kScriptPassword, &err);
  ASSERT_GE(fd, 0) << "errno " << err;
  EXPECT_EQ(rem_ping(fd), 5);
  conn_close(fd);
}

// One reply is one record: a surplus record, in the same segment or later,
// is never taken for the next request's reply.
TEST(NegotiatedPeer, SurplusRecordsBreakTheConnection) {
  struct Case {
    const char* name;
    bool same_segment;
  } cases[] = {{"same segment", true}, {"a moment later", false}};
  for (const Case& c : cases) {
    ScriptedServer server(AfterOneRequest([&](int fd, StreamContext* tx) {
      if (c.same_segment) {
        Bytes both = Records(tx, {Body(7), Body(9)});
        qmapi_test::SendSome(fd, both.data(), both.size());
      } else {
        Bytes first = Records(tx, {Body(7)});
        qmapi_test::SendSome(fd, first.data(), first.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Bytes late = Records(tx, {Body(9)});
        qmapi_test::SendSome(fd, late.data(), late.size());
      }
      Drain(fd);
    }));
    int err = 0;
    int fd = BoundedConnect(server.port(), kScriptPassword, &err);
    ASSERT_GE(fd, 0) << "errno " << err;
    LogWatch log;
    int first = rem_ping(fd);
    if (c.same_segment) {
      EXPECT_EQ(first, -1) << c.name;
      EXPECT_EQ(errno, EPROTO) << c.name;
    } else {
      EXPECT_EQ(first, 7) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    errno = 0;
    EXPECT_EQ(rem_ping(fd), -1) << c.name;
    EXPECT_EQ(errno, EPROTO) << c.name;
    EXPECT_EQ(rem_fault_of(fd), rem_fault::invalid_reply) << c.name;
    EXPECT_TRUE(log.Contains("401 Internal error: ")) << c.name;
    conn_close(fd);
  }
}

}  // namespace
