/// @file
/// @brief The utility classes the library and its applications share: a
/// mutex, the exception raised for a broken management connection, and the
/// report of a failed internal assertion.
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>

#include "qmapi/export.h"

struct QVMutexImpl;

/// @brief A mutex between the threads of one process.
///
/// The mutex is recursive: the thread that holds it may lock it again, and
/// releases it after as many Unlock() calls as it made Lock() calls.  Copies
/// refer to the same underlying lock as their source; the lock itself goes
/// with the last copy.  The library's own locks are QVMutex objects (see
/// FirewallAdmin::AcquireFileSystemAccess()).
class QMAPI_EXPORT QVMutex {
 public:
  /// @brief Makes a new, unlocked mutex.
  QVMutex();
  /// @brief Makes a new, unlocked mutex.
  /// @param flag Not used; kept for programs that pass it.
  explicit QVMutex(bool flag);
  /// @brief Makes a copy that refers to the same lock as @p other.
  /// @param other The mutex whose lock is shared.
  QVMutex(const QVMutex& other);
  /// @brief Makes this object refer to the lock of @p other; it no longer
  /// refers to its earlier lock (which is not released).
  /// @param other The mutex whose lock is shared.
  /// @return This object.
  QVMutex& operator=(const QVMutex& other);
  /// @brief Drops this reference; the lock goes with the last copy.  It must
  /// not be held then.
  virtual ~QVMutex();

  /// @brief Waits, without a time limit, until the calling thread holds the
  /// mutex.
  /// @return true when the calling thread now holds the mutex; false when
  /// the system could not lock it (errno is not set).
  bool Lock();
  /// @brief Takes the mutex only if that needs no wait: when it is free or
  /// the calling thread already holds it.
  /// @return true when the calling thread now holds the mutex (release it
  /// with Unlock()); false when another thread holds it (errno is not set).
  bool TryLock();
  /// @brief Undoes one Lock() or TryLock() of the calling thread.
  /// @return true when released; false when the calling thread does not
  /// hold the mutex (nothing changes then; errno is not set).
  bool Unlock();
  /// @brief Tells whether the calling thread holds the mutex.
  /// @return true when the calling thread holds the mutex.
  bool HeldByCurrentThread() const;

 private:
  void Initialize(bool flag);
  std::shared_ptr<QVMutexImpl> m_Impl;
};

/// @brief Holds a QVMutex from construction to the end of the scope, so that
/// an early return or an exception cannot leave it locked.
///
/// A release that fails is reported to the diagnostic log (_QVLogError()) as
/// the failed check "FALSE" under the name @p source and the line where the
/// guard was made; errno is kept across every release.  Header-only: not
/// part of the shared library's exports.
class QVMutexGuard {
 public:
  /// @brief Locks @p mutex (QVMutex::Lock(), waiting without a time limit).
  /// @param mutex The mutex; must outlive the guard.
  /// @param source Name under which a failed release is reported; the
  /// pointer is kept, so it must outlive the guard (a string literal).
  /// @param line Line reported with a failed release; by default the line
  /// where the guard is made.
  explicit QVMutexGuard(QVMutex& mutex, const char* source = "qvutil",
                        unsigned long line = __builtin_LINE())
      : m_Mutex(&mutex), m_Source(source), m_Line(line), m_bOwns(mutex.Lock()) {}
  /// @brief Locks @p mutex only if that needs no wait (QVMutex::TryLock());
  /// OwnsLock() tells whether it did.
  /// @param mutex The mutex; must outlive the guard.
  /// @param source Name under which a failed release is reported (a string
  /// literal).
  /// @param line Line reported with a failed release.
  QVMutexGuard(QVMutex& mutex, std::try_to_lock_t, const char* source = "qvutil",
               unsigned long line = __builtin_LINE())
      : m_Mutex(&mutex), m_Source(source), m_Line(line), m_bOwns(mutex.TryLock()) {}
  /// @brief Releases the mutex when the guard still owns it (Unlock()).
  ~QVMutexGuard() { Unlock(); }
  QVMutexGuard(const QVMutexGuard&) = delete;             ///< Not copyable.
  QVMutexGuard& operator=(const QVMutexGuard&) = delete;  ///< Not copyable.

  /// @brief Tells whether the guard holds the mutex.
  /// @return false when the lock in the constructor failed (nothing is
  /// released then), or after Unlock() or Keep().
  bool OwnsLock() const { return m_bOwns; }
  /// @brief Releases the mutex before the end of the scope.
  /// @return true when the guard held the mutex and released it; false
  /// when it did not own it or the release failed.  errno is unchanged.
  bool Unlock();
  /// @brief Leaves the mutex locked past the scope: its release becomes the
  /// caller's.
  void Keep() { m_bOwns = false; }

 private:
  QVMutex* m_Mutex;
  const char* m_Source;
  unsigned long m_Line;
  bool m_bOwns;
};

/// @brief The exception raised when the management connection is found
/// broken or not responding.
///
/// Raised (by value; catch it by reference) by the members of FirewallAdmin,
/// FirewallFile and FirewallLog whose documentation says so, after the
/// object's state has been set:
/// - Code() 18000, SubCode() 1000: the connection is lost (state
///   QMAPI::connection_lost): closed by the firewall, reset, refused, broken
///   by an invalid reply, or cancelled (FirewallAdmin::Cancel());
/// - Code() 18001, SubCode() 1001: the firewall is not responding (state
///   QMAPI::not_responding): a reply did not come within the request
///   time-out.
///
/// errno still holds the failure's value when the exception arrives.
/// The object then needs FirewallAdmin::Disconnect() and a new
/// FirewallAdmin::Connect(); nothing reconnects by itself.  It is not derived
/// from std::exception.
class QMAPI_EXPORT QVException {
 public:
  /// @brief Makes an exception with the given fields.
  /// @param flags Stored; the library passes 0.
  /// @param file Source name; the pointer is kept, not the text, so it must
  /// outlive the exception (a string literal).  Null is taken as "".
  /// @param line Source line.
  /// @param severity Stored; the library passes 1.
  /// @param code Code, see the class description.
  /// @param subcode Sub-code, see the class description.
  QVException(unsigned long flags, const char* file, unsigned long line, unsigned long severity,
              unsigned long code, unsigned long subcode);
  /// @brief Copies every field (the file name pointer, not its text).
  /// @param other The exception copied.
  QVException(const QVException& other);
  /// @brief Copies every field (the file name pointer, not its text).
  /// @param other The exception copied.
  /// @return This object.
  QVException& operator=(const QVException& other);
  /// @brief Destroys the exception.
  virtual ~QVException();

  /// @brief An exception attached to this one.
  /// @return Always null: the library attaches none.
  QVException* AttachedException() const { return m_Attached; }
  /// @brief Tells whether the exception carries its fields.
  /// @return Always true for the exceptions the library raises.
  bool HasInformation() const { return !m_bNoInformation; }

  /// @brief The code: 18000 (connection lost) or 18001 (not responding).
  /// @return The code given to the constructor.
  unsigned long Code() const { return m_Code; }
  /// @brief The sub-code: 1000 (connection lost) or 1001 (not responding).
  /// @return The sub-code given to the constructor.
  unsigned long SubCode() const { return m_SubCode; }
  /// @brief The severity (1 for the library's exceptions).
  /// @return The severity given to the constructor.
  unsigned long Severity() const { return m_Severity; }
  /// @brief The source name where the exception was raised ("qmadmin").
  /// @return The pointer given to the constructor; never null.
  const char* File() const { return m_File; }
  /// @brief The source line where the exception was raised.
  /// @return The line given to the constructor.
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

/// @brief Throws a QVException built from its first six arguments.
///
/// Further arguments are accepted and ignored.
/// @param flags See QVException::QVException().
/// @param file See QVException::QVException(); must outlive the exception.
/// @param line See QVException::QVException().
/// @param severity See QVException::QVException().
/// @param code See QVException::QVException().
/// @param subcode See QVException::QVException().
/// @throws QVException always.
[[noreturn]] QMAPI_EXPORT void ThrowQVException(unsigned long flags, const char* file,
                                                unsigned long line, unsigned long severity,
                                                unsigned long code, unsigned long subcode, ...);

/// @brief Reports a failed internal assertion to the diagnostic log and
/// returns.
///
/// Writes one line "NAME(LINE): TEXT [severity S, code C]" at the priority
/// of an error, where NAME is @p file without its directories and TEXT the
/// formatted text (at most 1023 bytes, trailing line ends removed).  errno is
/// unchanged.  Safe from any thread.
/// @param file Source name; null is written as "?".
/// @param line Source line.
/// @param severity Written as it is.
/// @param code Written as it is.
/// @param format A printf format for the text; null gives an empty text.
QMAPI_EXPORT void _QVLogError(const char* file, unsigned long line, short severity,
                              unsigned long code, const char* format, ...)
    QMAPI_PRINTF(5, 6);

/// @brief Initialises the thread library of the qmapi library.
///
/// The shared library calls it itself when it is loaded; a program linked
/// with the static library need not call it either (FirewallAdmin and
/// FirewallLog initialise what they use).  Calling it again does no harm.
/// @param module Not used.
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
