#include "support/platform/net.h"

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
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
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
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : -1;
}

}  // namespace

int plat_socket_tcp() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int plat_close_socket(int fd) { return close(fd) == 0 ? 0 : -1; }

int plat_shutdown_socket(int fd) {
  int saved = errno;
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

int plat_connect_start(int fd, uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
      errno = EWOULDBLOCK;
      return 1;
    }
    // An interrupted connect goes on in the background, as a started one.
    if (errno == EINTR) return 1;
    return -1;
  }
}

int plat_socket_error(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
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
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (inet_ntop(AF_INET, &sa.sin_addr, area, static_cast<socklen_t>(size)) == nullptr) return -1;
  return 0;
}

int plat_resolve_ipv4(const char* name, uint32_t* address, char* canon, size_t canon_size) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    errno = (rc == EAI_AGAIN) ? EAGAIN : (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) ? ENOENT : EIO;
    return -1;
  }
  if (canon_size > 0) {
    canon[0] = '\0';
    if (res->ai_canonname) {
      size_t n = strnlen(res->ai_canonname, canon_size - 1);
      std::memcpy(canon, res->ai_canonname, n);
      canon[n] = '\0';
    }
  }
  *address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return 0;
}
