/*
 * Thin wrappers over POSIX threads: started threads are detached, mutexes are made recursive, and
 * read-write locks take the default attributes. The lock calls pass pthread's error number
 * straight through, while plat_thread_start turns it into errno and -1.
 */
#include "support/platform/thread.h"

#include <cerrno>
#include <cstdint>

int plat_thread_start(void* (*routine)(void*), void* arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    // Detached, so no one joins the thread and its id is dropped.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    rc = pthread_create(&tid, &attr, routine, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

void plat_thread_exit(unsigned code) {
  // The exit code travels as the value of the thread's result pointer.
  pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
  // winpthreads does not declare pthread_exit as not returning.
  __builtin_unreachable();
}

int plat_mutex_init(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(m, &attr);
  // The attribute object is released whether or not the mutex was created; an already created
  // mutex keeps its recursive type.
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int plat_mutex_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int plat_mutex_trylock(pthread_mutex_t* m) { return pthread_mutex_trylock(m); }
int plat_mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
int plat_mutex_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m); }

int plat_rwlock_init(pthread_rwlock_t* l) { return pthread_rwlock_init(l, nullptr); }
int plat_rwlock_rdlock(pthread_rwlock_t* l) { return pthread_rwlock_rdlock(l); }
int plat_rwlock_wrlock(pthread_rwlock_t* l) { return pthread_rwlock_wrlock(l); }
int plat_rwlock_unlock(pthread_rwlock_t* l) { return pthread_rwlock_unlock(l); }
