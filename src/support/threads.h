// The thread library: threads the library starts, watches and ends; mutexes
// that need no explicit initialisation; a reader-writer lock; the host name.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

void thr_initialize();

typedef unsigned (*thr_start_fn)(void* arg);

enum { THR_CREATE_SUSPENDED = 4 };

// Starts a thread running fn(arg); returns its id, or 0 on failure (with a
// "401" message).  Thread ids are never 0.  With THR_CREATE_SUSPENDED in the
// flags the thread waits before calling fn until thr_resume names it.
unsigned long thr_create(thr_start_fn fn, void* arg, int flags);
// 1 while a thread started by thr_create with this id still runs, else 0.
int thr_alive(unsigned long id);
// The id thr_create gave the calling thread, 0 for other threads.
unsigned long thr_self();
// Ends the calling thread when it was started by thr_create; otherwise logs
// "401 Internal error: trying to terminate something which isn't a thread."
// and returns.
void thr_exit(unsigned code);
// Lets a thread created suspended run: 1 when the thread was found, else -1.
// (Suspending a running thread has no POSIX counterpart and is not offered.)
int thr_resume(unsigned long id);

// A mutex record.  A record that is all zero is a valid unlocked mutex: the
// first lock initialises it.  Both kinds are recursive: the holder may lock
// again and must unlock as often.
struct zmutex {
  pthread_mutex_t mutex;
  volatile uint16_t kind;  // 0 not initialised, 1 in-process, 2 shared
};
enum { ZMUTEX_NONE = 0, ZMUTEX_LOCAL = 1, ZMUTEX_KERNEL = 2 };

int zmutex_init(zmutex* m, int kind);  // 0, or 1 on failure
int zmutex_lock(zmutex* m);            // 0 when held, 1 on failure
int zmutex_trylock(zmutex* m);         // 0 when taken, -1 when busy
int zmutex_unlock(zmutex* m);          // 0, or 1 on failure
int zmutex_release(zmutex* m);         // 0, or 1 on failure

// RAII holder for a zmutex.
class ZmutexGuard {
 public:
  explicit ZmutexGuard(zmutex* m) : m_(m) { zmutex_lock(m_); }
  ~ZmutexGuard() { zmutex_unlock(m_); }
  ZmutexGuard(const ZmutexGuard&) = delete;
  ZmutexGuard& operator=(const ZmutexGuard&) = delete;

 private:
  zmutex* m_;
};

struct rwlock {
  pthread_rwlock_t lock;
};
int rwlock_init(rwlock* l);  // 0, or -1 with a "401" message
int rwlock_read_lock(rwlock* l);
int rwlock_write_lock(rwlock* l);
int rwlock_unlock(rwlock* l, int mode);  // mode 1 reader, other writer

// This machine's host name, cached after the first success: at most n - 1
// bytes and a zero byte.  0, or -1 with errno set.
int get_host_name(char* buffer, size_t n);
