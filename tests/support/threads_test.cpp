// Threads started and watched through the thread library, zero mutexes,
// the reader-writer lock and the host name.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <winsock2.h>

#include "support/platform/net.h"
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "logtail.h"
#include "support/msglog.h"
#include "support/threads.h"

using qmapi_test::LogTail;

namespace {

// Polls until `pred` holds or five seconds pass.
template <typename Pred>
bool WaitFor(Pred pred) {
  // The loop checks pred before the deadline, so a condition that already holds returns true at
  // once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

zmutex g_counter_lock;  // all zero: never initialised explicitly
// g_counter is written only under g_counter_lock, and the test reads it under the same lock.
long g_counter = 0;

// Worker is shared between the test and a thread started by thr_create, so both sides read and
// write it through atomics. go lets WaitThenReturn finish, finished marks that the start function
// ran, after_exit is set only if code runs past thr_exit, and self is the id seen from inside the
// thread.
struct Worker {
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> after_exit{false};
  std::atomic<unsigned long> self{0};
};

unsigned CountUnderLock(void*) {
  for (int i = 0; i < 20000; ++i) {
    zmutex_lock(&g_counter_lock);
    ++g_counter;
    zmutex_unlock(&g_counter_lock);
  }
  return 0;
}

TEST(ThreadsTest, ZeroMutexFromSeveralThreads) {
  unsigned long ids[4];
  for (auto& id : ids) {
    // All four threads must be gone (thr_alive 0) before the total is checked against 4 × 20000 =
    // 80000.
    id = thr_create(CountUnderLock, nullptr, 1);
    ASSERT_NE(id, 0u);
  }
  for (unsigned long id : ids) EXPECT_TRUE(WaitFor([id] { return thr_alive(id) == 0; }));
  zmutex_lock(&g_counter_lock);
  EXPECT_EQ(g_counter, 4 * 20000);
  zmutex_unlock(&g_counter_lock);
}

unsigned TryLockHeld(void* arg) {
  zmutex* m = static_cast<zmutex*>(arg);
  // TryLockHeld returns 0 when trylock reports -1. Otherwise it releases what it took and returns
  // 1.
  return zmutex_trylock(m) == -1 ? 0 : (zmutex_unlock(m), 1);
}

TEST(ThreadsTest, TryLockOfHeldMutexFailsQuietly) {
  zmutex m = {};
  ASSERT_EQ(zmutex_lock(&m), 0);
  ASSERT_EQ(zmutex_lock(&m), 0);  // the holder may lock again
  std::atomic<int> result{-1};
  // LogTail starts after the locks are taken, so its text holds only what the other thread's
  // failed trylock writes, and the text must stay empty.
  LogTail log;
  std::thread t([&] { result = static_cast<int>(TryLockHeld(&m)); });
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(zmutex_unlock(&m), 0);
  EXPECT_EQ(zmutex_unlock(&m), 0);
  // Once both holds are released, another thread's trylock succeeds.
  std::thread t2([&] { result = zmutex_trylock(&m) == 0 ? (zmutex_unlock(&m), 1) : 0; });
  t2.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(zmutex_release(&m), 0);
  EXPECT_EQ(zmutex_release(&m), 0);  // a released record is kind 0 again
}

TEST(ThreadsTest, ExplicitKinds) {
  // Both explicit kinds behave like the zero-initialised record for a plain lock, unlock and
  // release.
  for (int kind : {ZMUTEX_LOCAL, ZMUTEX_KERNEL}) {
    zmutex m = {};
    ASSERT_EQ(zmutex_init(&m, kind), 0);
    EXPECT_EQ(zmutex_lock(&m), 0);
    EXPECT_EQ(zmutex_unlock(&m), 0);
    EXPECT_EQ(zmutex_release(&m), 0);
  }
}

unsigned WaitThenReturn(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  // self is written before the wait on go, so the test can compare it with the id from thr_create
  // while the thread is still alive.
  w->self = thr_self();
  while (!w->go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w->finished = true;
  return 7;
}

TEST(ThreadsTest, AliveUntilItsFunctionReturns) {
  Worker w;
  unsigned long id = thr_create(WaitThenReturn, &w, 1);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(thr_alive(id), 1);
  ASSERT_TRUE(WaitFor([&] { return w.self != 0; }));
  EXPECT_EQ(w.self, id);
  // The gtest thread was not started by thr_create, so thr_self gives 0 there.
  EXPECT_EQ(thr_self(), 0u);
  EXPECT_EQ(thr_alive(id), 1);
  w.go = true;
  EXPECT_TRUE(WaitFor([&] { return thr_alive(id) == 0; }));
  EXPECT_TRUE(w.finished);
  // Id 0 and an id far from any created thread both report not alive.
  EXPECT_EQ(thr_alive(0), 0);
  EXPECT_EQ(thr_alive(id + 1000000), 0);
}

unsigned ExitEarly(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  w->finished = true;
  // thr_exit ends the thread without returning, so after_exit stays false. An exception escaping
  // Throws likewise ends its thread.
  thr_exit(3);
  w->after_exit = true;
  return 0;
}

unsigned Throws(void* arg) {
  static_cast<Worker*>(arg)->finished = true;
  throw 42;
}

TEST(ThreadsTest, ExitAndExceptionEndTheThread) {
  for (thr_start_fn fn : {ExitEarly, Throws}) {
    Worker w;
    unsigned long id = thr_create(fn, &w, 1);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(WaitFor([&] { return thr_alive(id) == 0; }));
    EXPECT_TRUE(w.finished);
    EXPECT_FALSE(w.after_exit);
  }
}

TEST(ThreadsTest, ExitFromForeignThreadLogsAndReturns) {
  msglog_open("qmc", MSGLOG_OPT_PID, MSGLOG_FACILITY_LOCAL0);
  LogTail log;
  // This runs on a thread that thr_create did not start, so thr_exit logs error 401 and returns
  // instead of ending the caller.
  thr_exit(0);
  EXPECT_NE(log.Text().find(
                ": 401 Internal error: trying to terminate something which isn't a thread.\n"),
            std::string::npos)
      << log.Text();
}

TEST(ThreadsTest, SuspendedUntilResumed) {
  Worker w;
  // go is set before creation, so only the suspension holds the worker back. After 20 ms it must
  // still not have finished.
  w.go = true;
  unsigned long id = thr_create(WaitThenReturn, &w, THR_CREATE_SUSPENDED);
  ASSERT_NE(id, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(w.finished);
  EXPECT_EQ(thr_alive(id), 1);
  EXPECT_EQ(thr_resume(id), 1);
  EXPECT_TRUE(WaitFor([&] { return thr_alive(id) == 0; }));
  EXPECT_TRUE(w.finished);
  // Resuming a thread that has already ended returns -1.
  EXPECT_EQ(thr_resume(id), -1);
}

TEST(ThreadsTest, ReaderWriterLock) {
  rwlock l;
  ASSERT_EQ(rwlock_init(&l), 0);
  long value = 0;
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      rwlock_write_lock(&l);
      // The two separate increments leave value odd in between, so a reader that sees an odd value
      // got in during a write.
      value += 1;
      value += 1;
      // Here the second argument is 2 after rwlock_write_lock and 1 after rwlock_read_lock.
      rwlock_unlock(&l, 2);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      rwlock_read_lock(&l);
      if (value % 2 != 0) torn = true;
      rwlock_unlock(&l, 1);
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(value, 4000);
}

TEST(ThreadsTest, HostNameIsCut) {
  char full[256];
#if defined(_WIN32)
  ASSERT_EQ(plat_net_start(), 0);  // the system's gethostname is a socket call there
#endif
  ASSERT_EQ(gethostname(full, sizeof full), 0);
  char buf[256];
  ASSERT_EQ(get_host_name(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, full);
  char small[8];
  memset(small, 'z', sizeof small);
  // An 8-byte buffer gets the first 7 characters of the name plus a terminator, and the call still
  // returns 0.
  ASSERT_EQ(get_host_name(small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string(full).substr(0, 7));
  char one[1] = {'z'};
  // A 1-byte buffer has room only for the terminator, which replaces the 'z'.
  ASSERT_EQ(get_host_name(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
}

}  // namespace
