/*
 * Implements the helpers of winfile.h. Text passes between UTF-8 and UTF-16 through the system
 * converters, and system errors become errno through errmap. win_open turns a CreateFileW handle
 * into a C runtime descriptor. win_read and win_write get that handle back through win_handle and
 * do one transfer per call, at a given offset or at the file position, and win_write_all loops
 * over win_write. The descriptor owns the handle, so _close releases it.
 */
#include "support/platform/win/winfile.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

#include "support/errmap.h"

bool win_wide(const char* utf8, std::wstring* out) {
  out->clear();
  if (utf8 == nullptr) {
    errno = EINVAL;
    return false;
  }
  // An empty text gives an empty result without calling the converter.
  if (*utf8 == '\0') return true;
  // With length -1 the count includes the terminating null: "ab" gives 3, cut back to 2 below.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out->data(), n);
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

std::string win_utf8(const wchar_t* wide) {
  std::string out;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // A count of 0 (failure) or 1 (only the terminator) both give an empty string.
  if (n <= 1) return out;
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

int win_fail() {
  errmap_set_errno(GetLastError());
  return -1;
}

int win_open(const char* path, DWORD access, DWORD disposition, DWORD attributes,
             SECURITY_ATTRIBUTES* security) {
  std::wstring wide;
  if (!win_wide(path, &wide)) return -1;
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Backup semantics let a directory open, so that it is refused with the
  // right error instead of a bare "access denied".
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         security, disposition, attributes | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing path returns INVALID_FILE_ATTRIBUTES, whose bits include the directory flag, so
    // the second test keeps a missing path from turning into EISDIR.
    if (err == ERROR_ACCESS_DENIED && (GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_DIRECTORY) &&
        GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
      errno = EISDIR;
      return -1;
    }
    errmap_set_errno(err);
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  // Backup semantics let a directory open, so it is refused here after the open.
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    errno = EISDIR;
    return -1;
  }
  // Once adopted, the handle belongs to the descriptor; until then it has to be closed here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  return fd;
}

HANDLE win_handle(int fd) {
  // A negative descriptor skips the lookup; _get_osfhandle gives -1 for a descriptor it does not
  // know.
  intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  if (h == -1) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(h);
}

namespace {

void set_offset(OVERLAPPED* ov, int64_t offset) {
  // The offset is split into halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  ov->Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov->OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
}

}  // namespace

long win_read(int fd, void* area, size_t len, int64_t offset) {
  HANDLE h = win_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // At most 0x40000000 bytes go in one call; longer requests return a short count, which callers
  // must loop over.
  DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD got = 0;
  OVERLAPPED ov{};
  // An OVERLAPPED carrying the offset reads at that position; a null one reads at the file
  // position.
  if (offset >= 0) set_offset(&ov, offset);
  if (!ReadFile(h, area, want, &got, offset >= 0 ? &ov : nullptr)) {
    DWORD err = GetLastError();
    // End of file and a broken pipe both read as 0 bytes.
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    errmap_set_errno(err);
    return -1;
  }
  return static_cast<long>(got);
}

long win_write(int fd, const void* data, size_t len, int64_t offset) {
  HANDLE h = win_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD put = 0;
  OVERLAPPED ov{};
  if (offset >= 0) set_offset(&ov, offset);
  if (!WriteFile(h, data, want, &put, offset >= 0 ? &ov : nullptr)) return win_fail();
  return static_cast<long>(put);
}

int win_write_all(int fd, const void* data, size_t len, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    // A positioned write moves forward by the bytes already done; a negative offset stays at the
    // file position.
    long n = win_write(fd, p + done, len - done, offset < 0 ? -1 : offset + static_cast<int64_t>(done));
    if (n < 0) return -1;
    // A file system that accepts nothing is full, whatever it says.
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int64_t win_filetime_ns(const FILETIME& ft) {
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochOffset = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  // A FILETIME of exactly 116444736000000000 gives 0; each tick is 100 ns, and times before 1970
  // come out negative.
  return (static_cast<int64_t>(t) - static_cast<int64_t>(kEpochOffset)) * 100;
}
