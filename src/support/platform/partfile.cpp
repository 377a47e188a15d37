/*
 * Positioned file access for resumable transfers, plus small state files. Part files are opened
 * once, then read and written at absolute offsets with pread and pwrite, so no shared file
 * position matters. An identity holds the size and the nanosecond mtime, for comparing a file with
 * what was recorded. State files are replaced through a ".new" sibling renamed over them, read
 * back under a size cap, and kept in a per-user directory made on demand.
 */
#include "support/platform/partfile.h"
#include "support/platform/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

int stat_identity(const struct stat& st, plat_file_identity* id) {
  id->size = static_cast<uint64_t>(st.st_size);
  // Seconds are scaled to nanoseconds before the addition: 3 s and 250 ns give 3000000250.
  id->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return 0;
}

// mkdir -p for the state directory's few levels; owner-only for the ones
// it makes.
int make_dirs(const std::string& dir) {
  // Each prefix that ends before a slash is created in turn, and then the whole path: "/a/b" makes
  // "/a" and then "/a/b". Levels that already exist pass as EEXIST.
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  struct stat st;
  // EEXIST also hides a non-directory in the way, so the final level is checked to be a directory.
  if (stat(dir.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

}  // namespace

int plat_part_open(const char* path, bool fresh, const char* like) {
  int fd = plat_open_file(path, fresh ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0666);
  if (fd < 0) return -1;
  struct stat old;
  if (fresh && like != nullptr && stat(like, &old) == 0 && S_ISREG(old.st_mode))
    fchmod(fd, old.st_mode & 07777);
  return fd;
}

long plat_part_pread(int fd, void* area, size_t len, uint64_t offset) {
  ssize_t n;
  do {
    n = pread(fd, area, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int plat_part_pwrite(int fd, const void* data, size_t len, uint64_t offset) {
  return plat_write_all(data, len, [fd, offset](const char* p, size_t n, size_t done) {
    // Each call writes at offset plus the bytes already done, so a short write continues where it
    // stopped.
    return pwrite(fd, p, n, static_cast<off_t>(offset + done));
  });
}

int plat_part_sync(int fd) { return fsync(fd); }

int plat_identity_of_fd(int fd, plat_file_identity* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return stat_identity(st, id);
}

int plat_identity_of_path(const char* path, plat_file_identity* id) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return stat_identity(st, id);
}

int plat_part_rename(const char* from, const char* to) { return rename(from, to); }

int plat_part_remove(const char* path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

int plat_state_write(const char* path, const std::string& content) {
  std::string temp = std::string(path) + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(temp.c_str());
      errno = err;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The rename happens only after a clean close, so a partly written state never replaces the old
  // one.
  if (close(fd) != 0 || rename(temp.c_str(), path) != 0) {
    int err = errno;
    unlink(temp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int plat_state_read(const char* path, std::string* content, size_t limit) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  content->clear();
  std::vector<char> block(4096);
  for (;;) {
    ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (n == 0) break;
    // The cap is checked for each block before appending. With a limit of 5000, a 6000-byte file
    // fails with EFBIG on its second read: 4096 plus 1904.
    if (content->size() + static_cast<size_t>(n) > limit) {
      close(fd);
      errno = EFBIG;
      return -1;
    }
    content->append(block.data(), static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int plat_user_state_dir(std::string* dir) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') {
    *dir = std::string(state) + "/qmapi";
  } else if (home != nullptr && home[0] == '/') {
    *dir = std::string(home) + "/.local/state/qmapi";
  } else {
    errno = ENOENT;
    return -1;
  }
  return make_dirs(*dir);
}

int plat_absolute_path(const char* path, std::string* absolute) {
  // A leading slash means the path is already absolute. Nothing is normalised, so "a/../b" stays
  // as written after the prefix.
  if (path[0] == '/') {
    *absolute = path;
    return 0;
  }
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return -1;
  *absolute = std::string(cwd) + "/" + path;
  std::free(cwd);
  return 0;
}

bool plat_is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
