// The proxy factories' pure parts: the proxy command's expansion (no host
// text can add a command), ssh's arguments for jump hosts, which addresses
// stay within the site; and a proxy process that is reaped whatever it does.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "common/testenv.h"
#include "qmapi/qmtunnel.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(Tunnel, ProxyCommandExpansionQuotesWhatItInserts) {
  struct Case {
    const char* command;
    const char* host;
    const char* expected;  // nullptr: refused with EINVAL
  } cases[] = {
      {"ssh -W %h:%p bastion", "fw1", "ssh -W 'fw1':'418' bastion"},
      {"nc %h %p", "10.0.0.1", "nc '10.0.0.1' '418'"},
      {"echo 100%% %h", "fw", "echo 100% 'fw'"},
      {"nc %h %p", "fw;rm -rf /", "nc 'fw;rm -rf /' '418'"},
      {"nc %h %p", "a'b$(id)`x`", "nc 'a'\\''b$(id)`x`' '418'"},
      {"ssh -l %r %h", "fw", nullptr},
      {"nc %h %", "fw", nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    errno = 0;
    bool ok = QMAPI::ExpandProxyCommand(c.command, c.host, 418, out);
    if (c.expected) {
      EXPECT_TRUE(ok) << c.command;
      EXPECT_EQ(out, c.expected) << c.command;
    } else {
      EXPECT_FALSE(ok) << c.command;
      EXPECT_EQ(errno, EINVAL) << c.command;
    }
  }
}

TEST(Tunnel, JumpCommandArguments) {
  using V = std::vector<std::string>;
  QMAPI::TunnelOptions plain;
  QMAPI::TunnelOptions batch;
  batch.ssh = "/opt/ssh";
  batch.batchMode = true;
  batch.connectTimeout = 7;
  struct Case {
    V hops;
    const char* host;
    const QMAPI::TunnelOptions* options;
    V expected;  // empty: refused with EINVAL
  } cases[] = {
      {{"bastion"}, "10.0.0.1", &plain, {"ssh", "-W", "10.0.0.1:418", "--", "bastion"}},
      {{"admin@bastion:2222"}, "fw1", &batch,
       {"/opt/ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=7", "-p", "2222", "-W", "fw1:418",
        "--", "admin@bastion"}},
      {{"a@first", "second:22", "u@[2001:db8::9]:2200"}, "fd00::1", &plain,
       {"ssh", "-J", "a@first,second:22", "-p", "2200", "-W", "[fd00::1]:418", "--",
        "u@2001:db8::9"}},
      {{}, "fw", &plain, {}},
      {{"-oProxyCommand=evil"}, "fw", &plain, {}},
      {{"bastion"}, "-oProxyCommand=evil", &plain, {}},
      {{"bas tion"}, "fw", &plain, {}},
      {{"bastion:22x"}, "fw", &plain, {}},
      {{"bastion"}, "fw\n", &plain, {}},
  };
  for (const Case& c : cases) {
    V argv;
    errno = 0;
    bool ok = QMAPI::JumpCommand(c.hops, c.host, 418, *c.options, argv);
    EXPECT_EQ(ok, !c.expected.empty()) << c.host;
    if (ok) {
      EXPECT_EQ(argv, c.expected) << c.host;
    } else {
      EXPECT_EQ(errno, EINVAL) << c.host;
    }
  }
}

TEST(Tunnel, SiteLocalAddresses) {
  struct Case {
    const char* host;
    int expected;
  } cases[] = {
      {"127.0.0.1", 1},      {"127.8.9.10", 1},     {"10.200.0.1", 1},   {"172.16.0.1", 1},
      {"172.31.255.255", 1}, {"172.32.0.1", 0},     {"172.15.0.1", 0},   {"192.168.1.1", 1},
      {"192.169.0.1", 0},    {"169.254.3.4", 1},    {"100.64.0.1", 0},   {"8.8.8.8", 0},
      {"::1", 1},            {"[fd12::1]", 1},      {"fc00::5", 1},      {"fe80::1", 1},
      {"fec0::1", 0},        {"2001:db8::1", 0},    {"::ffff:10.0.0.1", 1},
      {"::ffff:8.8.4.4", 0}, {"localhost", 1},
  };
  for (const Case& c : cases) {
    std::string outside;
    EXPECT_EQ(QMAPI::IsSiteLocal(c.host, &outside), c.expected) << c.host;
    if (c.expected == 0) {
      EXPECT_FALSE(outside.empty()) << c.host;
    }
  }
  std::string outside;
  EXPECT_EQ(QMAPI::IsSiteLocal("8.8.8.8", &outside), 0);
  EXPECT_EQ(outside, "8.8.8.8");
}

// A proxy process that fails at once is reported and reaped; one that
// ignores the end of its input and SIGTERM is killed; neither is left.
// Proxy processes (and the shell of these commands) exist only on POSIX.
#if !defined(_WIN32)
TEST(Tunnel, ProxyProcessesAreReapedWhateverTheyDoPosix) {
  struct Case {
    const char* command;
    int reported;  // the exit status reported, 0 for none (ended by us)
    int max_ms;
  } cases[] = {
      {"exit 7", 7, 1500},
      {"cat >/dev/null", 0, 1500},
      {"trap '' TERM; while :; do sleep 1; done", 0, 3500},
  };
  for (const Case& c : cases) {
    int reported = 0;
    QMAPI::StreamFactory factory =
        QMAPI::ProxyCommandFactory(c.command, "fw", [&](int status) { reported = status; });
    FirewallAdmin admin;
    admin.SetTimeouts(1, 1);
    auto start = Clock::now();
    bool raised = false;
    try {
      EXPECT_FALSE(admin.ConnectVia("fw", "pw", 0, factory));
    } catch (const QVException&) {
      raised = true;
    }
    EXPECT_TRUE(raised) << c.command;
    // The handshake's second plus the process's end.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000 + c.max_ms)) << c.command;
    EXPECT_EQ(reported, c.reported) << c.command;
  }
}
#endif

}  // namespace
