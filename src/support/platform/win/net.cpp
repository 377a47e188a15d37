// Windows Sockets 2.  Socket handles travel as int: the system keeps them
// below 2^31 (they are kernel handles), and INVALID_SOCKET becomes -1.
#include "support/platform/net.h"
#include "support/platform/sockaddr.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "support/errmap.h"

namespace {

SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// errno from the socket layer's last error: the C name of the same meaning
// where there is one (ECONNRESET, ETIMEDOUT, EWOULDBLOCK, ...), else the
// socket code itself.
int fail_from_socket_error() {
  errno = errmap_socket_error(WSAGetLastError());
  return -1;
}

// A failed connect shows in the exception set of select(), not as
// writability (and WSAPoll does not report it at all on older systems);
// either counts as ready, and the caller reads SO_ERROR.
int wait_for(int fd, bool write, int timeout_ms) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    fd_set main_set, except_set;
    FD_ZERO(&main_set);
    FD_ZERO(&except_set);
    FD_SET(to_socket(fd), &main_set);
    if (write) FD_SET(to_socket(fd), &except_set);
    timeval tv{};
    timeval* limit = nullptr;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
      long long us = left.count() > 0 ? left.count() : 0;
      tv.tv_sec = static_cast<long>(us / 1000000);
      tv.tv_usec = static_cast<long>(us % 1000000);
      limit = &tv;
    }
    int r = select(0, write ? nullptr : &main_set, write ? &main_set : nullptr,
                   write ? &except_set : nullptr, limit);
    if (r >= 0) return r;
    if (WSAGetLastError() != WSAEINTR) return fail_from_socket_error();
  }
}

int set_timeout(int fd, int option, long milliseconds) {
  DWORD ms = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  if (setsockopt(to_socket(fd), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail_from_socket_error();
  return 0;
}

}  // namespace

// Programs linked with the static archive have no DllMain to start the
// socket layer: the first call that needs it starts it once and keeps it
// until the process ends.
int plat_net_ready() {
  static int result = [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 0), &data);
    return rc == 0 ? 0 : errmap_socket_error(rc);
  }();
  if (result != 0) {
    errno = result;
    return -1;
  }
  return 0;
}

int plat_connect_sockaddr(int fd, const sockaddr* sa, plat_socklen_t length) {
  if (connect(to_socket(fd), sa, length) == 0) return 0;
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) {
    errno = EWOULDBLOCK;
    return 1;
  }
  errno = errmap_socket_error(err);
  return -1;
}

int plat_resolver_errno(int rc) {
  if (rc == EAI_AGAIN) return EAGAIN;
  if (rc == EAI_NONAME || rc == WSANO_DATA || rc == 0) return ENOENT;
  return EIO;
}

int plat_net_start() {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 0), &data);
  if (rc != 0) {
    errno = errmap_socket_error(rc);
    return -1;
  }
  return 0;
}

int plat_net_stop() { return WSACleanup() == 0 ? 0 : fail_from_socket_error(); }

int plat_socket_tcp(plat_family family) {
  if (plat_net_ready() != 0) return -1;
  // Not inherited by child processes, like SOCK_CLOEXEC.
  SOCKET s = WSASocketW(family == plat_family::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP,
                        nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail_from_socket_error();
  return static_cast<int>(s);
}

int plat_close_socket(int fd) { return closesocket(to_socket(fd)) == 0 ? 0 : fail_from_socket_error(); }

int plat_shutdown_socket(int fd) {
  int saved = errno;
  int saved_socket_error = WSAGetLastError();
  int r = shutdown(to_socket(fd), SD_BOTH) == 0 ? 0 : -1;
  WSASetLastError(saved_socket_error);
  errno = saved;
  return r;
}

int plat_set_nonblocking(int fd, bool nonblocking) {
  u_long mode = nonblocking ? 1 : 0;
  return ioctlsocket(to_socket(fd), FIONBIO, &mode) == 0 ? 0 : fail_from_socket_error();
}

int plat_socket_error(int fd) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(to_socket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return fail_from_socket_error();
  return err == 0 ? 0 : errmap_socket_error(err);
}

int plat_wait_readable(int fd, int timeout_ms) { return wait_for(fd, false, timeout_ms); }
int plat_wait_writable(int fd, int timeout_ms) { return wait_for(fd, true, timeout_ms); }

// An expired SO_RCVTIMEO or SO_SNDTIMEO fails the call with WSAETIMEDOUT,
// which becomes ETIMEDOUT; a non-blocking socket with nothing to do gives
// WSAEWOULDBLOCK, EWOULDBLOCK.
int plat_set_send_timeout(int fd, long milliseconds) { return set_timeout(fd, SO_SNDTIMEO, milliseconds); }
int plat_set_recv_timeout(int fd, long milliseconds) { return set_timeout(fd, SO_RCVTIMEO, milliseconds); }

ssize_t plat_send(int fd, const void* data, size_t length) {
  int n = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
  int r = send(to_socket(fd), static_cast<const char*>(data), n, 0);
  if (r == SOCKET_ERROR) return fail_from_socket_error();
  return r;
}

ssize_t plat_recv(int fd, void* area, size_t length) {
  int n = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
  int r = recv(to_socket(fd), static_cast<char*>(area), n, 0);
  if (r == SOCKET_ERROR) return fail_from_socket_error();
  return r;
}

int plat_peer_address(int fd, char* area, size_t size) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (getpeername(to_socket(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail_from_socket_error();
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Numeric, with the zone of a link-local address, which the connect
  // needs again to reach the same host.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, area, static_cast<DWORD>(size), nullptr,
                       0, NI_NUMERICHOST);
  if (rc != 0) {
    errno = rc == WSAEFAULT ? ENOSPC : EINVAL;
    return -1;
  }
  return 0;
}

int plat_parse_ipv4(const char* text, uint32_t* address) {
  if (plat_net_ready() != 0) return -1;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) {
    errno = EINVAL;
    return -1;
  }
  *address = a.s_addr;
  return 0;
}
