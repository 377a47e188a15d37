// Helpers shared by the modules of the administration and file objects.
#pragma once

#include <cerrno>
#include <type_traits>
#include <utility>

#include <memory>
#include <string>

#include "protocol/remote.h"
#include "qmapi/qmadmin.h"
#include "qmapi/qvutil.h"

namespace admin_internal {

// Opens a management connection to `port`: through the factory when there
// is one (`host` is then only its label), else by TCP to `host`.  As
// rem_connect_with: the descriptor, or -1 with errno and *why.
int open_connection(const std::shared_ptr<const QMAPI::StreamFactory>& factory,
                    const std::string& host, unsigned short port, const std::string& password,
                    const rem_options* options, rem_fault* why);

// Reports a failed internal check ("Assertion failed: <condition>") for the
// administration module and goes on; errno is preserved.
void report_assertion(unsigned long line, const char* condition);

// Releases a mutex; a failed release is reported as the failed check "FALSE".
void unlock_or_report(QVMutex& mutex, unsigned long line);

// Keeps errno across a stretch of clean-up code.
class ErrnoKeeper;

// While one lives on a thread, FirewallFile::FOpen on that thread does not
// wait for the connection's file-open lock: it fails with EBUSY, sending
// nothing, when another thread holds a file open.  The log monitor reads
// while holding its reader's mutex, which that other thread may be waiting
// for (to change the reader's filters or handler) while it keeps its file
// open.
class OpenWithoutWaiting {
 public:
  OpenWithoutWaiting();
  ~OpenWithoutWaiting();
  OpenWithoutWaiting(const OpenWithoutWaiting&) = delete;
  OpenWithoutWaiting& operator=(const OpenWithoutWaiting&) = delete;

 private:
  bool outer_;
};

// Runs `request` while holding `mutex` (one request and its reply on the
// management connection) and keeps the request's errno across the release.
// false with errno ENOLCK, and nothing run, when the mutex is not obtained.
template <typename F>
bool with_lock(QVMutex& mutex, unsigned long line, F&& request);

class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

// Runs an action when the scope ends, however it ends, unless dismissed.
template <typename F>
class OnExit {
 public:
  explicit OnExit(F action) : action_(std::move(action)) {}
  ~OnExit() {
    if (armed_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

// Reads and writes of the fields the monitor thread shares with the caller's
// threads.  The fields are plain (volatile) members of the public class; these
// accesses make them atomic without changing the class layout.
template <typename T>
T shared_load(const volatile T& field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
void shared_store(volatile T& field, std::type_identity_t<T> value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

template <typename F>
bool with_lock(QVMutex& mutex, unsigned long line, F&& request) {
  QVMutexGuard lock(mutex, "qmadmin", line);
  if (!lock.OwnsLock()) {
    errno = ENOLCK;
    return false;
  }
  request();
  return true;
}

}  // namespace admin_internal

#define ADMIN_WITH_LOCK(mutex, request) admin_internal::with_lock((mutex), __LINE__, (request))
#define ADMIN_UNLOCK(mutex) admin_internal::unlock_or_report((mutex), __LINE__)
