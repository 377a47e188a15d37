// The configuration access lock, end to end against the emulator: the lock
// file's line, who reads as holder, stale locks, the answer cache, and two
// processes contending for the lock.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/emulator.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "qmsim.h"
#include "support/threads.h"

extern char** environ;

namespace {

using QMAPI::lockedbyother;
using QMAPI::lockedbyself;
using QMAPI::unlocked;

std::string this_host() {
  char buffer[257];
  EXPECT_EQ(get_host_name(buffer, sizeof buffer), 0);
  return buffer;
}

uint64_t all_requests(const qmsim::Server& server) {
  uint64_t n = 0;
  for (int code = 0; code < 256; ++code) n += server.RequestCount(static_cast<char>(code));
  return n;
}

// Waits until the clock has moved to a new second, so that two connects or
// two writes of the lock file get different times.
void next_second() {
  std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A process of this machine that has ended.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(admin_.Connect("127.0.0.1", emu_.password(), emu_.port()));
    lock_path_ = emu_.layout().state + "/lockfile.pk";
  }
  void TearDown() override { admin_.Disconnect(); }

  // Writes the lock file as another holder would.  Each write gets a time
  // of its own, so that the change is seen without waiting for the clock.
  void WriteLock(const std::string& line) {
    qmapi_test::WriteFile(lock_path_, line);
    SetLockTime(917000000 + ++writes_);
  }
  void SetLockTime(long t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(lock_path_.c_str(), &times), 0);
  }
  bool LockExists() { return access(lock_path_.c_str(), F_OK) == 0; }

  qmapi_test::Emulator emu_;
  qmsim::Server& server_ = emu_.server();
  FirewallAdmin admin_;
  std::string lock_path_;
  std::string host_, pid_;
  int writes_ = 0;
};

TEST_F(LockTest, NoLockFileIsUnlocked) {
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
}

TEST_F(LockTest, TakeThenCheckIsSelf) {
  ASSERT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  std::string line = qmapi_test::ReadFile(lock_path_);
  std::string prefix = this_host() + " " + std::to_string(getpid()) + " ";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  EXPECT_EQ(line.back(), '\n');
  long connected = std::atol(line.c_str() + prefix.size());
  EXPECT_LE(std::abs(connected - static_cast<long>(std::time(nullptr))), 5);

  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
  EXPECT_EQ(host_, this_host());
  EXPECT_EQ(pid_, std::to_string(getpid()));
}

// Taking the lock is seen by the next check even when the file's new time
// equals the one cached (two writes within one second).
TEST_F(LockTest, TakingIsSeenWhenTheFileTimeRepeats) {
  WriteLock("ws1.elsewhere.example 412 917000000\n");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  ASSERT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  SetLockTime(917000000 + writes_);
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, false), lockedbyself);
}

// Another taker's write within the second of the last read keeps the
// file's time: a forced check must still read the new holder, or a caller
// would take a lock that the cache calls free.
TEST_F(LockTest, AnotherWriteInTheSecondOfTheLastReadIsSeen) {
  const long now = static_cast<long>(std::time(nullptr));
  qmapi_test::WriteFile(lock_path_, "");
  SetLockTime(now);
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
  qmapi_test::WriteFile(lock_path_, "ws2.elsewhere.example 77 917000000\n");
  SetLockTime(now);
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  EXPECT_EQ(host_, "ws2.elsewhere.example");
}

TEST_F(LockTest, OtherModesAreTakenAsReadWriteAndReported) {
  ASSERT_TRUE(admin_.SetAccess(static_cast<QMAPI::FIREWALL_CONTROL_MODE>(7)));
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
  EXPECT_NE(qmapi_test::ReadFile(qmapi_test::LogDir() + "/logfile")
                .find("Assertion failed: readwrite == Mode"),
            std::string::npos);
}

TEST_F(LockTest, SecondAdminOfThisProcessIsAnotherHolder) {
  next_second();
  FirewallAdmin second;
  ASSERT_TRUE(second.Connect("127.0.0.1", emu_.password(), emu_.port()));
  ASSERT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  EXPECT_EQ(second.CheckAccess(host_, pid_, true), lockedbyother);
  EXPECT_EQ(pid_, std::to_string(getpid()));
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
  // Only the holder gives it up.
  EXPECT_TRUE(second.SetAccess(QMAPI::readonly));
  EXPECT_TRUE(LockExists());
  EXPECT_TRUE(admin_.SetAccess(QMAPI::readonly));
  EXPECT_FALSE(LockExists());
  EXPECT_EQ(second.CheckAccess(host_, pid_, true), unlocked);
}

TEST_F(LockTest, HolderByTheLockLine) {
  const std::string self = this_host();
  const std::string me = std::to_string(getpid());
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    std::string line;
    QMAPI::FIREWALL_CONTROL_STATUS status;
  } cases[] = {
      {self + " " + me + "\n", lockedbyself},          // no connect time: any object of ours
      {self + " " + dead + " 917000000\n", unlocked},  // stale
      {"ws1.elsewhere.example " + dead + " 917000000\n", lockedbyother},  // never stale
      {"ws1.elsewhere.example " + me + " 917000000\n", lockedbyother},
      {self + " " + me + " 917000000\n", lockedbyother},  // another connect time
      // Ids no process can have are stale, never "every process" or "us".
      {self + " 4294967295 917000000\n", unlocked},
      {self + " 18446744073709551615 917000000\n", unlocked},
      {self + " " + std::to_string(getpid() + 4294967296L) + "\n", unlocked},
      {self + " -1 917000000\n", unlocked},
      {self + " " + me + " 99999999999999999999\n", lockedbyother},
      {"\n", unlocked},
      {"", unlocked},
  };
  for (const Case& c : cases) {
    WriteLock(c.line);
    EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), c.status) << c.line;
  }
}

TEST_F(LockTest, ReleaseLeavesAnotherHoldersFile) {
  WriteLock("ws1.elsewhere.example 412 917000000\n");
  EXPECT_TRUE(admin_.SetAccess(QMAPI::readonly));
  EXPECT_TRUE(LockExists());
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, false), lockedbyother);
  EXPECT_EQ(host_, "ws1.elsewhere.example");
  EXPECT_EQ(pid_, "412");
}

TEST_F(LockTest, ChecksWithinThePollIntervalMakeAtMostOneRequest) {
  WriteLock("ws1.elsewhere.example 412 917000000\n");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, false), lockedbyother);
  uint64_t before = all_requests(server_);
  host_.clear();
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, false), lockedbyother);
  EXPECT_EQ(host_, "ws1.elsewhere.example");
  EXPECT_EQ(all_requests(server_), before);
  // A forced check of an unchanged file asks only for its status.
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  EXPECT_EQ(all_requests(server_), before + 1);
  EXPECT_EQ(server_.RequestCount('G') > 0, true);
}

// A holder of this machine that ends while its line is cached reads as
// unlocked from the cache too, without a further request.
TEST_F(LockTest, HolderDyingIsNoticedFromTheCache) {
  pid_t holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  WriteLock(this_host() + " " + std::to_string(holder) + " 917000000\n");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  uint64_t before = all_requests(server_);
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, false), unlocked);  // time cache
  EXPECT_EQ(all_requests(server_), before);
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);  // file unchanged
  EXPECT_EQ(all_requests(server_), before + 1);
}

// ---------------------------------------------------------------------------
// Two processes.  The contender is this test program run again with a
// filter that selects LockContender.Run and the emulator's port in its
// environment; it reports on stdout and holds on until its stdin closes.

TEST(LockContender, Run) {
  const char* port = std::getenv("QMAPI_LOCK_CONTENDER_PORT");
  if (port == nullptr) GTEST_SKIP() << "runs only as the contender of another test";
  FirewallAdmin admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", qmapi_test::Emulator::kPassword,
                            static_cast<unsigned short>(std::atoi(port))));
  std::string host, pid;
  auto status = admin.CheckAccess(host, pid, true);
  std::printf("saw %d %s\n", static_cast<int>(status), pid.c_str());
  // The later write wins.
  bool took = admin.SetAccess(QMAPI::readwrite);
  status = admin.CheckAccess(host, pid, true);
  std::printf("took %d %d\n", took ? 1 : 0, static_cast<int>(status));
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  admin.Disconnect();
}

class Contender {
 public:
  bool Spawn(unsigned short port) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string env_port = "QMAPI_LOCK_CONTENDER_PORT=" + std::to_string(port);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(env_port.data());
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=LockContender.Run";
    char brief[] = "--gtest_brief=1";
    char* argv[] = {self, filter, brief, nullptr};
    int rc = posix_spawn(&pid_, self, &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return rc == 0;
  }
  // The next line of its report, waiting at most 30 seconds.
  std::string Line() {
    std::string line;
    char c;
    while (true) {
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0 || read(from_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  // Lets it end and waits for it (at most 30 seconds, then kills it).
  bool Finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    for (int i = 0; i < 300; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  ~Contender() {
    if (pid_ > 0) Finish();
    if (from_ >= 0) close(from_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST_F(LockTest, TwoProcessesContend) {
  ASSERT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
  ASSERT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  Contender other;
  ASSERT_TRUE(other.Spawn(emu_.port()));
  const std::string other_pid = std::to_string(other.pid());
  // It sees this process holding the lock ...
  EXPECT_EQ(other.Line(), "saw 2 " + std::to_string(getpid()));
  // ... takes it all the same (there is no test-and-set), and holds it.
  EXPECT_EQ(other.Line(), "took 1 1");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  EXPECT_EQ(pid_, other_pid);
  EXPECT_TRUE(other.Finish());
  // Its process has ended: the lock it left is stale.
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
  EXPECT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
}

}  // namespace
