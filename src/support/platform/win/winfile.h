// Shared by the Windows file modules: UTF-8 paths as wide strings, files
// opened through CreateFileW and handed out as C runtime descriptors, and
// errno from the system's last error.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The UTF-8 text as UTF-16; false (errno EINVAL) when it is not UTF-8.
bool win_wide(const char* utf8, std::wstring* out);
// The UTF-16 text as UTF-8.
std::string win_utf8(const wchar_t* wide);

// errno from GetLastError() through the system-error table; returns -1.
int win_fail();

// Opens `path` with CreateFileW (shared for reading, writing and deleting,
// not inherited) and wraps the handle in a C runtime descriptor: the
// descriptor, or -1 with errno.  A directory is refused with EISDIR.  A file
// it creates gets the access list of `security` when that is given, else
// its directory's.
int win_open(const char* path, DWORD access, DWORD disposition, DWORD attributes = FILE_ATTRIBUTE_NORMAL,
             SECURITY_ATTRIBUTES* security = nullptr);

// The system handle behind a descriptor, INVALID_HANDLE_VALUE (errno EBADF)
// when there is none.
HANDLE win_handle(int fd);

// One ReadFile or WriteFile of at most `len` bytes, at `offset` unless it is
// negative (then at the file position): the count, or -1 with errno.  A read
// at or past the end gives 0.
long win_read(int fd, void* area, size_t len, int64_t offset);
long win_write(int fd, const void* data, size_t len, int64_t offset);
// Writes all `len` bytes: 0, or -1 with errno (ENOSPC when nothing goes).
int win_write_all(int fd, const void* data, size_t len, int64_t offset);

// Nanoseconds since 1970 of a FILETIME.
int64_t win_filetime_ns(const FILETIME& ft);
