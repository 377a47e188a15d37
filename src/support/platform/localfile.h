// Whole files of this machine for the copies between it and a firewall: a
// descriptor to read from, and a file written under a temporary name beside
// its destination that takes the destination's place only when it is
// complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Opens an existing file for reading: a descriptor (>= 0), or -1 with errno.
int plat_local_open_read(const char* path);

// Size of the open file: 0, or -1 with errno.
int plat_local_size(int fd, uint64_t* size);

// Reads up to `len` bytes: the count (0 at the end), or -1 with errno.
long plat_local_read(int fd, void* area, size_t len);

// Writes all `len` bytes: 0, or -1 with errno.
int plat_local_write(int fd, const void* data, size_t len);

// Closes a descriptor: 0, or -1 with errno (a write the system had deferred
// may fail only here).
int plat_local_close(int fd);

// A file being written beside `destination` under a fresh name that no one
// else uses.  It carries the permission bits of the file it will replace
// (those of a new file when there is none).
struct plat_staged_file {
  int fd = -1;
  std::string temp_path;
  std::string destination;
};

// Creates the temporary file: 0, or -1 with errno (ENOENT when the
// destination's directory does not exist, EISDIR when the destination is a
// directory).
int plat_stage_begin(const char* destination, plat_staged_file* staged);

// Forces the data to disk, closes the file and renames it over the
// destination: 0, or -1 with errno, in which case the temporary file is gone
// and the destination untouched.
int plat_stage_commit(plat_staged_file* staged);

// Closes and removes the temporary file; the destination is untouched.
// Safe to call after a commit or twice.
void plat_stage_abort(plat_staged_file* staged);
