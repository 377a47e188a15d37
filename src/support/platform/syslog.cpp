#include "support/platform/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
// Where reports go; only tests change it, before they provoke a report.
constexpr const char* kSystemLog = "/dev/log";
std::atomic<const char*> g_target{kSystemLog};
}  // namespace

void plat_event_report_target(const char* socket_path) {
  const char* old = g_target.exchange(socket_path ? strdup(socket_path) : kSystemLog);
  if (old != kSystemLog) free(const_cast<char*>(old));
}

// openlog() would replace the host program's ident for all its own messages,
// so the report goes straight to the local system-log socket as one datagram:
//   "<PRI>Mmm dd hh:mm:ss ident[pid]: text"
void plat_event_report(const char* ident, int priority, const char* text) {
  int saved = errno;
  int severity = priority <= 3 ? LOG_ERR : priority <= 5 ? LOG_WARNING : LOG_INFO;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
  char line[1024];
  int len = snprintf(line, sizeof line, "<%d>%s %s[%ld]: %s", LOG_USER | severity, stamp,
                     ident && *ident ? ident : "qmc", static_cast<long>(getpid()), text);
  if (len > 0) {
    size_t n = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
    // The caller's texts end with a newline that the system log does not want.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      struct sockaddr_un addr;
      memset(&addr, 0, sizeof addr);
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, g_target.load(), sizeof addr.sun_path - 1);
      sendto(fd, line, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
             sizeof addr);
      close(fd);
    }
  }
  errno = saved;
}
