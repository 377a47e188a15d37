#include "support/platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

long plat_getpid() { return static_cast<long>(getpid()); }

bool plat_process_alive(long pid) {
  // Zero and negative ids name process groups to kill(); they are no process.
  // Larger ids would wrap in the cast, 4294967295 to -1: every process.
  if (pid <= 0 || pid > static_cast<long>(std::numeric_limits<pid_t>::max())) return false;
  int saved = errno;
  bool alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  errno = saved;
  return alive;
}

int plat_program_name(char* buffer, size_t size) {
  if (size == 0) return -1;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return -1;
  path[n] = '\0';
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  if (*base == '\0') return -1;
  size_t len = strnlen(base, size - 1);
  memcpy(buffer, base, len);
  buffer[len] = '\0';
  return 0;
}
