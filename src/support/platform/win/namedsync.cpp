// The named objects are kernel objects in the global namespace, so that
// processes of every session (services and consoles alike) share them.
#include "support/platform/namedsync.h"

#include <windows.h>

#include <cerrno>
#include <new>
#include <string>

#include "support/errmap.h"
#include "support/platform/win/objsec.h"
#include "support/platform/win/widen.h"

namespace {

std::wstring global_name(const char* name) { return L"Global\\" + widen(name); }

}  // namespace

struct plat_named_lock {
  HANDLE mutex;
};

plat_named_lock* plat_named_lock_open(const char*, const char* name) {
  std::wstring full = global_name(name);
  HANDLE mutex = CreateMutexW(owner_only_attributes(), FALSE, full.c_str());
  // A mutex that another user created exists with an access list that may
  // refuse us full access; waiting and releasing is all that is needed.
  if (!mutex && GetLastError() == ERROR_ACCESS_DENIED)
    mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, full.c_str());
  if (!mutex) {
    errmap_set_errno(GetLastError());
    return nullptr;
  }
  plat_named_lock* lock = new (std::nothrow) plat_named_lock{mutex};
  if (!lock) {
    CloseHandle(mutex);
    errno = ENOMEM;
  }
  return lock;
}

int plat_named_lock_acquire(plat_named_lock* lock) {
  // An abandoned mutex (its holder ended while holding it) is ours now; the
  // log line it guarded may be cut, but the file is still usable.
  DWORD rc = WaitForSingleObject(lock->mutex, INFINITE);
  if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) return 0;
  errmap_set_errno(GetLastError());
  return -1;
}

int plat_named_lock_release(plat_named_lock* lock) {
  if (ReleaseMutex(lock->mutex)) return 0;
  errmap_set_errno(GetLastError());
  return -1;
}

void plat_named_lock_close(plat_named_lock* lock) {
  if (!lock) return;
  CloseHandle(lock->mutex);
  delete lock;
}

bool plat_named_signal_raised(const char*, const char* name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, global_name(name).c_str());
  if (!event) return false;
  bool raised = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return raised;
}
