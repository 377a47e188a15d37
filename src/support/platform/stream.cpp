#include "support/platform/stream.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "support/platform/net.h"

namespace {

bool is_regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ssize_t plat_stream_recv(int fd, void* buffer, size_t n) {
  return is_regular_file(fd) ? read(fd, buffer, n) : plat_recv(fd, buffer, n);
}

ssize_t plat_stream_send(int fd, const void* data, size_t n) {
  return is_regular_file(fd) ? write(fd, data, n) : plat_send(fd, data, n);
}

int plat_fd_kind_of(int fd, plat_fd_kind* kind) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    errno = EBADF;
    return -1;
  }
  *kind = S_ISSOCK(st.st_mode) ? plat_fd_kind::socket : plat_fd_kind::other;
  return 0;
}

ssize_t plat_fd_read(int fd, void* buffer, size_t n) { return read(fd, buffer, n); }

ssize_t plat_fd_write(int fd, const void* data, size_t n) {
  // A write to a pipe without a reader raises SIGPIPE in the writing
  // thread.  It is blocked for the one call, and a SIGPIPE that this write
  // raised is taken back out of the pending set before the mask is
  // restored, so that the process's own disposition never sees it.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t r = write(fd, data, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

int plat_close_fd(int fd) { return close(fd) == 0 ? 0 : -1; }
