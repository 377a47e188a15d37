// Following the log through a handler.  An idle monitor looks at the log
// once a second, so these tests are few and each covers a whole scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log_site.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qmfile.h"
#include "qmapi/qmlog.h"
#include "support/threads.h"

namespace {

using std::chrono::milliseconds;

struct Collector {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> seqs;
  std::atomic<unsigned long> thread{0};

  // Waits until n records have arrived (at most 20 s); returns what came.
  std::vector<uint64_t> WaitFor(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::seconds(20), [&] { return seqs.size() >= n; });
    return seqs;
  }
  std::vector<uint64_t> Now() {
    std::lock_guard<std::mutex> guard(lock);
    return seqs;
  }
};

bool Collect(FirewallEvent* event, void* context) {
  auto* c = static_cast<Collector*>(context);
  c->thread = thr_self();
  {
    std::lock_guard<std::mutex> guard(c->lock);
    c->seqs.push_back(SeqOf(*event));
  }
  c->changed.notify_all();
  delete event;
  return true;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last, bool (*keep)(uint64_t)) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last; ++s)
    if (keep(s)) out.push_back(s);
  return out;
}

bool NotKernel(uint64_t s) { return qmsim::LogWriter::Describe(s).component != "kernel"; }
bool Any(uint64_t) { return true; }

TEST(LogMonitor, HandlerGetsEachNewRecordOnceAndCanBeReplacedAndStopped) {
  LogSite site;
  ASSERT_EQ(site.writer().Begin(), 0);
  site.writer().Append(20);  // there before the handler: never delivered
  FirewallLog log(site.admin());
  ASSERT_TRUE(log.Open(site.Path()));
  std::list<FirewallEventFilter*>::iterator handle;
  FirewallEventFilter f;
  f.AddComponent("gated");
  f.AddComponent("smtpd");
  ASSERT_TRUE(log.AddFilter(f, handle));

  Collector a;
  ASSERT_TRUE(log.SetEventHandler(Collect, &a));
  site.writer().Append(100);
  std::this_thread::sleep_for(milliseconds(300));
  site.writer().Append(70);
  const std::vector<uint64_t> first = Range(21, 190, NotKernel);
  EXPECT_EQ(a.WaitFor(first.size()), first);

  // A second handler replaces the first.
  Collector b;
  ASSERT_TRUE(log.SetEventHandler(Collect, &b));
  site.writer().Append(30);
  const std::vector<uint64_t> second = Range(191, 220, NotKernel);
  EXPECT_EQ(b.WaitFor(second.size()), second);
  EXPECT_EQ(a.Now(), first);

  // Close waits for the monitor thread to end.
  const unsigned long monitor = b.thread;
  ASSERT_NE(monitor, 0u);
  EXPECT_EQ(thr_alive(monitor), 1);
  ASSERT_TRUE(log.Close());
  EXPECT_EQ(thr_alive(monitor), 0);
  site.writer().Append(10);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(b.Now(), second);
}

TEST(LogMonitor, DisableBrowseAndEnableResumesAtTheSavedWindow) {
  LogSite site;
  ASSERT_EQ(site.writer().Begin(), 0);
  site.writer().Append(100);
  FirewallLog log(site.admin());
  ASSERT_TRUE(log.Open(site.Path()));

  errno = 0;
  log.DisableEventHandler();  // no monitor yet
  EXPECT_EQ(errno, EINVAL);

  Collector a;
  ASSERT_TRUE(log.SetEventHandler(Collect, &a));
  site.writer().Append(10);
  const std::vector<uint64_t> first = Range(101, 110, Any);
  ASSERT_EQ(a.WaitFor(first.size()), first);

  errno = 0;
  EXPECT_EQ(log.SetPosition(3), 0);  // refused while the handler is enabled
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  log.EnableEventHandler();
  EXPECT_EQ(errno, EINVAL);

  errno = 0;
  log.DisableEventHandler();
  EXPECT_EQ(errno, 0);
  log.DisableEventHandler();
  EXPECT_EQ(errno, EINVAL);
  site.writer().Append(5);  // delivered once the handler is enabled again

  // The caller has the reader to itself: browse backward and reposition.
  FirewallEvent e;
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 110u);
  ASSERT_TRUE(log.GetPrevious(e));
  EXPECT_EQ(SeqOf(e), 109u);
  ASSERT_EQ(log.SetPosition(3), 3);
  ASSERT_TRUE(log.GetNext(e));
  EXPECT_EQ(SeqOf(e), 3u);
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(a.Now(), first);  // nothing while disabled

  errno = 0;
  log.EnableEventHandler();
  EXPECT_EQ(errno, 0);
  site.writer().Append(3);
  std::vector<uint64_t> all = first;
  for (uint64_t s = 111; s <= 118; ++s) all.push_back(s);
  EXPECT_EQ(a.WaitFor(all.size()), all);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(a.Now(), all);
  ASSERT_TRUE(log.Close());  // before the collector goes
}

struct SelfRemover {
  FirewallLog* log;
  bool destroy;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
};

bool RemoveItself(FirewallEvent* event, void* context) {
  auto* s = static_cast<SelfRemover*>(context);
  delete event;
  ++s->calls;
  if (s->destroy)
    delete s->log;
  else
    s->log->SetEventHandler(nullptr, nullptr);
  s->returned = true;
  return true;
}

TEST(LogMonitor, OnlyTheCurrentLogfileAndHandlersThatRemoveThemselves) {
  LogSite site;
  ASSERT_EQ(site.writer().Begin(), 0);
  site.writer().Append(2);
  ASSERT_EQ(site.writer().Rotate(), 0);
  site.writer().Append(2);

  FirewallLog rotated(site.admin());
  errno = 0;
  EXPECT_FALSE(rotated.SetEventHandler(Collect, nullptr));  // not open
  EXPECT_EQ(errno, EBADF);
  ASSERT_TRUE(rotated.Open(site.Path("logfile.1")));
  errno = 0;
  EXPECT_FALSE(rotated.SetEventHandler(Collect, nullptr));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(rotated.SetEventHandler(nullptr, nullptr));

  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroys the reader" : "removes itself");
    auto* log = new FirewallLog(site.admin());
    ASSERT_TRUE(log->Open(site.Path()));
    SelfRemover s{log, destroy};
    ASSERT_TRUE(log->SetEventHandler(RemoveItself, &s));
    site.writer().Append(3);
    for (int i = 0; i < 200 && !s.returned; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(s.returned);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(s.calls, 1);
    if (!destroy) {
      FirewallEvent e;
      ASSERT_TRUE(log->GetNext(e));  // the records it did not take are still there
      EXPECT_NE(SeqOf(e), 0u);
      delete log;
    }
  }
}

// A program thread that holds a file open on the connection the monitor reads
// through, and meanwhile changes the monitored reader's filters and handler:
// the monitor's look at the log must not make that thread wait for it.
TEST(LogMonitor, AThreadHoldingAFileOpenCanChangeFiltersAndHandler) {
  LogSite site;
  ASSERT_EQ(site.writer().Begin(), 0);
  site.writer().Append(5);
  FirewallLog log(site.admin());
  ASSERT_TRUE(log.Open(site.Path()));
  Collector a, b;
  ASSERT_TRUE(log.SetEventHandler(Collect, &a));

  auto work = std::async(std::launch::async, [&] {
    FirewallFile other(site.admin());
    if (!other.FOpen(site.Path(), "r")) return false;
    // Longer than the monitor's idle pause: it has tried to look meanwhile.
    std::this_thread::sleep_for(milliseconds(1500));
    std::list<FirewallEventFilter*>::iterator handle;
    FirewallEventFilter f;
    f.AddComponent("gated");
    if (!log.AddFilter(f, handle)) return false;
    log.DeleteFilter(handle);
    log.DisableEventHandler();
    log.EnableEventHandler();
    if (!log.SetEventHandler(Collect, &b)) return false;  // waits for the old monitor
    return other.FClose();
  });
  if (work.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Both threads wait for each other for good: nothing can end the test.
    ADD_FAILURE() << "the reader's calls and the monitor wait for each other";
    std::fflush(stdout);
    std::_Exit(1);
  }
  ASSERT_TRUE(work.get());

  site.writer().Append(3);
  const std::vector<uint64_t> after = Range(6, 8, Any);
  EXPECT_EQ(b.WaitFor(after.size()), after);
  EXPECT_TRUE(a.Now().empty());
  ASSERT_TRUE(log.Close());
}

}  // namespace
