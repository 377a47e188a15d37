// Placeholder until the process services are written.
#include "support/platform/process.h"

#include <windows.h>

#include <cerrno>

long plat_getpid() { return static_cast<long>(GetCurrentProcessId()); }

bool plat_process_alive(long pid) { return pid > 0 && static_cast<DWORD>(pid) == GetCurrentProcessId(); }

int plat_program_name(char*, size_t) {
  errno = ENOSYS;
  return -1;
}
