/*
 * File queries and appends for the Windows build. They are built on the win_ helpers, which widen
 * paths and open files as descriptors that are closed with _close.
 */
#include "support/platform/files.h"

#include <io.h>

#include <cerrno>

#include "support/platform/win/objsec.h"
#include "support/platform/win/winfile.h"

// Returns false for a null path, for one that does not convert, and for an empty one.
bool plat_path_exists(const char* path) {
  std::wstring wide;
  return path && win_wide(path, &wide) && !wide.empty() &&
         GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool plat_path_on_local_drive(const char* path) {
  // Only a leading drive letter is examined; any other path counts as local.
  char letter = path ? path[0] : '\0';
  bool drive =
      ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) && path[1] == ':';
  if (!drive) return true;
  const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
  UINT type = GetDriveTypeW(root);
  return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR && type != DRIVE_REMOTE;
}

int plat_stat_stamp(const char* path, plat_file_stamp* stamp) {
  int fd = win_open(path, 0, OPEN_EXISTING);
  if (fd < 0 && errno == EISDIR) {
    errno = EISDIR;
    return -1;
  }
  if (fd < 0) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(win_handle(fd), &info);
  // errno is taken here, before _close can change it.
  int err = ok ? 0 : (win_fail(), errno);
  _close(fd);
  if (!ok) {
    errno = err;
    return -1;
  }
  // The last-write time splits into whole seconds and a nanosecond remainder, so 1,500,000,000 ns
  // gives 1 s and 500,000,000 ns.
  int64_t ns = win_filetime_ns(info.ftLastWriteTime);
  stamp->mtime_sec = ns / 1000000000;
  stamp->mtime_nsec = ns % 1000000000;
  stamp->file_number = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

int plat_append_file(const char* path, const void* data, size_t len) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // whoever else appends at the same time.
  int fd = win_open(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                    owner_only_attributes());
  if (fd < 0) return -1;
  long n = win_write(fd, data, len, -1);
  int err = errno;
  _close(fd);
  if (n < 0) {
    errno = err;
    return -1;
  }
  // A short write with no error from win_write is reported as ENOSPC.
  if (static_cast<size_t>(n) != len) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}
