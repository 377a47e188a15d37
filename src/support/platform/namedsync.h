// Machine-wide named objects through which the processes of the product
// coordinate: a lock that one process at a time holds, and a stop signal
// that any process can test.  Where the system has named kernel objects they
// are those (visible in every session); elsewhere they are files in `dir`:
// the lock is an advisory lock on "<dir>/<name>.lck", created with
// owner-only access, and the signal is raised while "<dir>/<name>" exists.
#pragma once

struct plat_named_lock;

// Opens the lock, creating it when missing.  Null with errno set on failure.
// Two handles exclude each other even inside one process, so each thread
// that takes the lock should open its own.
plat_named_lock* plat_named_lock_open(const char* dir, const char* name);
// Waits without limit for the lock.  0, or -1 with errno set.
int plat_named_lock_acquire(plat_named_lock* lock);
int plat_named_lock_release(plat_named_lock* lock);  // 0 or -1
void plat_named_lock_close(plat_named_lock* lock);   // null is ignored

// Whether the signal exists and is raised.
bool plat_named_signal_raised(const char* dir, const char* name);
