// qmc through a proxy that cuts, silences or slows the connection: a
// transfer never leaves half a file on either side, a silent firewall ends
// qmc with status 3 within the time-out plus a second, an interrupted
// transfer cleans up and ends with 130, and only a rejected password is
// status 4.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_proxy.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "qmc_run.h"

using qmapi_test::Direction;
using qmapi_test::Fault;
using qmapi_test::FaultKind;
using qmapi_test::FaultProxy;
using qmc_test::Firewall;
using qmc_test::Result;
using Clock = std::chrono::steady_clock;

namespace {

const int kTimeout = 2;  // seconds, the --timeout of every faulty run

std::string Describe(const Result& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The names in a directory, for "nothing else was left behind".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file's content when short, else its size: failures stay readable.
std::string Content(const std::string& path) {
  std::string c = qmapi_test::ReadFile(path);
  return c.size() <= 64 ? c : "<" + std::to_string(c.size()) + " bytes>";
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return data;
}

qmsim::Options Mode(char negotiate) {
  qmsim::Options o;
  o.negotiate = negotiate;
  return o;
}

class QmcFaults : public ::testing::Test {
 protected:
  explicit QmcFaults(char negotiate = 0)
      : fw("correct horse", Mode(negotiate)), proxy(std::make_unique<FaultProxy>(fw.port())) {
    mkdir((fw.root() + "/etc").c_str(), 0755);
    local_dir = qmapi_test::MakeTempDir("faults");
  }

  std::vector<std::string> Args(const std::vector<std::string>& more) {
    std::vector<std::string> all = {"--host", "127.0.0.1:" + std::to_string(proxy->port()),
                                    "--password-file", fw.password_file(), "--timeout",
                                    std::to_string(kTimeout)};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // Runs qmc through the proxy; `seconds` is how long it went on after the
  // fault hit (the whole run when it never did), so that the start-up of a
  // slow build does not count.
  Result Run(const std::vector<std::string>& more, double* seconds = nullptr) {
    auto start = Clock::now();
    std::atomic<bool> done{false};
    Clock::time_point hit = start;
    FaultProxy* watched = proxy.get();
    std::thread watch([&] {
      while (!done) {
        auto conns = watched->Connections();
        if (!conns.empty() && conns[0].fault_hit) {
          hit = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Result r = qmc_test::RunQmc(Args(more), {}, "", 30000);
    done = true;
    watch.join();
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - hit).count();
    return r;
  }

  // Bytes the firewall sent on the first connection of a clean run.
  uint64_t CleanBytesToClient(const std::vector<std::string>& more) {
    FaultProxy clean(fw.port());
    std::vector<std::string> args = {"--host", "127.0.0.1:" + std::to_string(clean.port()),
                                     "--password-file", fw.password_file()};
    args.insert(args.end(), more.begin(), more.end());
    Result r = qmc_test::RunQmc(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    return clean.Connections().at(0).to_client;
  }

  // A fresh proxy whose first connection meets the fault.
  void Hit(FaultKind kind, Direction direction, uint64_t offset) {
    proxy = std::make_unique<FaultProxy>(fw.port());
    Fault f;
    f.kind = kind;
    f.direction = direction;
    f.offset = offset;
    f.connection = 1;  // a connection made to clean up is not hit
    proxy->SetFault(f);
  }

  Firewall fw;
  std::unique_ptr<FaultProxy> proxy;
  std::string local_dir;
};

TEST_F(QmcFaults, BrokenPullLeavesTheOldLocalFileAndNoOther) {
  const std::string data = Pattern(300000);
  qmapi_test::WriteFile(fw.root() + "/etc/big.bin", data);
  const std::string dest = local_dir + "/big.bin";
  uint64_t total = CleanBytesToClient({"pull", "etc/big.bin", local_dir + "/clean.bin"});
  ASSERT_TRUE(qmapi_test::ReadFile(local_dir + "/clean.bin") == data);
  unlink((local_dir + "/clean.bin").c_str());

  struct Case {
    FaultKind kind;
    const char* message;
  } cases[] = {{FaultKind::kCut, "connection lost"},
               {FaultKind::kReset, "connection lost"},
               {FaultKind::kSilence, "not responding"}};
  for (const auto& c : cases) {
    qmapi_test::WriteFile(dest, "the old copy");
    Hit(c.kind, Direction::kToClient, total * 6 / 10);
    double seconds = 0;
    Result r = Run({"pull", "etc/big.bin", dest}, &seconds);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find(c.message), std::string::npos);
    EXPECT_EQ(Content(dest), "the old copy");
    EXPECT_EQ(Names(local_dir), std::vector<std::string>{"big.bin"});
    EXPECT_LT(seconds, kTimeout + 1.0);
  }
}

TEST_F(QmcFaults, BrokenPushLeavesTheOldRemoteFileAndNoOther) {
  const std::string data = Pattern(300000);
  const std::string src = local_dir + "/rules.bin";
  qmapi_test::WriteFile(src, data);
  const std::string remote = fw.root() + "/etc/rules.bin";
  qmapi_test::WriteFile(remote, "old rules");
  chmod(remote.c_str(), 0640);

  uint64_t total = 0;
  {
    FaultProxy clean(fw.port());
    Result r = qmc_test::RunQmc({"--host", "127.0.0.1:" + std::to_string(clean.port()),
                                 "--password-file", fw.password_file(), "push", src, "etc/rules.bin"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    total = clean.Connections().at(0).to_server;
  }
  // Replaced whole, with the permission bits of the file it replaced
  // (which Windows files do not have).
  EXPECT_TRUE(qmapi_test::ReadFile(remote) == data);
#if !defined(_WIN32)
  struct stat st;
  ASSERT_EQ(stat(remote.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif

  for (FaultKind kind : {FaultKind::kCut, FaultKind::kSilence}) {
    qmapi_test::WriteFile(remote, "old rules");
    Hit(kind, Direction::kToServer, total * 6 / 10);
    double seconds = 0;
    Result r = Run({"push", src, "etc/rules.bin"}, &seconds);
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Content(remote), "old rules");
    EXPECT_EQ(Names(fw.root() + "/etc"), std::vector<std::string>{"rules.bin"});
    EXPECT_EQ(r.err.find("could not remove"), std::string::npos);
    EXPECT_LT(seconds, kTimeout + 1.0);
  }

  // --inplace writes straight into the file: a cut leaves it short.
  qmapi_test::WriteFile(remote, "old rules");
  Hit(FaultKind::kCut, Direction::kToServer, total * 6 / 10);
  EXPECT_EQ(Run({"push", "--inplace", src, "etc/rules.bin"}).status, 3);
  EXPECT_NE(Content(remote), "old rules");
  EXPECT_FALSE(qmapi_test::ReadFile(remote) == data);
}

// A transfer slowed down to a crawl, or stopped by a silent firewall, then
// interrupted: status 130 within a second, nothing half-done on either side.
TEST_F(QmcFaults, InterruptedTransfersCleanUp) {
  const std::string data = Pattern(400000);
  qmapi_test::WriteFile(fw.root() + "/etc/big.bin", data);
  qmapi_test::WriteFile(fw.root() + "/etc/rules.bin", "old rules");
  const std::string src = local_dir + "/upload.bin";
  qmapi_test::WriteFile(src, data);
  const std::string dest = local_dir + "/big.bin";

  struct Case {
    std::vector<std::string> args;
    Direction direction;
    int signal;
    FaultKind kind;
  } cases[] = {
      {{"pull", "etc/big.bin", dest}, Direction::kToClient, SIGINT, FaultKind::kSlow},
      {{"pull", "etc/big.bin", dest}, Direction::kToClient, SIGINT, FaultKind::kSilence},
      {{"push", src, "etc/rules.bin"}, Direction::kToServer, SIGINT, FaultKind::kSilence},
#if !defined(_WIN32)
      // Windows has no signals to send a console program but Ctrl-C.
      {{"push", src, "etc/rules.bin"}, Direction::kToServer, SIGTERM, FaultKind::kSlow},
      {{"pull", "etc/big.bin", dest}, Direction::kToClient, SIGHUP, FaultKind::kSlow},
      {{"push", src, "etc/rules.bin"}, Direction::kToServer, SIGTERM, FaultKind::kSilence},
#endif
  };
  for (const auto& c : cases) {
    qmapi_test::WriteFile(dest, "the old copy");
    FaultProxy slow(fw.port());
    Fault f;
    f.kind = c.kind;
    f.direction = c.direction;
    f.offset = 20000;
    f.slow_bytes = 2048;
    f.slow_delay_ms = 100;
    f.connection = 1;
    slow.SetFault(f);
    std::vector<std::string> args = {"--host", "127.0.0.1:" + std::to_string(slow.port()),
                                     "--password-file", fw.password_file()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    qmc_test::Background qmc(args, {});
    // Wait until the transfer crawls, or has been silent for a while.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto moved = [&] {
      auto conns = slow.Connections();
      if (conns.empty()) return false;
      if (c.kind == FaultKind::kSilence) return conns[0].fault_hit;
      return (c.direction == Direction::kToClient ? conns[0].to_client : conns[0].to_server) > 40000;
    };
    while (!moved() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(moved());
    if (c.kind == FaultKind::kSilence) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    Result r = qmc.Stop(c.signal, 10000);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    SCOPED_TRACE(Describe(r));
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(Content(dest), "the old copy");
    EXPECT_EQ(Names(local_dir), (std::vector<std::string>{"big.bin", "upload.bin"}));
    EXPECT_EQ(Content(fw.root() + "/etc/rules.bin"), "old rules");
    EXPECT_EQ(Names(fw.root() + "/etc"), (std::vector<std::string>{"big.bin", "rules.bin"}));
  }
}

// Password mode (0) and negotiated RC2/40 ('R').
class QmcSilence : public QmcFaults, public ::testing::WithParamInterface<char> {
 protected:
  QmcSilence() : QmcFaults(GetParam()) {}
};

// Silence at every step of a pull: while connecting, while the description
// is read, at the first request and in the middle of the transfer.
TEST_P(QmcSilence, AtEachStepEndsWithinTheBound) {
  qmapi_test::WriteFile(fw.root() + "/etc/big.bin", Pattern(200000));
  // The bytes of the handshake alone (a rejected password) and of a whole
  // connection with its description.
  uint64_t handshake = 0, connected = 0;
  {
    FaultProxy clean(fw.port());
    FirewallAdmin admin;
    EXPECT_FALSE(admin.Connect("127.0.0.1", "wrong", clean.port()));
    handshake = clean.Connections().at(0).to_client;
    ASSERT_TRUE(admin.Connect("127.0.0.1", "correct horse", clean.port()));
    connected = clean.Connections().at(1).to_client;
    admin.Disconnect();
  }
  uint64_t total = CleanBytesToClient({"pull", "etc/big.bin", local_dir + "/clean.bin"});
  ASSERT_GT(handshake, 0u);
  ASSERT_GT(connected, handshake);

  struct Case {
    const char* step;
    Direction direction;
    uint64_t offset;
  } cases[] = {
      {"before the handshake", Direction::kToClient, 0},
      {"password sent", Direction::kToServer, 1},
      {"handshake", Direction::kToClient, handshake / 2},
      {"description", Direction::kToClient, (handshake + connected) / 2},
      {"first request", Direction::kToClient, connected + 1},
      {"transfer", Direction::kToClient, total * 7 / 10},
  };
  for (const auto& c : cases) {
    Hit(FaultKind::kSilence, c.direction, c.offset);
    double seconds = 0;
    Result r = Run({"pull", "etc/big.bin", local_dir + "/out.bin"}, &seconds);
    SCOPED_TRACE(std::string(c.step) + "\n" + Describe(r));
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("not responding"), std::string::npos);
    EXPECT_LT(seconds, kTimeout + 1.0);
    EXPECT_EQ(Names(local_dir), std::vector<std::string>{"clean.bin"});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QmcSilence, ::testing::Values('\0', 'R'),
                         [](const ::testing::TestParamInfo<char>& info) {
                           return std::string(info.param ? "Negotiated" : "Password");
                         });

TEST_F(QmcFaults, ARejectedPasswordIsStatus4) {
  std::string wrong = local_dir + "/wrong.pw";
  qmapi_test::WriteFile(wrong, "not the password\n");
  chmod(wrong.c_str(), 0600);
  std::vector<std::string> args = Args({"info"});
  args[3] = wrong;
  Result rejected = qmc_test::RunQmc(args);
  EXPECT_EQ(rejected.status, 4) << Describe(rejected);
  EXPECT_NE(rejected.err.find("authentication failed"), std::string::npos) << rejected.err;
}

// A connection closed during the handshake is never taken for a wrong
// password.
TEST_F(QmcFaults, ClosedDuringTheHandshakeIsStatus3) {
  for (uint64_t offset : {0, 10, 30}) {
    Hit(FaultKind::kCut, Direction::kToClient, offset);
    Result r = Run({"info"});
    EXPECT_EQ(r.status, 3) << offset << "\n" << Describe(r);
  }
}

}  // namespace
