// qmc through a real OpenSSH server on loopback: -J and --proxy-command
// against the emulator in both protection modes, every connection (the
// gateway-control one too) through the tunnel, a bastion that refuses, a
// proxy command that ends at once, a tunnel cut in the middle of a
// transfer, and --require-tunnel.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testenv.h"
#include "sshd_fixture.h"
#include "tools/qmc_run.h"

namespace {

using qmc_test::Firewall;
using qmc_test::HasField;
using qmc_test::Result;
using Clock = std::chrono::steady_clock;

std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

class QmcSsh : public ::testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    std::string why;
    if (!ssh_test::SshServer::Available(why)) GTEST_SKIP() << why;
    sshd_ = std::make_unique<ssh_test::SshServer>();
    ASSERT_TRUE(sshd_->ready());
  }
  qmsim::Options Mode(qmsim::Options o = {}) const {
    o.negotiate = GetParam();
    return o;
  }
  // qmc with the test's ssh configuration.
  Result Run(const Firewall& fw, const std::vector<std::string>& more,
             const std::string& ssh = "") {
    std::vector<std::string> args = {"--host", fw.host(), "--password-file", fw.password_file(),
                                     "--timeout", "20"};
    args.insert(args.end(), more.begin(), more.end());
    return qmc_test::RunQmc(args, {{"QMC_SSH", ssh.empty() ? sshd_->ssh() : ssh}}, "", 60000);
  }
  std::string Proxy(const std::string& before = "") const {
    return before + sshd_->ssh() + " -W %h:%p -p " + std::to_string(sshd_->port()) + " 127.0.0.1";
  }
  std::unique_ptr<ssh_test::SshServer> sshd_;
};

TEST_P(QmcSsh, InfoSaysWhatProtectsTheConnection) {
  Firewall fw("correct horse", Mode());
  const std::string mode = GetParam() ? "\"negotiated\"" : "\"password\"";
  const std::string cipher = GetParam() == 'R' ? "\"RC2/40\"" : "\"DES\"";
  struct Case {
    std::vector<std::string> how;
    const char* kind;
  } cases[] = {
      {{"-J", sshd_->jump()}, "\"jump\""},
      {{"--proxy-command", Proxy()}, "\"proxy-command\""},
      {{}, "null"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.how;
    args.insert(args.end(), {"--json", "info"});
    Result r = Run(fw, args);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(HasField(r.out, "state", "3")) << r.out;
    EXPECT_NE(r.out.find("\"protection\":{\"mode\":" + mode + ",\"cipher\":" + cipher), std::string::npos)
        << r.out;
    if (std::string(c.kind) == "null") {
      EXPECT_TRUE(HasField(r.out, "tunnel", "null")) << r.out;
    } else {
      EXPECT_NE(r.out.find("\"tunnel\":{\"kind\":" + std::string(c.kind)), std::string::npos) << r.out;
    }
  }
  Result text = Run(fw, {"-J", sshd_->jump(), "info"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  EXPECT_NE(text.out.find(GetParam() ? "negotiated: " : "password mode: DES records, MD5 checksum"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("ssh -J " + sshd_->jump()), std::string::npos) << text.out;
}

TEST_P(QmcSsh, RoundTripAndGatewayThroughTheTunnel) {
  Firewall fw("correct horse", Mode());
  std::string dir = qmapi_test::MakeTempDir("sshrt");
  std::string data(50000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  qmapi_test::WriteFile(dir + "/blob", data);
  Result push = Run(fw, {"-J", sshd_->jump(), "push", dir + "/blob", "blob"});
  ASSERT_EQ(push.status, 0) << Describe(push);
  Result pull = Run(fw, {"--proxy-command", Proxy(), "pull", "blob", dir + "/back"});
  ASSERT_EQ(pull.status, 0) << Describe(pull);
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/back"), data);
  // Segmented: several management connections at once, each a tunnel.
  Result seg = Run(fw, {"-J", sshd_->jump(), "pull", "--segments", "3", "--block-size", "4096",
                        "blob", dir + "/seg"});
  ASSERT_EQ(seg.status, 0) << Describe(seg);
  EXPECT_EQ(qmapi_test::ReadFile(dir + "/seg"), data);

  // Stopping and starting the gateway talk to its control service: the
  // second connection, which must come through the tunnel as well.
  Result stop = Run(fw, {"-J", sshd_->jump(), "--yes", "gateway", "stop"});
  ASSERT_EQ(stop.status, 0) << Describe(stop);
  Result down = Run(fw, {"-J", sshd_->jump(), "--json", "gateway", "status"});
  EXPECT_TRUE(HasField(down.out, "up", "false")) << Describe(down);
  std::string ports = dir + "/ports";
  Result start = Run(fw, {"--proxy-command", Proxy("echo %p >>" + ports + "; exec "), "gateway", "start"});
  ASSERT_EQ(start.status, 0) << Describe(start);
  std::string asked = qmapi_test::ReadFile(ports);
  EXPECT_NE(asked.find(std::to_string(fw.port()) + "\n"), std::string::npos) << asked;
  EXPECT_NE(asked.find(std::to_string(fw.port() - 2) + "\n"), std::string::npos) << asked;
  Result up = Run(fw, {"-J", sshd_->jump(), "--json", "gateway", "status"});
  EXPECT_TRUE(HasField(up.out, "up", "true")) << Describe(up);
}

INSTANTIATE_TEST_SUITE_P(Modes, QmcSsh, ::testing::Values('\0', 'R'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string(info.param ? "NegotiatedRc2" : "Password");
                         });

class QmcSshFailure : public QmcSsh {};

// A tunnel that cannot be had is a connection failure (status 3) that
// names the tunnel; a proxy command that does not expand is a usage error.
TEST_P(QmcSshFailure, TunnelsThatFail) {
  Firewall fw("correct horse", Mode());
  struct Case {
    std::vector<std::string> how;
    std::string ssh;
    int status;
    const char* says;
  } cases[] = {
      {{"-J", sshd_->jump()}, sshd_->ssh_wrong_key(), 3, "through ssh -J 127.0.0.1"},
      {{"--proxy-command", "exit 7"}, "", 3, "exited with status 7"},
      {{"--proxy-command", "ssh -l %r %h"}, "", 2, "only %h, %p and %% are expanded"},
      {{"-J", "-oProxyCommand=x"}, "", 2, "each jump host is"},
      {{"-J", sshd_->jump()}, "/nonexistent/ssh", 3, "cannot start it"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.how;
    args.push_back("info");
    auto start = Clock::now();
    Result r = Run(fw, args, c.ssh);
    EXPECT_EQ(r.status, c.status) << Describe(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Describe(r);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  }
  // The refused key: ssh's own reason stays visible too.
  Result refused = Run(fw, {"-J", sshd_->jump(), "info"}, sshd_->ssh_wrong_key());
  EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << Describe(refused);
  EXPECT_NE(refused.err.find("exited with status 255"), std::string::npos) << Describe(refused);
}

// The ssh process dies in the middle of a transfer: status 3, and nothing
// half-done on either side.
TEST_P(QmcSshFailure, TunnelThatDiesInATransfer) {
  qmsim::Options slow;
  slow.link.bandwidth_mbit = 8;  // 1 MB/s: the 6 MB file takes seconds
  Firewall fw("correct horse", Mode(slow));
  std::string dir = qmapi_test::MakeTempDir("sshcut");
  std::string big(6 << 20, 'b');
  qmapi_test::WriteFile(dir + "/big", big);
  qmapi_test::WriteFile(fw.root() + "/big", big);
  qmapi_test::WriteFile(fw.root() + "/kept", "the old content\n");
  std::string pid_file = dir + "/proxy.pid";
  std::string proxy = Proxy("echo $$ >>" + pid_file + "; exec ");

  struct Case {
    const char* name;
    std::vector<std::string> command;
  } cases[] = {
      {"push", {"push", dir + "/big", "kept"}},
      {"pull", {"pull", "big", dir + "/pulled"}},
  };
  for (const Case& c : cases) {
    unlink(pid_file.c_str());
    std::vector<std::string> args = {"--host", fw.host(), "--password-file", fw.password_file(),
                                     "--timeout", "20", "--no-progress", "--proxy-command", proxy};
    args.insert(args.end(), c.command.begin(), c.command.end());
    qmc_test::Background qmc(args, {});
    // Once about a megabyte has gone through, the tunnel's ssh is killed.
    auto until = Clock::now() + std::chrono::seconds(30);
    uint64_t moved = 0;
    while (Clock::now() < until) {
      moved = fw.server().RequestCount(std::string(c.name) == "push" ? 'F' : 'E');
      if (moved >= 64) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string pids = qmapi_test::ReadFile(pid_file);
    ASSERT_FALSE(pids.empty()) << c.name;
    pid_t ssh_pid = static_cast<pid_t>(std::stol(pids));
    ASSERT_EQ(kill(ssh_pid, SIGKILL), 0) << c.name;
    Result r = qmc.Stop(0, 30000);
    EXPECT_EQ(r.status, 3) << c.name << ": " << Describe(r);
    EXPECT_EQ(qmapi_test::ReadFile(fw.root() + "/kept"), "the old content\n") << c.name;
    EXPECT_NE(access((dir + "/pulled").c_str(), F_OK), 0) << c.name;
    // No temporary file left beside either destination.
    for (const std::string& where : {fw.root(), dir}) {
      Result ls = qmc_test::RunProgram("/bin/ls", {"-a", where});
      EXPECT_EQ(ls.out.find(".qm"), std::string::npos) << c.name << " " << where << ":\n" << ls.out;
    }
  }
}

// --require-tunnel refuses an address outside the private ranges before any
// traffic (status 2), and lets the same address through a tunnel.
TEST_P(QmcSshFailure, RequireTunnel) {
  Firewall fw("correct horse", Mode());
  std::vector<std::string> base = {"--password-file", fw.password_file(), "--timeout", "20",
                                   "--require-tunnel"};
  std::string port = std::to_string(fw.port());
  // 192.0.2.1 (a documentation address) is never reached: refused first, or
  // replaced by the loopback address in the proxy command.
  std::vector<std::string> refused = base;
  refused.insert(refused.end(), {"--host", "192.0.2.1:" + port, "info"});
  auto start = Clock::now();
  Result r = qmc_test::RunQmc(refused);
  EXPECT_EQ(r.status, 2) << Describe(r);
  EXPECT_NE(r.err.find("refusing to connect without a tunnel"), std::string::npos) << Describe(r);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  std::vector<std::string> tunnelled = base;
  tunnelled.insert(tunnelled.end(),
                   {"--host", "192.0.2.1:" + port, "--proxy-command",
                    sshd_->ssh() + " -W 127.0.0.1:%p -p " + std::to_string(sshd_->port()) + " 127.0.0.1",
                    "--json", "info"});
  Result ok = qmc_test::RunQmc(tunnelled);
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_NE(ok.out.find("\"tunnel\":{\"kind\":\"proxy-command\""), std::string::npos) << ok.out;

  // Loopback needs no tunnel; a profile can ask for one.
  std::vector<std::string> local = base;
  local.insert(local.end(), {"--host", fw.host(), "info"});
  EXPECT_EQ(qmc_test::RunQmc(local).status, 0);
  std::string profile = qmapi_test::MakeTempDir("sshprof") + "/hosts";
  qmapi_test::WriteFile(profile, "far 192.0.2.1:" + port + " " + fw.password_file() +
                                     " require-tunnel=yes\n"
                                     "via 192.0.2.1:" + port + " " + fw.password_file() +
                                     " proxy-command=\"" + sshd_->ssh() + " -W 127.0.0.1:%p -p " +
                                     std::to_string(sshd_->port()) + " 127.0.0.1\" require-tunnel=yes\n");
  Result far = qmc_test::RunQmc({"--profile", profile, "--host", "far", "info"});
  EXPECT_EQ(far.status, 2) << Describe(far);
  Result via = qmc_test::RunQmc({"--profile", profile, "--host", "via", "--timeout", "20", "info"});
  EXPECT_EQ(via.status, 0) << Describe(via);
}

INSTANTIATE_TEST_SUITE_P(Modes, QmcSshFailure, ::testing::Values('\0'),
                         [](const ::testing::TestParamInfo<char>&) { return std::string("Password"); });

}  // namespace
