#include "support/platform/stream.h"

#include <winsock2.h>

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
