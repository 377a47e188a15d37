#include "support/platform/entropy.h"

#include <windows.h>

#include <cerrno>
#include <new>

#include "support/errmap.h"

// The serial number of the volume holding the system: SYSTEMROOT cut after
// its first backslash ("C:\") is that volume's root.
int plat_root_fs_id(uint32_t* id) {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", root, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    errno = ENOENT;
    return -1;
  }
  wchar_t* slash = wcschr(root, L'\\');
  if (!slash) {
    errno = ENOENT;
    return -1;
  }
  slash[1] = L'\0';
  DWORD serial = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    errmap_set_errno(GetLastError());
    return -1;
  }
  if (serial == 0) {
    errno = ENODATA;
    return -1;
  }
  *id = serial;
  return 0;
}

// The volume serial number is this system's machine identifier; there is no
// second one to fall back on.
int plat_machine_id(char*, size_t) {
  errno = ENOENT;
  return -1;
}

// The performance counter runs at a fixed rate on every supported system and
// never fails there; its low bits move between two synchronised writes.
bool plat_fast_counter_usable() {
  LARGE_INTEGER frequency;
  return QueryPerformanceFrequency(&frequency) && frequency.QuadPart != 0;
}

uint32_t plat_fast_counter_low() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint32_t>(now.QuadPart);
}

struct plat_scratch_file {
  HANDLE file;
};

// A file in the user's temporary directory, readable by no other process
// and deleted by the system when it is closed (also when the process dies).
plat_scratch_file* plat_scratch_open() {
  wchar_t dir[MAX_PATH + 1];
  wchar_t path[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH || !GetTempFileNameW(dir, L"qmr", 0, path)) {
    errmap_set_errno(GetLastError());
    return nullptr;
  }
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errmap_set_errno(GetLastError());
    DeleteFileW(path);
    return nullptr;
  }
  plat_scratch_file* f = new (std::nothrow) plat_scratch_file{file};
  if (!f) {
    CloseHandle(file);
    errno = ENOMEM;
  }
  return f;
}

int plat_scratch_write_sync(plat_scratch_file* f, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    DWORD chunk = len > 0x40000000 ? 0x40000000 : static_cast<DWORD>(len);
    DWORD written = 0;
    if (!WriteFile(f->file, p, chunk, &written, nullptr)) {
      errmap_set_errno(GetLastError());
      return -1;
    }
    if (written == 0) {
      errno = EIO;
      return -1;
    }
    p += written;
    len -= written;
  }
  if (!FlushFileBuffers(f->file)) {
    errmap_set_errno(GetLastError());
    return -1;
  }
  return 0;
}

void plat_scratch_rewind(plat_scratch_file* f) {
  LARGE_INTEGER zero{};
  SetFilePointerEx(f->file, zero, nullptr, FILE_BEGIN);
}

void plat_scratch_close(plat_scratch_file* f) {
  if (f == nullptr) return;
  CloseHandle(f->file);
  delete f;
}
