/*
 * POSIX forms of the file checks: existence, a stamp of modification time and inode, and an append
 * made in one write call.
 */
#include "support/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool plat_path_exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

// Paths here have no drive letters, so every path counts as local.
bool plat_path_on_local_drive(const char*) { return true; }

int plat_stat_stamp(const char* path, plat_file_stamp* stamp) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  stamp->mtime_sec = st.st_mtim.tv_sec;
  stamp->mtime_nsec = st.st_mtim.tv_nsec;
  stamp->file_number = st.st_ino;
  return 0;
}

int plat_append_file(const char* path, const void* data, size_t len) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  close(fd);
  if (n < 0) {
    errno = err;
    return -1;
  }
  // A partial write is not resumed; it is reported as ENOSPC.
  if (static_cast<size_t>(n) != len) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}
