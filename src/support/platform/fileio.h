// Loops shared by the modules that handle local files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Opens a file, retrying after a signal.  A directory opens for reading but
// reads fail with EISDIR only later: it is refused at once.
inline int plat_open_file(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// Writes a whole area through a system call that may write less than asked
// or be interrupted by a signal.  `write_some(p, n, done)` writes at most n
// bytes from p, `done` bytes into the area, and returns what the call did.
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
