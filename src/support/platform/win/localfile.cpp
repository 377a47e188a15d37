/*
 * Local file access, plus staged replacement of a file, for the Windows build. plat_stage_begin
 * creates a new file beside the destination and leaves its descriptor in staged->fd for the
 * caller's writes. Then either plat_stage_commit flushes it, closes it and renames it over the
 * destination, or plat_stage_abort closes it and deletes it.
 */
#include "support/platform/localfile.h"

#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "support/platform/win/winfile.h"

int plat_local_open_read(const char* path) { return win_open(path, GENERIC_READ, OPEN_EXISTING); }

int plat_local_size(int fd, uint64_t* size) {
  HANDLE h = win_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return win_fail();
  *size = static_cast<uint64_t>(s.QuadPart);
  return 0;
}

long plat_local_read(int fd, void* area, size_t len) { return win_read(fd, area, len, -1); }

int plat_local_write(int fd, const void* data, size_t len) { return win_write_all(fd, data, len, -1); }

int plat_local_close(int fd) { return _close(fd) == 0 ? 0 : -1; }

int plat_stage_begin(const char* destination, plat_staged_file* staged) {
  // staged is reset before any check, so an abort after a failed begin has nothing to close or
  // delete.
  staged->fd = -1;
  staged->temp_path.clear();
  staged->destination = destination;
  std::string dest = destination;
  std::wstring wide_dest;
  if (dest.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (!win_wide(destination, &wide_dest)) return -1;
  DWORD attributes = GetFileAttributesW(wide_dest.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  // Either separator ends the directory. For "C:\data\cfg.ini" dir is "C:\data\" and base is
  // "cfg.ini", so the temporary name looks like "C:\data\.cfg.ini.<pid>.<n>.<clock>.part", in the
  // destination's own directory.
  size_t slash = dest.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string() : dest.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // The process id and a counter keep this process's names apart; the
  // clock and CREATE_NEW guard against another process reusing the same id.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%lu.%u.%llx.part", GetCurrentProcessId(), ++counter,
                  static_cast<unsigned long long>(now.QuadPart));
    std::string temp = dir + "." + base + suffix;
    // The existing file's read-only attribute is the one permission bit
    // this system keeps per file; the copy gets it at the commit.
    int fd = win_open(temp.c_str(), GENERIC_WRITE, CREATE_NEW);
    if (fd < 0) {
      // A name that is already taken is retried with the next counter and clock value; after 100
      // such clashes the call fails with EEXIST.
      if (errno == EEXIST) continue;
      return -1;
    }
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
  // rc and err keep the first failure, but later steps still run, so the descriptor is closed in
  // every case.
  int rc = 0;
  int err = 0;
  if (!FlushFileBuffers(win_handle(staged->fd))) {
    rc = win_fail();
    err = errno;
  }
  if (plat_local_close(staged->fd) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  staged->fd = -1;
  std::wstring from, to;
  if (rc == 0 && (!win_wide(staged->temp_path.c_str(), &from) ||
                  !win_wide(staged->destination.c_str(), &to))) {
    rc = -1;
    err = errno;
  }
  if (rc == 0) {
    DWORD old = GetFileAttributesW(to.c_str());
    // A read-only destination refuses to be replaced: the copy takes over
    // that attribute after the rename.
    bool read_only = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY);
    // The read-only attribute is cleared so the replace can go ahead, and it is put back on the
    // old file if the move fails.
    if (read_only) SetFileAttributesW(to.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      rc = win_fail();
      err = errno;
      if (read_only) SetFileAttributesW(to.c_str(), old);
    } else if (read_only) {
      DWORD now = GetFileAttributesW(to.c_str());
      if (now != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(to.c_str(), now | FILE_ATTRIBUTE_READONLY);
    }
  }
  if (rc != 0) {
    // from is empty when the conversion was skipped or failed, so it is converted again here in
    // order to delete the temporary file.
    if (!from.empty() || win_wide(staged->temp_path.c_str(), &from)) DeleteFileW(from.c_str());
    staged->temp_path.clear();
    errno = err;
    return -1;
  }
  // With temp_path cleared, a later abort finds nothing to delete.
  staged->temp_path.clear();
  return 0;
}

void plat_stage_abort(plat_staged_file* staged) {
  // errno is kept, so abort can run on an error path without hiding the error being reported.
  int err = errno;
  if (staged->fd >= 0) _close(staged->fd);
  staged->fd = -1;
  std::wstring wide;
  if (!staged->temp_path.empty() && win_wide(staged->temp_path.c_str(), &wide)) DeleteFileW(wide.c_str());
  staged->temp_path.clear();
  errno = err;
}
