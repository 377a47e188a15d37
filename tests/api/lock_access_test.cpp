// The configuration access lock, end to end against the emulator: the lock
// file's line, who reads as holder, stale locks, the answer cache, and two
// processes contending for the lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/child.h"
#include "common/emulator.h"
#include "common/testenv.h"
#include "qmapi/qmadmin.h"
#include "qmsim.h"
#include "support/platform/process.h"
#include "support/threads.h"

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

std::string me() { return std::to_string(plat_getpid()); }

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
  bool LockExists() {
    struct stat st;
    return ::stat(lock_path_.c_str(), &st) == 0;
  }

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
  std::string prefix = this_host() + " " + me() + " ";
  ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
  EXPECT_EQ(line.back(), '\n');
  long connected = std::atol(line.c_str() + prefix.size());
  EXPECT_LE(std::abs(connected - static_cast<long>(std::time(nullptr))), 5);

  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
  EXPECT_EQ(host_, this_host());
  EXPECT_EQ(pid_, me());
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
  EXPECT_EQ(pid_, me());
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
  const std::string me = ::me();
  const long ended = qmapi_test::EndedProcessId();
  ASSERT_GT(ended, 0);
  const std::string dead = std::to_string(ended);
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
      {self + " " + std::to_string(plat_getpid() + 4294967296LL) + "\n", unlocked},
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
  qmapi_test::ChildProcess holder;
  ASSERT_TRUE(holder.Start({"--gtest_filter=LockHolder.Run", "--gtest_brief=1"},
                           "QMAPI_LOCK_HOLDER", "1"));
  WriteLock(this_host() + " " + std::to_string(holder.pid()) + " 917000000\n");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  holder.Kill();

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

void WaitForTheEndOfInput() {
  while (std::fgetc(stdin) != EOF) {
  }
}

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
  WaitForTheEndOfInput();
  admin.Disconnect();
}

// A process that only lives until its input ends.
TEST(LockHolder, Run) {
  if (std::getenv("QMAPI_LOCK_HOLDER") == nullptr) GTEST_SKIP() << "runs only as a lock holder";
  WaitForTheEndOfInput();
}

TEST_F(LockTest, TwoProcessesContend) {
  ASSERT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
  ASSERT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  qmapi_test::ChildProcess other;
  ASSERT_TRUE(other.Start({"--gtest_filter=LockContender.Run", "--gtest_brief=1"},
                          "QMAPI_LOCK_CONTENDER_PORT", std::to_string(emu_.port())));
  const std::string other_pid = std::to_string(other.pid());
  // It sees this process holding the lock ...
  EXPECT_EQ(other.Line(30000), "saw 2 " + me());
  // ... takes it all the same (there is no test-and-set), and holds it.
  EXPECT_EQ(other.Line(30000), "took 1 1");
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyother);
  EXPECT_EQ(pid_, other_pid);
  EXPECT_EQ(other.Wait(30000), 0);
  // Its process has ended: the lock it left is stale.
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), unlocked);
  EXPECT_TRUE(admin_.SetAccess(QMAPI::readwrite));
  EXPECT_EQ(admin_.CheckAccess(host_, pid_, true), lockedbyself);
}

}  // namespace
