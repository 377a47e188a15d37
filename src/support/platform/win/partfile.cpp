/*
 * Carries out part-file and state-file work on Windows through the shared winfile helpers: UTF-8
 * paths become wide strings, files open as C runtime descriptors through win_open, and positioned
 * reads and writes go through win_read and win_write_all with explicit offsets. A file's identity
 * is its size plus its last-write time in nanoseconds. A state file is written whole to a ".new"
 * sibling with owner-only access and then moved over the target. Reading a state file stops with
 * EFBIG once it passes the caller's limit.
 */
#include "support/platform/partfile.h"

#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "support/platform/win/objsec.h"
#include "support/platform/win/winfile.h"

namespace {

int identity_of_handle(HANDLE h, plat_file_identity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return win_fail();
  // The size is joined from its two 32-bit halves; high 1 and low 16 give 4294967312.
  id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id->mtime_ns = win_filetime_ns(info.ftLastWriteTime);
  return 0;
}

// mkdir -p for the state directory's few levels.
int make_dirs(const std::string& dir) {
  // Each separator and the end of the string mark a prefix to create in turn; "C:\a\b" tries "C:"
  // (skipped below), then "C:\a", then "C:\a\b".
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/' && dir[at] != '\\') continue;
    std::string part = dir.substr(0, at);
    // "C:" alone names the drive's current directory, not a level to make.
    if (part.size() == 2 && part[1] == ':') continue;
    std::wstring wide;
    if (!win_wide(part.c_str(), &wide)) return -1;
    // A level that already exists or that the user may not create is passed over, and the final
    // check decides.
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED)
      return win_fail();
  }
  // The loop can finish without the directory existing, for instance when every level gave access
  // denied, so its presence is checked here.
  if (!plat_is_directory(dir.c_str())) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

bool is_absolute(const char* path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // Only doubled leading separators and a drive letter with a separator count as absolute; "C:foo"
  // and "\foo" go through GetFullPathNameW.
  if (sep(path[0]) && sep(path[1])) return true;  // \\server\share
  return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && sep(path[2]);
}

}  // namespace

int plat_part_open(const char* path, bool fresh, const char* like) {
  (void)like;  // permission bits: the new file inherits its directory's access list
  // A fresh part file is created or truncated; otherwise the file must already exist.
  return win_open(path, GENERIC_READ | GENERIC_WRITE, fresh ? CREATE_ALWAYS : OPEN_EXISTING);
}

long plat_part_pread(int fd, void* area, size_t len, uint64_t offset) {
  return win_read(fd, area, len, static_cast<int64_t>(offset));
}

int plat_part_pwrite(int fd, const void* data, size_t len, uint64_t offset) {
  return win_write_all(fd, data, len, static_cast<int64_t>(offset));
}

int plat_part_sync(int fd) {
  HANDLE h = win_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return FlushFileBuffers(h) ? 0 : win_fail();
}

int plat_identity_of_fd(int fd, plat_file_identity* id) {
  HANDLE h = win_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return identity_of_handle(h, id);
}

int plat_identity_of_path(const char* path, plat_file_identity* id) {
  // Access 0 asks for neither reading nor writing, only enough to query the file's information.
  int fd = win_open(path, 0, OPEN_EXISTING);
  if (fd < 0) return -1;
  int rc = identity_of_handle(win_handle(fd), id);
  // _close may change errno, so the error from the query is kept across it.
  int err = errno;
  _close(fd);
  errno = err;
  return rc;
}

int plat_part_rename(const char* from, const char* to) {
  std::wstring f, t;
  if (!win_wide(from, &f) || !win_wide(to, &t)) return -1;
  return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : win_fail();
}

int plat_part_remove(const char* path) {
  std::wstring wide;
  if (!win_wide(path, &wide)) return -1;
  if (DeleteFileW(wide.c_str())) return 0;
  DWORD err = GetLastError();
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0;
  return win_fail();
}

int plat_state_write(const char* path, const std::string& content) {
  // The temporary file sits beside the target, so the later move stays within one directory.
  std::string temp = std::string(path) + ".new";
  int fd = win_open(temp.c_str(), GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    owner_only_attributes());
  if (fd < 0) return -1;
  if (win_write_all(fd, content.data(), content.size(), -1) != 0) {
    int err = errno;
    _close(fd);
    // A partly written temporary file is removed, keeping the first error in errno.
    plat_part_remove(temp.c_str());
    errno = err;
    return -1;
  }
  _close(fd);
  // The target is replaced only after every byte has been written and the descriptor closed.
  if (plat_part_rename(temp.c_str(), path) != 0) {
    int err = errno;
    plat_part_remove(temp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

int plat_state_read(const char* path, std::string* content, size_t limit) {
  int fd = win_open(path, GENERIC_READ, OPEN_EXISTING);
  if (fd < 0) return -1;
  content->clear();
  std::vector<char> block(4096);
  for (;;) {
    long n = win_read(fd, block.data(), block.size(), -1);
    if (n < 0) {
      int err = errno;
      _close(fd);
      errno = err;
      return -1;
    }
    if (n == 0) break;
    // The check comes before appending: with limit 4096, a 4096-byte file passes (4096 is not
    // above 4096), while a 4097-byte file fails on its second block.
    if (content->size() + static_cast<size_t>(n) > limit) {
      _close(fd);
      errno = EFBIG;
      return -1;
    }
    content->append(block.data(), static_cast<size_t>(n));
  }
  _close(fd);
  return 0;
}

// %LOCALAPPDATA%\qmapi: state that belongs to this user on this machine.
int plat_user_state_dir(std::string* dir) {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  // APPDATA stands in when LOCALAPPDATA is unset or empty.
  if (local == nullptr || *local == L'\0') local = _wgetenv(L"APPDATA");
  if (local == nullptr || *local == L'\0') {
    errno = ENOENT;
    return -1;
  }
  *dir = win_utf8(local) + "\\qmapi";
  return make_dirs(*dir);
}

int plat_absolute_path(const char* path, std::string* absolute) {
  if (is_absolute(path)) {
    *absolute = path;
    return 0;
  }
  std::wstring wide;
  if (!win_wide(path, &wide)) return -1;
  // Asked with size 0, the call returns the length needed, terminator included; the second call
  // returns the length without it, hence the resize.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return win_fail();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0) return win_fail();
  full.resize(n);
  *absolute = win_utf8(full.c_str());
  return 0;
}

bool plat_is_directory(const char* path) {
  std::wstring wide;
  // An empty path converts successfully to an empty wide string, so it is refused here.
  if (!win_wide(path, &wide) || wide.empty()) return false;
  DWORD a = GetFileAttributesW(wide.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
