// Threads and locks of the operating system (POSIX threads).
#pragma once

#include <pthread.h>

// Starts a detached thread running routine(arg).  0, or -1 with errno set.
int plat_thread_start(void* (*routine)(void*), void* arg);
// Ends the calling thread; unwinds its stack.
[[noreturn]] void plat_thread_exit(unsigned code);

// Mutexes are recursive, so a thread that holds one may take it again (and
// must release it as often).  Each call returns 0 or an error number.
int plat_mutex_init(pthread_mutex_t* m);
int plat_mutex_lock(pthread_mutex_t* m);
int plat_mutex_trylock(pthread_mutex_t* m);  // EBUSY when held elsewhere
int plat_mutex_unlock(pthread_mutex_t* m);   // EPERM when not the holder
int plat_mutex_destroy(pthread_mutex_t* m);

int plat_rwlock_init(pthread_rwlock_t* l);
int plat_rwlock_rdlock(pthread_rwlock_t* l);
int plat_rwlock_wrlock(pthread_rwlock_t* l);
int plat_rwlock_unlock(pthread_rwlock_t* l);
