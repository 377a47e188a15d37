#include "qmapi/qvutil.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/msglog.h"
#include "support/threads.h"

// A recursive lock that knows its holder, so that Unlock by a thread that
// does not hold it fails instead of corrupting the lock.
struct QVMutexImpl {
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  unsigned depth = 0;  // changed only by the holder
};

QVMutex::QVMutex() { Initialize(false); }

QVMutex::QVMutex(bool flag) { Initialize(flag); }

QVMutex::QVMutex(const QVMutex& other) : m_Impl(other.m_Impl) {}

QVMutex& QVMutex::operator=(const QVMutex& other) {
  m_Impl = other.m_Impl;
  return *this;
}

QVMutex::~QVMutex() {}

void QVMutex::Initialize(bool) { m_Impl = std::make_shared<QVMutexImpl>(); }

bool QVMutex::Lock() {
  if (!m_Impl) return false;
  try {
    m_Impl->mutex.lock();
  } catch (const std::system_error&) {
    return false;
  }
  m_Impl->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++m_Impl->depth;
  return true;
}

bool QVMutex::TryLock() {
  if (!m_Impl || !m_Impl->mutex.try_lock()) return false;
  m_Impl->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++m_Impl->depth;
  return true;
}

bool QVMutex::Unlock() {
  if (!m_Impl || !HeldByCurrentThread()) return false;
  if (--m_Impl->depth == 0) m_Impl->owner.store(std::thread::id(), std::memory_order_relaxed);
  m_Impl->mutex.unlock();
  return true;
}

bool QVMutex::HeldByCurrentThread() const {
  return m_Impl && m_Impl->owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

QVException::QVException(unsigned long flags, const char* file, unsigned long line,
                         unsigned long severity, unsigned long code, unsigned long subcode)
    : m_Flags(flags),
      m_File(file ? file : ""),
      m_Line(line),
      m_Severity(severity),
      m_Code(code),
      m_SubCode(subcode) {}

QVException::QVException(const QVException& other) = default;
QVException& QVException::operator=(const QVException& other) = default;
QVException::~QVException() {}

void ThrowQVException(unsigned long flags, const char* file, unsigned long line,
                      unsigned long severity, unsigned long code, unsigned long subcode, ...) {
  throw QVException(flags, file, line, severity, code, subcode);
}

// The report goes to the diagnostic log with priority 3 (error): it names a
// fault of the library itself, and the default mask would drop a line of
// the debug priority that its unnumbered text would otherwise get.
void _QVLogError(const char* file, unsigned long line, short severity, unsigned long code,
                 const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  int saved = errno;
  if (format)
    vsnprintf(text, sizeof text, format, args);
  else
    text[0] = '\0';
  va_end(args);
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
  const char* base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : file ? file : "?";
  errno = saved;
  msglog_write(3 | MSGLOG_FACILITY_LOCAL0, "%s(%lu): %s [severity %d, code %lu]", base, line, text,
               severity, code);
}

void QVInitialize(void*) { thr_initialize(); }
