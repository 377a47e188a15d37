#include "support/threads.h"

#include <cxxabi.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "support/errmap.h"
#include "support/msglog.h"
#include "support/platform/netif.h"
#include "support/platform/thread.h"

namespace {

// One record per thread started through the library, linked into the list
// from its creation until the thread leaves through thr_exit.
struct ThreadRecord {
  ThreadRecord* next = nullptr;
  ThreadRecord* prev = nullptr;
  unsigned long id = 0;
  thr_start_fn fn = nullptr;
  void* arg = nullptr;
  int flags = 0;
  bool released = false;  // the start gate of a suspended thread is open
};

std::mutex g_list_lock;  // guards the list, the id counter and the gates
// Never destroyed: detached threads may still wait on it while the process
// runs its exit handlers.
std::condition_variable& gate() {
  static auto* cv = new std::condition_variable;
  return *cv;
}
ThreadRecord* g_head = nullptr;
ThreadRecord* g_tail = nullptr;
unsigned long g_next_id = 1;
std::mutex g_mutex_init_lock;  // guards the lazy initialisation of zmutexes
std::once_flag g_init_once;

thread_local unsigned long t_self_id = 0;

void list_append(ThreadRecord* r) {
  r->prev = g_tail;
  r->next = nullptr;
  if (g_tail)
    g_tail->next = r;
  else
    g_head = r;
  g_tail = r;
}

void list_unlink(ThreadRecord* r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    g_head = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    g_tail = r->prev;
}

ThreadRecord* list_find(unsigned long id) {
  for (ThreadRecord* r = g_head; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

// Runs fn; an escaping exception ends the thread like a return, and is
// reported, since nothing above a thread could see it.  The unwinding that a
// thr_exit inside fn starts must go on.  (The checker of undefined behaviour
// takes the binding of that unwinding, which carries no object, for a null
// reference; the idiom is the documented one.)
__attribute__((no_sanitize("null"))) void run_guarded(thr_start_fn fn, void* arg,
                                                      unsigned long id) {
  try {
    fn(arg);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    msglog("401 Internal error: thread %lu ended by an exception: %.200s", id, e.what());
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    msglog("401 Internal error: thread %lu ended by an exception: %.200s", id,
           type ? type->name() : "unknown");
  }
}

void* start_routine(void* p) {
  ThreadRecord* r = static_cast<ThreadRecord*>(p);
  thr_start_fn fn;
  void* arg;
  {
    std::unique_lock<std::mutex> lock(g_list_lock);
    gate().wait(lock, [r] { return r->released; });
    t_self_id = r->id;
    fn = r->fn;
    arg = r->arg;
  }
  run_guarded(fn, arg, t_self_id);
  thr_exit(0);
  return nullptr;
}

void log_lock_failure(const char* what, int rc) {
  char text[512];
  msglog("401 Internal error: mutex %s failed: %s", what, errno_text(rc, text, sizeof text));
}

// The first lock of an all-zero record makes it an in-process mutex.  The
// kind is read again under the initialisation lock, since another thread may
// have got there first.
bool ensure_initialised(zmutex* m) {
  if (__atomic_load_n(&m->kind, __ATOMIC_ACQUIRE) != ZMUTEX_NONE) return true;
  thr_initialize();
  std::lock_guard<std::mutex> lock(g_mutex_init_lock);
  if (__atomic_load_n(&m->kind, __ATOMIC_ACQUIRE) != ZMUTEX_NONE) return true;
  return zmutex_init(m, ZMUTEX_LOCAL) == 0;
}

}  // namespace

void thr_initialize() {
  // The locks of this module are constant-initialised; this stays as the
  // call every caller of the design makes before its first thread.
  std::call_once(g_init_once, [] {});
}

unsigned long thr_create(thr_start_fn fn, void* arg, int flags) {
  thr_initialize();
  ThreadRecord* r = static_cast<ThreadRecord*>(malloc(sizeof(ThreadRecord)));
  if (!r) {
    errno = ENOMEM;
    msglog("401 Internal error: out of memory");
    return 0;
  }
  new (r) ThreadRecord;
  r->fn = fn;
  r->arg = arg;
  r->flags = flags;
  r->released = (flags & THR_CREATE_SUSPENDED) == 0;
  unsigned long id;
  {
    // The record joins the list before the thread can run, so thr_alive
    // answers 1 from the moment thr_create returns.
    std::lock_guard<std::mutex> lock(g_list_lock);
    id = g_next_id++;
    if (g_next_id == 0) g_next_id = 1;
    r->id = id;
    list_append(r);
  }
  errno = 0;
  if (plat_thread_start(start_routine, r) != 0) {
    {
      std::lock_guard<std::mutex> lock(g_list_lock);
      list_unlink(r);
    }
    msglog("401 Internal error: cannot create thread (%m)");
    r->~ThreadRecord();
    free(r);
    return 0;
  }
  return id;
}

int thr_alive(unsigned long id) {
  if (id == 0) return 0;
  std::lock_guard<std::mutex> lock(g_list_lock);
  return list_find(id) ? 1 : 0;
}

unsigned long thr_self() { return t_self_id; }

void thr_exit(unsigned code) {
  ThreadRecord* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_list_lock);
    if (t_self_id != 0) r = list_find(t_self_id);
    if (r) list_unlink(r);
  }
  if (!r) {
    msglog("401 Internal error: trying to terminate something which isn't a thread.");
    return;
  }
  t_self_id = 0;
  r->~ThreadRecord();
  free(r);
  plat_thread_exit(code);
}

int thr_resume(unsigned long id) {
  std::lock_guard<std::mutex> lock(g_list_lock);
  ThreadRecord* r = list_find(id);
  if (!r) {
    errno = ESRCH;
    return -1;
  }
  r->released = true;
  gate().notify_all();
  return 1;
}

int zmutex_init(zmutex* m, int kind) {
  // Both kinds are the same recursive mutex here: what tells the design's
  // shared kind apart (a handle other processes could open) has no use in
  // this library.
  int rc = plat_mutex_init(&m->mutex);
  if (rc != 0) {
    errno = rc;
    msglog("401 Internal error: mutex init failed (%m)");
    return 1;
  }
  __atomic_store_n(&m->kind, static_cast<uint16_t>(kind == ZMUTEX_LOCAL ? ZMUTEX_LOCAL : ZMUTEX_KERNEL),
                   __ATOMIC_RELEASE);
  return 0;
}

int zmutex_lock(zmutex* m) {
  if (!ensure_initialised(m)) return 1;
  int rc = plat_mutex_lock(&m->mutex);
  if (rc != 0) {
    log_lock_failure("lock", rc);
    return 1;
  }
  return 0;
}

int zmutex_trylock(zmutex* m) {
  if (!ensure_initialised(m)) return -1;
  int rc = plat_mutex_trylock(&m->mutex);
  if (rc == 0) return 0;
  if (rc != EBUSY) log_lock_failure("lock", rc);
  errno = rc;
  return -1;
}

int zmutex_unlock(zmutex* m) {
  if (__atomic_load_n(&m->kind, __ATOMIC_ACQUIRE) == ZMUTEX_NONE) return 0;
  int rc = plat_mutex_unlock(&m->mutex);
  if (rc != 0) {
    log_lock_failure("unlock", rc);
    return 1;
  }
  return 0;
}

int zmutex_release(zmutex* m) {
  if (__atomic_load_n(&m->kind, __ATOMIC_ACQUIRE) == ZMUTEX_NONE) return 0;
  int rc = plat_mutex_destroy(&m->mutex);
  if (rc != 0) {
    log_lock_failure("release", rc);
    return 1;
  }
  __atomic_store_n(&m->kind, static_cast<uint16_t>(ZMUTEX_NONE), __ATOMIC_RELEASE);
  memset(&m->mutex, 0, sizeof m->mutex);
  return 0;
}

int rwlock_init(rwlock* l) {
  int rc = plat_rwlock_init(&l->lock);
  if (rc != 0) {
    errno = rc;
    msglog("401 Internal error: RWLOCK_init: pthread_rwlock_init failed (%m)");
    return -1;
  }
  return 0;
}

int rwlock_read_lock(rwlock* l) { return plat_rwlock_rdlock(&l->lock) == 0 ? 0 : -1; }
int rwlock_write_lock(rwlock* l) { return plat_rwlock_wrlock(&l->lock) == 0 ? 0 : -1; }
int rwlock_unlock(rwlock* l, int) { return plat_rwlock_unlock(&l->lock) == 0 ? 0 : -1; }

int get_host_name(char* buffer, size_t n) {
  static std::mutex cache_lock;
  static char cache[256];
  if (!buffer || n == 0) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(cache_lock);
  if (cache[0] == '\0') {
    char name[256];
    if (plat_host_name(name, sizeof name) != 0) return -1;
    memcpy(cache, name, sizeof cache);
  }
  buffer[n - 1] = '\0';
  strncpy(buffer, cache, n - 1);
  return 0;
}
