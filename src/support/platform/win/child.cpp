// Proxy processes connected by a socket pair are not supported on Windows
// yet: every call fails with ENOTSUP.
#include "support/platform/child.h"

#include <cerrno>

int plat_spawn_connected(const char* const*, int*, long*) {
  errno = ENOTSUP;
  return -1;
}

int plat_child_wait(long, int, int*) {
  errno = ENOTSUP;
  return -1;
}

int plat_child_signal(long, bool) {
  errno = ENOTSUP;
  return -1;
}
