// The utility classes the library and its applications share: a mutex, the
// exception raised for a broken management connection, and the report of a
// failed internal assertion.
#pragma once

#include <cerrno>
#include <memory>

#include "qmapi/export.h"

struct QVMutexImpl;

// A mutex.  Copies refer to the same underlying lock as their source.
class QMAPI_EXPORT QVMutex {
 public:
  QVMutex();
  explicit QVMutex(bool flag);
  QVMutex(const QVMutex& other);
  QVMutex& operator=(const QVMutex& other);
  virtual ~QVMutex();

  // true when the calling thread now holds the mutex.
  bool Lock();
  // true when released.
  bool Unlock();
  // true when the calling thread holds the mutex.
  bool HeldByCurrentThread() const;

 private:
  void Initialize(bool flag);
  std::shared_ptr<QVMutexImpl> m_Impl;
};

// Holds a QVMutex from construction to the end of the scope, so that an early
// return or an exception cannot leave it locked.  OwnsLock() is false when
// Lock() failed; nothing is released then.  A release that fails is reported
// as the failed check "FALSE" in the name of `source` and the line where the
// guard was made, and errno is kept across it.
class QVMutexGuard {
 public:
  explicit QVMutexGuard(QVMutex& mutex, const char* source = "qvutil",
                        unsigned long line = __builtin_LINE())
      : m_Mutex(&mutex), m_Source(source), m_Line(line), m_bOwns(mutex.Lock()) {}
  ~QVMutexGuard() { Unlock(); }
  QVMutexGuard(const QVMutexGuard&) = delete;
  QVMutexGuard& operator=(const QVMutexGuard&) = delete;

  bool OwnsLock() const { return m_bOwns; }
  // Releases before the end of the scope; true when the guard held the
  // mutex and released it.
  bool Unlock();
  // Leaves the mutex locked past the scope: its release is the caller's.
  void Keep() { m_bOwns = false; }

 private:
  QVMutex* m_Mutex;
  const char* m_Source;
  unsigned long m_Line;
  bool m_bOwns;
};

// Raised by the members of FirewallAdmin and FirewallFile that ask for it
// when the management connection is found broken (code 18000, sub-code 1000)
// or not responding (18001, 1001).
class QMAPI_EXPORT QVException {
 public:
  QVException(unsigned long flags, const char* file, unsigned long line, unsigned long severity,
              unsigned long code, unsigned long subcode);
  QVException(const QVException& other);
  QVException& operator=(const QVException& other);
  virtual ~QVException();

  QVException* AttachedException() const { return m_Attached; }
  bool HasInformation() const { return !m_bNoInformation; }

  unsigned long Code() const { return m_Code; }
  unsigned long SubCode() const { return m_SubCode; }
  unsigned long Severity() const { return m_Severity; }
  const char* File() const { return m_File; }
  unsigned long Line() const { return m_Line; }

 private:
  QVException* m_Attached = nullptr;
  bool m_bNoInformation = false;
  unsigned long m_Flags = 0;
  const char* m_File = "";
  unsigned long m_Line = 0;
  unsigned long m_Severity = 0;
  unsigned long m_Code = 0;
  unsigned long m_SubCode = 0;
};

// Throws a QVException built from its first six arguments.  Further
// arguments are accepted and ignored.
[[noreturn]] QMAPI_EXPORT void ThrowQVException(unsigned long flags, const char* file,
                                                unsigned long line, unsigned long severity,
                                                unsigned long code, unsigned long subcode, ...);

// Reports a failed internal assertion to the diagnostic log and returns.
QMAPI_EXPORT void _QVLogError(const char* file, unsigned long line, short severity,
                              unsigned long code, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Called once when the library is attached to a process.
QMAPI_EXPORT void QVInitialize(void* module);

inline bool QVMutexGuard::Unlock() {
  if (!m_bOwns) return false;
  m_bOwns = false;
  const int saved = errno;
  const bool released = m_Mutex->Unlock();
  if (!released) _QVLogError(m_Source, m_Line, 3, 0, "Assertion failed: %s\n", "FALSE");
  errno = saved;
  return released;
}
