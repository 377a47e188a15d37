#include "support/platform/stream.h"

#include <winsock2.h>

#include <cerrno>

#include "support/platform/net.h"
#include "support/platform/win/winfile.h"

namespace {

// Socket handles and C runtime descriptors share the int space; only the
// socket layer can tell its own.
bool is_socket(int fd) {
  int type = 0;
  int len = sizeof type;
  int saved = WSAGetLastError();
  bool yes = getsockopt(static_cast<SOCKET>(static_cast<unsigned>(fd)), SOL_SOCKET, SO_TYPE,
                        reinterpret_cast<char*>(&type), &len) == 0;
  WSASetLastError(saved);
  return yes;
}

}  // namespace

ssize_t plat_stream_recv(int fd, void* buffer, size_t n) {
  return is_socket(fd) ? plat_recv(fd, buffer, n) : win_read(fd, buffer, n, -1);
}

ssize_t plat_stream_send(int fd, const void* data, size_t n) {
  return is_socket(fd) ? plat_send(fd, data, n) : win_write(fd, data, n, -1);
}

// A stream handed over by a caller: a connected socket only.  Pairs of
// descriptors (the pipes of a proxy process) are not supported here.
int plat_fd_kind_of(int fd, plat_fd_kind* kind) {
  if (!is_socket(fd)) {
    errno = ENOTSUP;
    return -1;
  }
  *kind = plat_fd_kind::socket;
  return 0;
}

ssize_t plat_fd_read(int, void*, size_t) {
  errno = ENOTSUP;
  return -1;
}

ssize_t plat_fd_write(int, const void*, size_t) {
  errno = ENOTSUP;
  return -1;
}

int plat_close_fd(int fd) {
  if (is_socket(fd)) return plat_close_socket(fd);
  errno = ENOTSUP;
  return -1;
}
