// Writes a whole area through a system call that may write less than asked
// or be interrupted by a signal.  `write_some(p, n, done)` writes at most n
// bytes from p, `done` bytes into the area, and returns what the call did.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

template <class WriteSome>
int plat_write_all(const void* data, size_t len, WriteSome write_some) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write_some(p + done, len - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A file system that accepts nothing is full, whatever it says.
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}
