/*
 * POSIX sockets behind the platform's network interface. Sockets carry SOCK_CLOEXEC, sends use
 * MSG_NOSIGNAL, and waits go through poll against a fixed deadline. A blocking socket's EAGAIN
 * from send or recv is renamed ETIMEDOUT. The start, stop and readiness calls do nothing and
 * return 0.
 */
#include "support/platform/net.h"
#include "support/platform/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

bool is_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  // A failed F_GETFL counts as non-blocking, which leaves EAGAIN as it is.
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// A blocking socket only says EAGAIN when SO_RCVTIMEO or SO_SNDTIMEO
// expired; callers rely on seeing that as a time-out.
void map_timeout(int fd) {
  int saved = errno;
  if ((saved == EAGAIN || saved == EWOULDBLOCK) && is_blocking(fd))
    errno = ETIMEDOUT;
  else
    errno = saved;
}

int wait_for(int fd, short events, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so an interrupted poll resumes with only the time left. With 500
  // ms and a signal after 200 ms, the next poll waits about 300 ms. A negative limit polls with -1
  // and waits without end.
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // Once past the deadline, the poll still runs with 0 and reports readiness without waiting.
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, wait_ms);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

int set_timeout(int fd, int option, long milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : -1;
}

}  // namespace

int plat_net_start() { return 0; }
int plat_net_stop() { return 0; }

int plat_socket_tcp(plat_family family) {
  return socket(family == plat_family::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int plat_close_socket(int fd) { return close(fd) == 0 ? 0 : -1; }

int plat_shutdown_socket(int fd) {
  int saved = errno;
  // errno is restored even when shutdown fails; callers see only the -1.
  int r = shutdown(fd, SHUT_RDWR) == 0 ? 0 : -1;
  errno = saved;
  return r;
}

int plat_set_nonblocking(int fd, bool nonblocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int plat_net_ready() { return 0; }

int plat_connect_sockaddr(int fd, const sockaddr* sa, plat_socklen_t length) {
  for (;;) {
    if (connect(fd, sa, length) == 0) return 0;
    // A non-blocking connect that has begun returns 1 with errno EWOULDBLOCK, so callers test a
    // single value.
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
      errno = EWOULDBLOCK;
      return 1;
    }
    // An interrupted connect goes on in the background, as a started one.
    if (errno == EINTR) return 1;
    return -1;
  }
}

int plat_resolver_errno(int rc) {
  if (rc == EAI_AGAIN) return EAGAIN;
  // A zero code, where the resolver reported no error, also maps to ENOENT.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) return ENOENT;
  return EIO;
}

int plat_socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // Returns -1 only when getsockopt itself fails; the socket's own error comes back as a positive
  // value.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  return err;
}

int plat_wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }
int plat_wait_writable(int fd, int timeout_ms) { return wait_for(fd, POLLOUT, timeout_ms); }

int plat_set_send_timeout(int fd, long milliseconds) { return set_timeout(fd, SO_SNDTIMEO, milliseconds); }
int plat_set_recv_timeout(int fd, long milliseconds) { return set_timeout(fd, SO_RCVTIMEO, milliseconds); }

ssize_t plat_send(int fd, const void* data, size_t length) {
  ssize_t r = send(fd, data, length, MSG_NOSIGNAL);
  if (r < 0) map_timeout(fd);
  return r;
}

ssize_t plat_recv(int fd, void* area, size_t length) {
  ssize_t r = recv(fd, area, length, 0);
  if (r < 0) map_timeout(fd);
  return r;
}

int plat_peer_address(int fd, char* area, size_t size) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  // Only IPv4 and IPv6 peers have numeric text here; a peer of any other family gives
  // EAFNOSUPPORT.
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Numeric, with the zone of a link-local address, which the connect
  // needs again to reach the same host.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, area, static_cast<socklen_t>(size),
                       nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    // A buffer too small for the text gives ENOSPC; any other resolver failure gives EINVAL.
    errno = rc == EAI_OVERFLOW ? ENOSPC : EINVAL;
    return -1;
  }
  return 0;
}

int plat_parse_ipv4(const char* text, uint32_t* address) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) {
    errno = EINVAL;
    return -1;
  }
  *address = a.s_addr;
  return 0;
}
