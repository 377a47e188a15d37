#include "support/platform/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

bool is_regular_file(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A blocking socket only reports EAGAIN when its SO_RCVTIMEO/SO_SNDTIMEO
// expired; callers above tell a silent peer from a busy one by ETIMEDOUT.
void name_time_out(int fd) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return;
  int flags = fcntl(fd, F_GETFL);
  errno = (flags >= 0 && !(flags & O_NONBLOCK)) ? ETIMEDOUT : EWOULDBLOCK;
}

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int wait_for(int fd, short events, int timeout_ms) {
  const long long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int left = -1;
    if (timeout_ms >= 0) {
      long long rest = deadline - now_ms();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return r;
  }
}

}  // namespace

ssize_t plat_stream_recv(int fd, void* buffer, size_t n) {
  if (is_regular_file(fd)) return read(fd, buffer, n);
  ssize_t r = recv(fd, buffer, n, 0);
  if (r < 0) name_time_out(fd);
  return r;
}

ssize_t plat_stream_send(int fd, const void* data, size_t n) {
  if (is_regular_file(fd)) return write(fd, data, n);
  ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
  if (r < 0) name_time_out(fd);
  return r;
}

int plat_wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

int plat_wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }
