#include "support/platform/process.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/platform/win/widen.h"

long plat_getpid() { return static_cast<long>(GetCurrentProcessId()); }

bool plat_process_alive(long pid) {
  // Process ids are 32-bit; 0 is the idle process, never one of ours.
  if (pid <= 0 || static_cast<unsigned long long>(pid) > 0xffffffffULL) return false;
  DWORD id = static_cast<DWORD>(pid);
  DWORD saved_error = GetLastError();
  bool alive = false;
  // A process object outlives its process while anyone holds a handle to it,
  // so an opened handle alone proves nothing: the process must not have
  // ended.  Without the right to wait on it, its exit code tells.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
  if (h) {
    alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
  } else if (GetLastError() == ERROR_ACCESS_DENIED) {
    h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    DWORD code;
    if (!h) {
      // A process we may not even query exists all the same.
      alive = GetLastError() == ERROR_ACCESS_DENIED;
    } else {
      alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
      CloseHandle(h);
    }
  }
  SetLastError(saved_error);
  return alive;
}

int plat_program_name(char* buffer, size_t size) {
  if (size == 0) return -1;
  // Long paths need more than MAX_PATH; grow until the name fits.
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return -1;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return -1;
    path.resize(path.size() * 2);
  }
  size_t base = path.size();
  while (base > 0 && path[base - 1] != L'\\' && path[base - 1] != L'/') --base;
  if (base == path.size()) return -1;
  // Cut the name, not the UTF-8 bytes, so that no character is split.
  char full[1024];
  if (narrow(path.data() + base, path.size() - base, full, sizeof full) != 0) return -1;
  size_t len = strnlen(full, size - 1);
  while (len > 0 && len < strlen(full) && (static_cast<unsigned char>(full[len]) & 0xc0) == 0x80)
    --len;
  memcpy(buffer, full, len);
  buffer[len] = '\0';
  return 0;
}
