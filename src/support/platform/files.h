// File services of the operating system that the C library does not cover:
// existence and change stamps, owner-only appends, and the advisory lock that
// serialises the processes sharing one file.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether anything exists at `path` (a status read succeeds).
bool plat_path_exists(const char* path);

// What tells one version of a file from the next.
struct plat_file_stamp {
  int64_t mtime_sec;
  int64_t mtime_nsec;
  uint64_t file_number;  // 0 when unknown
};
// 0 and the stamp of the file at `path`, or -1 with errno set.
int plat_stat_stamp(const char* path, plat_file_stamp* stamp);

// Appends `len` bytes to the file at `path` with one write, creating it
// with owner-only permissions when missing.  0, or -1 with errno set.
int plat_append_file(const char* path, const void* data, size_t len);

// An advisory lock shared by every process that opens the same lock file.
// The file is created with owner-only permissions.  Returns a handle (>= 0)
// or -1 with errno set.
int plat_lockfile_open(const char* path);
int plat_lockfile_lock(int handle);    // waits without limit; 0 or -1
int plat_lockfile_unlock(int handle);  // 0 or -1
void plat_lockfile_close(int handle);
