#include "support/msglog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "support/errmap.h"
#include "support/nordapaths.h"
#include "support/platform/clock.h"
#include "support/platform/files.h"
#include "support/platform/namedsync.h"
#include "support/platform/netif.h"
#include "support/platform/process.h"
#include "support/platform/syslog.h"
#include "support/threads.h"

namespace {

constexpr size_t kLineSize = 1024;
constexpr size_t kPathSize = 260;
constexpr int kMaxFacility = 23 << 3;
constexpr const char* kStopEvent = "NordaLogStopEvent";
constexpr const char* kMutex = "NordaLogFile";

// Where the log's files are.  Fixed at the first line written rather than
// at the open, because the library opens its log while it is being loaded,
// before the program has had a chance to set the log directory.
struct LogPaths {
  char logfile[kPathSize];
  char dir[kPathSize];  // where the stand-ins of the named objects live
};

struct LogState {
  char ident[64];  // "" while there is none
  int options;
  int facility;
  int mask;
  bool opened;
  plat_named_lock* lock;  // the machine-wide lock kept while the log is open
  bool lock_tried;
};

// Plain data, so that lines written while the process exits find it intact.
LogState g_state = {"", 0, 8, MSGLOG_DEFAULT_MASK, false, nullptr, false};
zmutex g_lock;  // the process-wide log lock; all zero is unlocked

std::atomic<LogPaths*> g_paths{nullptr};

// Computed outside the log lock and without a once-guard: finding the log
// directory reads "config.cf", which may itself write a message and so come
// back here on the same thread.  Every computation gives the same paths; the
// first one kept wins.
const LogPaths& paths() {
  LogPaths* kept = g_paths.load(std::memory_order_acquire);
  if (kept) return *kept;
  LogPaths* p = new LogPaths;
  logfile_path(p->logfile, kPathSize);
  copy_log_dir(p->dir, kPathSize - 9);
  LogPaths* expected = nullptr;
  if (g_paths.compare_exchange_strong(expected, p, std::memory_order_acq_rel)) return *p;
  delete p;
  return *expected;
}

void set_ident(const char* ident) {
  if (ident == g_state.ident) return;
  snprintf(g_state.ident, sizeof g_state.ident, "%s", ident ? ident : "");
}

// The short name of the running program up to its first ".", or "quellan".
void default_ident(char* out, size_t size) {
  if (plat_program_name(out, size) != 0 || out[0] == '\0') {
    snprintf(out, size, "quellan");
    return;
  }
  char* dot = strchr(out, '.');
  if (dot && dot != out) *dot = '\0';
}

void open_locked(const char* ident, int options, int facility) {
  set_ident(ident);
  g_state.options = options & 0x0f;
  g_state.facility = facility;
  g_state.opened = true;
  g_state.lock_tried = false;
}

void report(const char* what, const char* object, int code) {
  char text[kLineSize];
  snprintf(text, sizeof text, "%s: %s %s %d\n", what, object, "GetLastError = ", code);
  char ident[64];
  if (g_state.ident[0])
    snprintf(ident, sizeof ident, "%s", g_state.ident);
  else
    default_ident(ident, sizeof ident);
  plat_event_report(ident, 3, text);
}

// The format with every "%m" replaced by `text`, which is protected from
// being read as a conversion itself.  Returns the original format when it
// holds no "%m".
const char* expand_m(const char* format, const char* text, std::string& out) {
  if (!strstr(format, "%m")) return format;
  for (const char* p = format; *p; ++p) {
    if (*p == '%' && p[1] == '%') {
      out += "%%";
      ++p;
    } else if (*p == '%' && p[1] == 'm') {
      for (const char* t = text; *t; ++t) {
        if (*t == '%') out += '%';
        out += *t;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out.c_str();
}

size_t build_prefix(char* line, size_t size) {
  uint32_t sec, usec;
  plat_time_of_day(&sec, &usec);
  struct tm tm;
  plat_local_time(static_cast<time_t>(sec), &tm);
  size_t n = strftime(line, size, "%b %d %H:%M:%S", &tm);
  char host[256];
  if (get_host_name(host, sizeof host) != 0 && plat_host_name(host, sizeof host) != 0)
    snprintf(host, sizeof host, "localhost");
  int m;
  if (g_state.options & MSGLOG_OPT_PID)
    m = snprintf(line + n, size - n, ".%03u %s %s[%ld]%s", static_cast<unsigned>(usec / 1000),
                 host, g_state.ident, plat_getpid(), g_state.ident[0] ? ": " : " ");
  else
    m = snprintf(line + n, size - n, ".%03u %s %s%s", static_cast<unsigned>(usec / 1000), host,
                 g_state.ident, g_state.ident[0] ? ": " : " ");
  n += m > 0 ? static_cast<size_t>(m) : 0;
  return n < size ? n : size - 1;
}

void append_line(const LogPaths& p, const char* line, size_t len) {
  plat_named_lock* temporary = nullptr;
  plat_named_lock* lock = g_state.lock;
  if (!lock && g_state.opened && !g_state.lock_tried) {
    g_state.lock_tried = true;
    lock = g_state.lock = plat_named_lock_open(p.dir, kMutex);
    // Refused access means it exists (another user made it) but cannot be
    // opened; anything else means it could not be made.
    if (!lock)
      report(errno == EACCES ? "301 Internal warning: unable to open mutex"
                             : "301 Internal warning: unable to create mutex",
             kMutex, errno);
  }
  if (!lock) lock = temporary = plat_named_lock_open(p.dir, kMutex);
  bool locked = lock && plat_named_lock_acquire(lock) == 0;
  if (plat_append_file(p.logfile, line, len) != 0)
    report("301 Internal warning: unable to open logfile", p.logfile, errno);
  if (locked) plat_named_lock_release(lock);
  plat_named_lock_close(temporary);
}

void write_line(int priority, const char* format, va_list args, int err) {
  const LogPaths& p = paths();
  if (plat_named_signal_raised(p.dir, kStopEvent)) return;

  ZmutexGuard guard(&g_lock);
  if (!(g_state.mask & (1 << (priority & 7)))) return;
  int facility = priority & ~7;
  if (facility == 0) facility = g_state.facility;
  if (facility < 0 || facility > kMaxFacility) return;

  if (!g_state.ident[0]) default_ident(g_state.ident, sizeof g_state.ident);

  char line[kLineSize];
  size_t n = build_prefix(line, sizeof line);

  char errtext[256];
  std::string expanded;
  const char* fmt = expand_m(format, errno_text(err, errtext, sizeof errtext), expanded);
  // Room for the message is what is left after the prefix, less the newline.
  int m = vsnprintf(line + n, sizeof line - n, fmt, args);
  size_t room = sizeof line - 1 - n;
  size_t mlen = m < 0 ? 0 : static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room;
  for (size_t i = n; i < n + mlen; ++i)
    if (line[i] == '\n') line[i] = ' ';
  line[n + mlen] = '\n';

  if (!g_state.opened) {
    open_locked(g_state.ident, g_state.options | 4, 0);
  }
  append_line(p, line, n + mlen + 1);
}

}  // namespace

int msglog_priority_of(char first) {
  switch (first) {
    case '1': return 6;
    case '2': return 5;
    case '3': return 4;
    case '4': return 3;
    case '5': return 1;
    case '6': return 2;
    case '7': return 0;
    case '%': return 5;
    default: return 7;
  }
}

void msglog_open(const char* ident, int options, int facility) {
  ZmutexGuard guard(&g_lock);
  open_locked(ident, options, facility);
  g_state.mask = MSGLOG_DEFAULT_MASK;
}

void msglog_close() {
  ZmutexGuard guard(&g_lock);
  g_state.ident[0] = '\0';
  plat_named_lock_close(g_state.lock);
  g_state.lock = nullptr;
  g_state.lock_tried = false;
  g_state.opened = false;
}

int msglog_setmask(int mask) {
  ZmutexGuard guard(&g_lock);
  int old = g_state.mask;
  if (mask != 0) g_state.mask = mask;
  return old;
}

void msglog_vwrite(int priority, const char* format, va_list args) {
  int err = errno;
  write_line(priority, format, args, err);
  errno = err;
}

void msglog_write(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  msglog_vwrite(priority, format, args);
  va_end(args);
}

void msglog(const char* format, ...) {
  int err = errno;
  va_list args;
  va_start(args, format);
  if (format[0] == '%') {
    // The number comes from the arguments: format first, then look at it.
    char text[kLineSize];
    char errtext[256];
    std::string expanded;
    const char* fmt = expand_m(format, errno_text(err, errtext, sizeof errtext), expanded);
    vsnprintf(text, sizeof text, fmt, args);
    errno = err;
    msglog_write(msglog_priority_of(text[0]) | MSGLOG_FACILITY_LOCAL0, "%s", text);
  } else {
    errno = err;
    msglog_vwrite(msglog_priority_of(format[0]) | MSGLOG_FACILITY_LOCAL0, format, args);
  }
  va_end(args);
  errno = err;
}
