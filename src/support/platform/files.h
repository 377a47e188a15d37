// File services of the operating system that the C library does not cover:
// existence and change stamps, and owner-only appends.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether anything exists at `path` (a status read succeeds).
bool plat_path_exists(const char* path);

// False when `path` begins with a drive ("D:") that is remote, unknown or
// has no root directory; true otherwise, and always where paths have no
// drives.
bool plat_path_on_local_drive(const char* path);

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
