// The utility classes: QVMutex, QVException and the assertion report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "logtail.h"
#include "qmapi/qvutil.h"
#include "support/msglog.h"

using qmapi_test::LogTail;

namespace {

// The three objects share one lock through the copy and the assignment. If they did not, the
// unguarded increments from the three threads could overlap and the total would fall short of 3 ×
// 10000 = 30000.
TEST(QVMutexTest, GuardsAcrossThreadsAndCopiesShareTheLock) {
  QVMutex original;
  QVMutex copy(original);
  QVMutex assigned(false);
  // The assignment replaces the lock that assigned was built with, so its thread contends with the
  // other two.
  assigned = original;
  long counter = 0;
  std::vector<std::thread> threads;
  QVMutex* views[] = {&original, &copy, &assigned};
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // A failed ASSERT here leaves only the lambda, which ends that thread's loop early, not
        // the test.
        ASSERT_TRUE(views[t]->Lock());
        ++counter;
        ASSERT_TRUE(views[t]->Unlock());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 30000);
}

TEST(QVMutexTest, OwnershipIsTracked) {
  QVMutex m;
  EXPECT_FALSE(m.HeldByCurrentThread());
  EXPECT_FALSE(m.Unlock());  // not held
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());  // the holder may lock again
  // A copy reports the same holder as its source, which shows that ownership belongs to the shared
  // lock and not to the object.
  QVMutex copy(m);
  EXPECT_TRUE(copy.HeldByCurrentThread());

  // The lock is now held three times: two Lock calls and this TryLock.
  ASSERT_TRUE(m.TryLock());  // and try again without waiting

  std::atomic<bool> other_holds{false}, other_unlock{true}, other_try{true};
  // A second thread can neither release nor take a mutex held elsewhere, and TryLock answers false
  // at once instead of waiting.
  std::thread t([&] {
    other_unlock = m.Unlock();
    other_try = m.TryLock();
    other_holds = m.HeldByCurrentThread();
  });
  t.join();
  EXPECT_FALSE(other_unlock);
  EXPECT_FALSE(other_try);
  EXPECT_FALSE(other_holds);

  // Three acquisitions need three releases. After two, the thread still holds the mutex, and only
  // the third frees it.
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.HeldByCurrentThread());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.HeldByCurrentThread());

  std::atomic<bool> taken{false};
  std::thread t2([&] {
    // The && chain stops at the first false, so taken is true only if every step succeeded in
    // turn.
    taken = m.Lock() && m.HeldByCurrentThread() && m.Unlock() && m.TryLock();
    m.Unlock();
  });
  t2.join();
  EXPECT_TRUE(taken);
}

// Taken by another thread within a bounded wait: the guard let the mutex go.
bool FreeForOthers(QVMutex& m) {
  std::atomic<bool> taken{false};
  std::thread t([&] {
    if (m.Lock()) {
      taken = true;
      m.Unlock();
    }
  });
  // Lock blocks; a held mutex leaves the thread waiting, so bound the join.
  for (int i = 0; i < 200 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After about 200 × 5 ms = 1 s without success, the helper frees the mutex itself so the join
  // cannot hang, and reports false.
  if (!taken) {
    m.Unlock();  // let the waiting thread through before joining it
    t.join();
    return false;
  }
  t.join();
  return true;
}

TEST(QVMutexGuardTest, ReleasesOnEveryWayOutOfTheScope) {
  QVMutex m;
  // The guard must release on an early return, on an exception, and after an explicit Unlock
  // without releasing a second time.
  auto early_return = [&](bool leave) {
    QVMutexGuard lock(m);
    EXPECT_TRUE(lock.OwnsLock());
    EXPECT_TRUE(m.HeldByCurrentThread());
    if (leave) return;
    ADD_FAILURE() << "not reached";
  };
  early_return(true);
  EXPECT_FALSE(m.HeldByCurrentThread());
  EXPECT_TRUE(FreeForOthers(m));

  try {
    QVMutexGuard lock(m);
    throw QVException(0, "test", 1, 1, 18000, 1000);
  } catch (const QVException&) {
  }
  EXPECT_FALSE(m.HeldByCurrentThread());
  EXPECT_TRUE(FreeForOthers(m));

  {
    QVMutexGuard lock(m);
    // errno is set beforehand to check that a successful release leaves it as it was.
    errno = 42;
    EXPECT_TRUE(lock.Unlock());
    EXPECT_EQ(errno, 42);
    EXPECT_FALSE(lock.Unlock());  // released once only
  }
  EXPECT_TRUE(FreeForOthers(m));

  {
    QVMutexGuard lock(m);
    // Keep makes the guard leave the mutex held at scope end, so the test has to unlock it by
    // hand.
    lock.Keep();
  }
  EXPECT_TRUE(m.HeldByCurrentThread());
  EXPECT_TRUE(m.Unlock());
}

TEST(QVMutexGuardTest, AFailedReleaseIsReported) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  LogTail log;
  QVMutex m;
  {
    // The name and number given to the guard come back in the report written when its own release
    // fails, as qmlog(321).
    QVMutexGuard lock(m, "qmlog", 321);
    // Released behind the guard's back: its own release then fails.
    ASSERT_TRUE(m.Unlock());
    errno = 7;
  }
  EXPECT_EQ(errno, 7);
  EXPECT_NE(log.Text().find("qmlog(321): Assertion failed: FALSE"), std::string::npos)
      << log.Text();
}

TEST(QVExceptionTest, ThrowCarriesItsCodes) {
  try {
    // The fourth to sixth arguments come back as Severity, Code and SubCode, the second as File
    // and the third as Line.
    ThrowQVException(0, "qmadmin.cpp", 77, 1, 18001, 1001, "ignored", 5);
    FAIL() << "no exception";
  } catch (const QVException& e) {
    EXPECT_EQ(e.Code(), 18001u);
    EXPECT_EQ(e.SubCode(), 1001u);
    EXPECT_EQ(e.Severity(), 1u);
    EXPECT_EQ(e.Line(), 77u);
    EXPECT_STREQ(e.File(), "qmadmin.cpp");
    EXPECT_TRUE(e.HasInformation());
    EXPECT_EQ(e.AttachedException(), nullptr);
    QVException copy(e);
    EXPECT_EQ(copy.Code(), 18001u);
  }
}

TEST(QVLogErrorTest, AssertionReportReachesTheLog) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  LogTail log;
  errno = 42;
  // The report keeps only the base name of the path and appends the severity and code in brackets.
  // The qmc[ prefix comes from the name and PID option passed to msglog_open.
  _QVLogError("src/api/qmadmin.cpp", 123, 3, 0, "Assertion failed: %s\n", "FALSE");
  EXPECT_EQ(errno, 42);
  std::string text = log.Text();
  EXPECT_NE(text.find("qmc["), std::string::npos) << text;
  EXPECT_NE(text.find(": qmadmin.cpp(123): Assertion failed: FALSE [severity 3, code 0]\n"),
            std::string::npos)
      << text;
}

}  // namespace
