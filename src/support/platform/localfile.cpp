/*
 * Reads local files through descriptors and writes replacements by staging. plat_stage_begin
 * creates a hidden, uniquely named file in the destination's directory, and the caller writes to
 * its fd with plat_local_write. plat_stage_commit then syncs it, closes it and renames it over the
 * destination, or plat_stage_abort removes it. The staged struct carries the fd and both paths
 * between these calls.
 */
#include "support/platform/localfile.h"
#include "support/platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

int plat_local_open_read(const char* path) { return plat_open_file(path, O_RDONLY); }

int plat_local_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

long plat_local_read(int fd, void* area, size_t len) {
  ssize_t n;
  do {
    n = read(fd, area, len);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int plat_local_write(int fd, const void* data, size_t len) {
  return plat_write_all(data, len, [fd](const char* p, size_t n, size_t) { return write(fd, p, n); });
}

int plat_local_close(int fd) {
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

int plat_stage_begin(const char* destination, plat_staged_file* staged) {
  staged->fd = -1;
  staged->temp_path.clear();
  staged->destination = destination;
  std::string dest = destination;
  if (dest.empty()) {
    errno = ENOENT;
    return -1;
  }
  struct stat existing;
  bool replaces = stat(destination, &existing) == 0;
  if (replaces && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  size_t slash = dest.find_last_of('/');
  // For "/a/b.txt", dir is "/a/" and base is "b.txt", so the temporary file is
  // "/a/.b.txt.<pid>.<n>.<ns>.part". With no slash, the temporary file goes in the current
  // directory.
  std::string dir = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // The process id and a counter keep this process's names apart; the
  // clock and O_EXCL guard against another process reusing the same id.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lx.part", static_cast<long>(getpid()),
                  __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED),
                  static_cast<unsigned long>(now.tv_nsec));
    std::string temp = dir + "." + base + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A name clash or an interrupted open tries a new name, up to 100 times before giving
      // EEXIST.
      if (errno == EEXIST || errno == EINTR) continue;
      return -1;
    }
    // Copies the replaced file's permission bits. A new destination keeps the creation mode 0666
    // less the umask.
    if (replaces) fchmod(fd, existing.st_mode & 07777);
    staged->fd = fd;
    staged->temp_path = temp;
    return 0;
  }
  errno = EEXIST;
  return -1;
}

int plat_stage_commit(plat_staged_file* staged) {
  if (staged->fd < 0) {
    errno = EBADF;
    return -1;
  }
  int rc = fsync(staged->fd);
  // errno is captured straight after fsync. A failing close sets the error only when the sync
  // succeeded.
  int err = errno;
  if (plat_local_close(staged->fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  staged->fd = -1;
  if (rc == 0 && rename(staged->temp_path.c_str(), staged->destination.c_str()) != 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    unlink(staged->temp_path.c_str());
    staged->temp_path.clear();
    errno = err;
    return -1;
  }
  staged->temp_path.clear();
  return 0;
}

void plat_stage_abort(plat_staged_file* staged) {
  // Keeps the caller's errno across close and unlink, so the failure that led here stays visible.
  int err = errno;
  if (staged->fd >= 0) close(staged->fd);
  staged->fd = -1;
  if (!staged->temp_path.empty()) unlink(staged->temp_path.c_str());
  staged->temp_path.clear();
  errno = err;
}
