// Connections that go wrong: the emulator's failure scenarios, servers
// that are gone or silent, descriptors that were never opened.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "common/emulator.h"
#include "common/sockets.h"
#include "protocol/channel.h"
#include "protocol/remote.h"
#include "support/platform/net.h"

namespace {

using qmapi_test::ClearTestConfig;
using qmapi_test::Emulator;
using qmapi_test::LogWatch;
using qmapi_test::WriteTestConfig;

class Failures : public ::testing::Test {
 protected:
  void TearDown() override { ClearTestConfig(); }
  // The emulator is returned with new, and callers own it through a unique_ptr.
  static Emulator* With(qmsim::Scenario scenario) {
    qmsim::Options options;
    options.scenario = scenario;
    return new Emulator(options);
  }
};

TEST_F(Failures, HandshakeScenarios) {
  struct Case {
    const char* name;
    qmsim::Scenario scenario;
    int err;
    const char* message;
  };
  // Each scenario starts from its defaults and has exactly one failure turned on.
  qmsim::Scenario closed, short43, long45, digest, refuse;
  closed.close_on_accept = true;
  short43.challenge_length = 43;
  long45.challenge_length = 45;
  digest.bad_challenge_digest = true;
  refuse.refuse = true;
  // A challenge of 43 or 45 bytes is logged as a short packet and gives EINVAL. A bad digest, an
  // immediate close and a refusal give EACCES. Only the first three cases check the log.
  const Case cases[] = {
      {"closed at once", closed, EACCES, nullptr},
      {"43-byte challenge", short43, EINVAL, "401 Internal error: short packet - 43 bytes (rx_rem_challenge)"},
      {"45-byte challenge", long45, EINVAL, "401 Internal error: short packet - 45 bytes (rx_rem_challenge)"},
      {"wrong digest", digest, EACCES, "510 Management - Incorrect Data Checksum"},
      {"refused", refuse, EACCES, nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Emulator> emu(With(c.scenario));
    int before = conn_count();
    LogWatch log;
    // errno is cleared first, so a value left from an earlier case cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(emu->Connect(), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
    if (c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << c.name << "\n" << log.Text();
    }
    // A failed handshake must leave the connection list the size it was before.
    EXPECT_EQ(conn_count(), before) << c.name;
  }
}

TEST_F(Failures, WrongPasswordFailsTheChallengeDigest) {
  Emulator emu;
  LogWatch log;
  errno = 0;
  EXPECT_EQ(rem_connect("127.0.0.1", emu.port(), "not the password"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(log.Contains("510 Management - Incorrect Data Checksum"));
  // The rejected password must not show up in the log text.
  EXPECT_FALSE(log.Contains("not the password"));
}

TEST_F(Failures, ReplyIntegrity) {
  qmsim::Scenario echo, digest;
  echo.bad_reply_echo = true;
  digest.bad_reply_digest = true;
  struct Case {
    qmsim::Scenario scenario;
    const char* message;
  } cases[] = {{echo, "511 Management - Incorrect Challenge"}, {digest, "510 Management - Incorrect Data Checksum"}};
  for (const Case& c : cases) {
    std::unique_ptr<Emulator> emu(With(c.scenario));
    int fd = emu->Connect();
    ASSERT_GE(fd, 0);
    LogWatch log;
    errno = 0;
    // A bad echo is logged with 511 and a bad digest with 510. Both make the call fail with
    // EACCES, and sysdesc fails the same way after it.
    EXPECT_EQ(rem_ping(fd), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    char desc[REM_SYSDESC_SIZE + 1];
    errno = 0;
    EXPECT_EQ(rem_sysdesc(fd, desc), -1);
    EXPECT_EQ(errno, EACCES);
    // A rejected reply leaves the connection registered for its owner.
    EXPECT_NE(find_conn(fd), nullptr);
    rem_disc(fd);
  }
}

TEST_F(Failures, StatusReplyOfSixteenBytes) {
  qmsim::Scenario s;
  s.stat_16_bytes = true;
  std::unique_ptr<Emulator> emu(With(s));
  int fd = emu->Connect();
  ASSERT_GE(fd, 0);
  LogWatch log;
  struct stat st;
  errno = 0;
  // A 16-byte status reply is logged as a short packet and fails with EINVAL. The connection still
  // closes normally afterwards.
  EXPECT_EQ(rem_stat(fd, (emu->layout().state + "/gwconsock").c_str(), &st), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.Contains("401 Internal error: short packet - 16 bytes (rx_rem_stat)")) << log.Text();
  EXPECT_EQ(rem_disc(fd), 0);
}

TEST_F(Failures, DroppedConnection) {
  qmsim::Scenario s;
  s.drop_after_requests = 2;
  std::unique_ptr<Emulator> emu(With(s));
  int fd = emu->Connect();
  ASSERT_GE(fd, 0);
  // The emulator answers two requests and then drops the link, so the third ping is the first to
  // fail. It fails with EPIPE.
  EXPECT_EQ(rem_ping(fd), 0);
  EXPECT_EQ(rem_ping(fd), 0);
  LogWatch log;
  errno = 0;
  EXPECT_EQ(rem_ping(fd), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(log.Contains("301 Internal warning: net read failed (line ")) << log.Text();
  // Writing to the closed connection fails too, without killing the process.
  char area[8];
  int r = 0;
  // This retries up to three times and stops at the first -1.
  for (int i = 0; i < 3 && r != -1; ++i) r = rem_read(fd, area, 8);
  EXPECT_EQ(r, -1);
  rem_disc(fd);
  // rem_disc removes the entry even though the link was already dead.
  EXPECT_EQ(find_conn(fd), nullptr);
}

TEST_F(Failures, SilentServerTimesOut) {
  // The connect time-out bounds the whole handshake, not the network
  // time-out of requests.
  WriteTestConfig("qmgmt.timeout = 5\nqmgmt.connect_timeout = 1\n");
  qmsim::Scenario s;
  s.silence = true;
  std::unique_ptr<Emulator> emu(With(s));
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(emu->Connect(), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  auto took = std::chrono::steady_clock::now() - start;
  // Elapsed time between about one and 2.5 seconds shows the one-second connect time-out was
  // applied, not the five-second network one.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // Both values come from the test configuration written above.
  EXPECT_EQ(network_timeout_seconds(), 5);
  EXPECT_EQ(connect_timeout_seconds(), 1);
}

TEST_F(Failures, ServerGoneIsRefusedAtOnce) {
  // A port that was just free: nothing listens there.
  unsigned short port = 0;
  qmapi_test::CloseSocket(qmapi_test::ListenLoopback(-1, &port));
  errno = 0;
  EXPECT_EQ(rem_connect("127.0.0.1", port, "pw"), -1);
  // The refusal arrives with no time-out wait.
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Failures, ConnectTimeOut) {
  WriteTestConfig("qmgmt.connect_timeout = 1\n");
  // A listener that never accepts, with its queue full: further handshakes
  // are not answered, so the connect can only time out.
  unsigned short port = 0;
  int s = qmapi_test::ListenLoopback(0, &port);
  std::vector<int> fillers;
  // These non-blocking connects are only started and never completed, so they take up the
  // listener's queue.
  for (int i = 0; i < 4; ++i) {
    int f = plat_socket_tcp();
    plat_set_nonblocking(f, true);
    plat_connect_start(f, qmapi_test::LoopbackAddress(), port);
    fillers.push_back(f);
  }
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  int fd = rem_connect("127.0.0.1", port, "pw");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // The connect gave up near its one-second time-out and did not wait for some longer default.
  EXPECT_LT(took, std::chrono::seconds(5));
  for (int f : fillers) qmapi_test::CloseSocket(f);
  qmapi_test::CloseSocket(s);
}

TEST_F(Failures, BadHostNames) {
  errno = 0;
  // An empty host and a null host are both rejected with EFAULT before any network step.
  EXPECT_EQ(rem_connect("", 1, "pw"), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(rem_connect(nullptr, 1, "pw"), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(Failures, UnknownDescriptor) {
  // A descriptor number that no connection in this process uses.
  const int fd = 987654;
  char area[REM_SYSDESC_SIZE + 1];
  struct stat st;
  struct Call {
    const char* name;
    // All calls share one signature so the capture-free lambdas convert to plain function pointers
    // in the table.
    long (*call)(int, char*, struct stat*);
  } calls[] = {
      {"open", [](int f, char*, struct stat*) -> long { return rem_open(f, "/x", 0, 0600); }},
      {"close", [](int f, char*, struct stat*) -> long { return rem_close(f); }},
      {"read", [](int f, char* a, struct stat*) -> long { return rem_read(f, a, 4); }},
      {"write", [](int f, char* a, struct stat*) -> long { return rem_write(f, a, 4); }},
      {"stat", [](int f, char*, struct stat* s) -> long { return rem_stat(f, "/x", s); }},
      {"lseek", [](int f, char*, struct stat*) -> long { return rem_lseek(f, 0, 0); }},
      {"gwstart", [](int f, char*, struct stat*) -> long { return rem_gwstart(f); }},
      {"system", [](int f, char*, struct stat*) -> long { return rem_system(f, "true"); }},
      {"ping", [](int f, char*, struct stat*) -> long { return rem_ping(f); }},
      {"hostaddr", [](int f, char* a, struct stat*) -> long { return rem_hostaddr(f, a); }},
      {"hostname", [](int f, char* a, struct stat*) -> long { return rem_hostname(f, a); }},
      {"sysdesc", [](int f, char* a, struct stat*) -> long { return rem_sysdesc(f, a); }},
  };
  for (const Call& c : calls) {
    LogWatch log;
    errno = 0;
    // Each of the twelve calls fails with EBADF and logs that no connection block was found.
    EXPECT_EQ(c.call(fd, area, &st), -1) << c.name;
    EXPECT_EQ(errno, EBADF) << c.name;
    EXPECT_TRUE(log.Contains("401 Internal error: lost connection block")) << c.name;
  }
  LogWatch log;
  errno = 0;
  EXPECT_EQ(rem_disc(fd), -1);
  EXPECT_EQ(errno, EBADF);
  // rem_disc logs its own message, which includes the current size of the connection list.
  EXPECT_TRUE(log.Contains("401 Internal error: rem_disc failed to find fd=987654 -- list size is " +
                           std::to_string(conn_count())));
  errno = 0;
  EXPECT_EQ(conn_close(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log.Contains("401 Internal error: lost connection block for fd=987654, "));
}

// After a successful rem_disc the descriptor is unknown: later calls fail with EBADF, and a second
// rem_disc returns -1.
TEST_F(Failures, DisconnectedDescriptorIsForgotten) {
  Emulator emu;
  int fd = emu.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rem_disc(fd), 0);
  EXPECT_EQ(rem_ping(fd), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(rem_disc(fd), -1);
}

}  // namespace
