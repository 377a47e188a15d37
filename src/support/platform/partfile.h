// Files of this machine that a resumable transfer writes and reads at
// offsets, and the small state files that record how far it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Size and modification time (nanoseconds since 1970) of a file.
struct plat_file_identity {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

// Opens `path` for reading and writing; with `fresh` it is created or
// emptied, and a new file takes the permission bits of `like` when that
// file exists (those of a new file otherwise).  Without `fresh` the file
// must exist.  A descriptor, or -1 with errno.
int plat_part_open(const char* path, bool fresh, const char* like);

// Reads up to `len` bytes at `offset`: the count (0 at the end), or -1.
long plat_part_pread(int fd, void* area, size_t len, uint64_t offset);
// Writes all `len` bytes at `offset`: 0, or -1 with errno.
int plat_part_pwrite(int fd, const void* data, size_t len, uint64_t offset);
// Forces the file's data to disk: 0, or -1 with errno.
int plat_part_sync(int fd);

// The identity of an open file or of a path: 0, or -1 with errno.
int plat_identity_of_fd(int fd, plat_file_identity* id);
int plat_identity_of_path(const char* path, plat_file_identity* id);

// Renames a file over another: 0, or -1 with errno.
int plat_part_rename(const char* from, const char* to);
// Removes a file; a file already gone is no failure.  0, or -1 with errno.
int plat_part_remove(const char* path);

// Replaces the whole content of `path` in one step (a temporary file
// beside it, renamed over it), readable by the owner only: 0, or -1.
int plat_state_write(const char* path, const std::string& content);
// Reads a file of at most `limit` bytes: 0, or -1 with errno (EFBIG when it
// is larger, ENOENT when there is none).
int plat_state_read(const char* path, std::string* content, size_t limit);
// The directory for this user's state files of the library
// ($XDG_STATE_HOME/qmapi, else $HOME/.local/state/qmapi), created with
// owner-only permissions when missing: 0, or -1 with errno.
int plat_user_state_dir(std::string* dir);
// The absolute form of a local path (the current directory in front of a
// relative one), without touching the file: 0, or -1 with errno.
int plat_absolute_path(const char* path, std::string* absolute);
// Whether `path` names an existing directory.
bool plat_is_directory(const char* path);
