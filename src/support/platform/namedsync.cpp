/*
 * File-based form of the named lock and signal. The lock is a flock held on "<dir>/<name>.lck"
 * through the descriptor kept in the handle. The signal is just the existence of "<dir>/<name>". A
 * handle is opened, acquired and released as often as needed, then closed.
 */
#include "support/platform/namedsync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

struct plat_named_lock {
  int fd;
};

plat_named_lock* plat_named_lock_open(const char* dir, const char* name) {
  std::string path = std::string(dir) + "/" + name + ".lck";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  plat_named_lock* lock = new (std::nothrow) plat_named_lock{fd};
  if (!lock) {
    close(fd);
    errno = ENOMEM;
  }
  return lock;
}

int plat_named_lock_acquire(plat_named_lock* lock) {
  int rc;
  do {
    // Blocks until the lock is exclusive; a signal restarts the wait.
    rc = flock(lock->fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int plat_named_lock_release(plat_named_lock* lock) {
  return flock(lock->fd, LOCK_UN) == 0 ? 0 : -1;
}

void plat_named_lock_close(plat_named_lock* lock) {
  if (!lock) return;
  close(lock->fd);
  delete lock;
}

bool plat_named_signal_raised(const char* dir, const char* name) {
  std::string path = std::string(dir) + "/" + name;
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
