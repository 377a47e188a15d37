// Following the firewall's log as it grows: a monitor thread reads forward
// from the reader's window and hands each accepted record to the caller's
// handler.  m_Mutex guards the handler, its context, the two flags and each
// read the monitor makes; the handler itself runs outside the lock.  The
// monitor never waits for the connection's file-open lock while it holds
// m_Mutex: a thread with a file open may be waiting for m_Mutex.  When that
// lock is taken, the look finds nothing and the monitor looks again later.
#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "api/admin_internal.h"
#include "api/log_reader_internal.h"
#include "qmapi/qmlog.h"
#include "support/msglog.h"
#include "support/platform/clock.h"
#include "support/threads.h"

namespace {

// The reader whose handler the calling thread is running, and the flag that
// tells that call its reader has been destroyed under it.
thread_local const FirewallLog* t_HandlerOf = nullptr;
thread_local bool* t_ReaderGone = nullptr;

// How long an idle monitor waits before it looks at the log again.
const unsigned kIdleMs = 1000;
// Step of every wait, so that a stopped monitor ends promptly.
const unsigned kPollMs = 50;

unsigned MonitorThreadMain(void* arg) {
  static_cast<FirewallLog*>(arg)->Monitor();
  return 0;
}

}  // namespace

void qmlog_note_destroyed(const FirewallLog* log) {
  if (t_HandlerOf == log && t_ReaderGone != nullptr) *t_ReaderGone = true;
}

bool FirewallLog::OnMonitorThread() const {
  return t_HandlerOf == this || (m_MonitorThread != 0 && thr_self() == m_MonitorThread);
}

bool FirewallLog::SetEventHandler(FirewallEventHandler handler, const void* context) {
  if (!m_bOpen) {
    errno = EBADF;
    return false;
  }
  if (handler == nullptr) {
    TerminateMonitorThread();
    return true;
  }
  // Only the firewall's current log grows; a rotated copy never does.
  size_t at = m_FileName.find("logfile");
  if (at == std::string::npos || m_FileName.compare(at, std::string::npos, "logfile") != 0) {
    errno = EBADF;
    return false;
  }
  if (OnMonitorThread()) {
    // Called from inside a handler: the loop that is running it takes the
    // new handler over, since waiting for this very thread would never end.
    QVMutexGuard lock(m_Mutex, "qmlog");
    m_Handler = handler;
    m_HandlerContext = const_cast<void*>(context);
    m_bHandlerEnabled = true;
    return true;
  }
  if (m_MonitorThread != 0) TerminateMonitorThread();

  QVMutexGuard lock(m_Mutex, "qmlog");
  m_Handler = handler;
  m_HandlerContext = const_cast<void*>(context);
  m_bHandlerEnabled = true;
  // Set under the lock: the new loop calls no handler before it holds it, so
  // the handler always sees its own thread id here.
  m_MonitorThread = thr_create(MonitorThreadMain, this, 1);
  if (m_MonitorThread != 0) return true;
  // No monitor: the reader stays the caller's to position and read.
  const int err = errno != 0 ? errno : EAGAIN;
  m_Handler = nullptr;
  m_HandlerContext = nullptr;
  m_bHandlerEnabled = false;
  errno = err;
  return false;
}

bool FirewallLog::Monitor() {
  {
    QVMutexGuard lock(m_Mutex, "qmlog");
    if (m_bOpen && m_bMonitoring) {
      errno = EINVAL;
      return false;
    }
    m_bMonitoring = true;
  }

  auto stopped = [this] {
    QVMutexGuard lock(m_Mutex, "qmlog");
    return m_Handler == nullptr || !m_bOpen;
  };
  auto idle = [&] {
    for (unsigned waited = 0; waited < kIdleMs && !stopped(); waited += kPollMs)
      plat_sleep_ms(kPollMs);
  };

  bool broken = false;  // the last read found the connection broken
  while (m_bOpen) {
    QVMutexGuard lock(m_Mutex, "qmlog");
    if (m_Handler == nullptr) break;
    if (!m_bHandlerEnabled) {
      lock.Unlock();
      idle();
      continue;
    }
    // Handed to the handler, which owns it from then on.
    std::unique_ptr<FirewallEvent> event(new (std::nothrow) FirewallEvent);
    if (!event) {
      msglog("701 FATAL: can't allocate memory");
      break;
    }
    bool found = false;
    try {
      admin_internal::OpenWithoutWaiting noWait;
      found = GetNext(*event);
      broken = false;
    } catch (const QVException& e) {
      // The owner has recorded the broken connection in its state; the
      // monitor looks again after a pause, and says so once.
      if (!broken)
        msglog("343 qmlog Warning: log monitor read failed on a broken connection (%lu/%lu)",
               e.Code(), e.SubCode());
      broken = true;
    }
    if (!found) {
      lock.Unlock();
      idle();
      continue;
    }
    FirewallEventHandler handler = m_Handler;
    void* context = m_HandlerContext;
    lock.Unlock();

    bool gone = false;
    const FirewallLog* outer = t_HandlerOf;
    bool* outerGone = t_ReaderGone;
    t_HandlerOf = this;
    t_ReaderGone = &gone;
    handler(event.release(), context);
    t_HandlerOf = outer;
    t_ReaderGone = outerGone;
    if (gone) return true;  // the handler destroyed the reader
  }

  QVMutexGuard lock(m_Mutex, "qmlog");
  m_bHandlerEnabled = false;
  m_bMonitoring = false;
  return true;
}

void FirewallLog::TerminateMonitorThread() {
  {
    QVMutexGuard lock(m_Mutex, "qmlog");
    m_Handler = nullptr;
    m_bHandlerEnabled = false;
  }
  if (m_MonitorThread == 0 || OnMonitorThread()) return;
  while (thr_alive(m_MonitorThread)) plat_sleep_ms(kPollMs);
  m_MonitorThread = 0;
}

void FirewallLog::DisableEventHandler() {
  QVMutexGuard lock(m_Mutex, "qmlog");
  if (m_MonitorThread == 0 || !m_bHandlerEnabled || !m_bOpen) {
    errno = EINVAL;
    return;
  }
  // The monitor resumes at the first record it has not delivered: one still
  // ahead of the cursor, or else the end of the window.  The caller's reads
  // in between replace the cache, so the saved edge is a byte offset.
  m_SavedStart = m_WindowStart;
  m_SavedEnd = m_Cursor != m_Cache.end() ? (*m_Cursor)->m_Offset : m_WindowEnd;
  m_SavedLogDate = m_LogDate;
  m_bHandlerEnabled = false;
}

void FirewallLog::EnableEventHandler() {
  QVMutexGuard lock(m_Mutex, "qmlog");
  if (m_MonitorThread == 0 || m_bHandlerEnabled || !m_bOpen) {
    errno = EINVAL;
    return;
  }
  // Records the caller left ahead of the cursor are not new: drop them.
  EmptyCache();
  struct tm now = m_LogDate, saved = m_SavedLogDate;
  if (mktime(&now) > mktime(&saved)) {
    // The caller's reads found a new log file: follow it from its start.
    m_WindowStart = m_WindowEnd = 0;
  } else {
    m_WindowStart = m_SavedStart;
    m_WindowEnd = m_SavedEnd;
  }
  m_bHandlerEnabled = true;
}
