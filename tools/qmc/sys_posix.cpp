/*
 * Implements the sys.h interface on POSIX. Paths go to the C library as raw bytes, secrets are
 * read from the controlling terminal with echo turned off, and stop signals are either handled or
 * blocked and waited for. Capturing standard output is not supported and always fails with ENOSYS.
 */
#include "sys.h"

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::vector<std::string> sys_arguments(int argc, char** argv) {
  // Leaves out argv[0]; the arguments are already bytes and are not converted.
  return std::vector<std::string>(argv + 1, argv + argc);
}

int sys_stat(const std::string& path, struct stat* st) { return stat(path.c_str(), st); }

int sys_access(const std::string& path, int mode) { return access(path.c_str(), mode); }

FILE* sys_fopen(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

int sys_list_dir(const std::string& path, std::vector<std::string>& names) {
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  // Names are appended to whatever the vector already holds, in readdir's order.
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return 0;
}

// Names are bytes here, in whatever encoding they were made.
std::filesystem::path sys_path(const std::string& path) { return std::filesystem::path(path); }

void sys_wipe(void* p, size_t n) {
  // explicit_bzero keeps the compiler from dropping the write; a zero length skips the call.
  if (n) explicit_bzero(p, n);
}

std::string sys_home() {
  const char* home = getenv("HOME");
  // An empty HOME is treated like an unset one.
  return home && *home ? home : "";
}

std::string sys_default_profile() {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/qmc/hosts";
  std::string home = sys_home();
  // With no home directory, the path becomes relative to the current directory.
  return (home.empty() ? std::string(".") : home) + "/.config/qmc/hosts";
}

bool sys_open_to_others(const std::string& path, unsigned* mode) {
  struct stat st;
  // When stat fails, the result is false and *mode is left unchanged.
  if (stat(path.c_str(), &st) != 0) return false;
  *mode = static_cast<unsigned>(st.st_mode & 07777);
  return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Reads a line from the terminal with echo off, as ssh does.
bool sys_read_secret(const std::string& question, std::string& secret, bool& no_terminal) {
  no_terminal = false;
  // /dev/tty reaches the user's terminal even when the standard streams are redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    no_terminal = true;
    return false;
  }
  struct termios saved, quiet;
  bool restore = tcgetattr(fd, &saved) == 0;
  if (restore) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the newline, so the cursor leaves the question's line after Enter.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSANOW, &quiet);
  }
  if (write(fd, question.data(), question.size()) < 0) {
    // The question is a courtesy; reading still works without it.
  }
  // Read into a fixed buffer so that no reallocation leaves copies of the
  // password behind; the buffer is wiped before it goes.
  char typed[1024];
  size_t length = 0;
  bool got_line = false;
  char c;
  // Reading one byte at a time consumes nothing past the line; end of file or an error also ends
  // the loop.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n' || c == '\r') {
      got_line = true;
      break;
    }
    // Bytes beyond 1024 are dropped, but reading continues to the end of the line.
    if (length < sizeof typed) typed[length++] = c;
  }
  secret.assign(typed, length);
  explicit_bzero(typed, sizeof typed);
  explicit_bzero(&c, sizeof c);
  // TCSAFLUSH discards any input still unread before echo comes back on.
  if (restore) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  // A line that ended, or text cut off by end of file, counts as an answer; empty input at end of
  // file does not.
  return got_line || !secret.empty();
}

bool sys_has_terminal() {
  // O_NOCTTY stops this check from making the terminal the process's controlling terminal.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool sys_is_terminal(int fd) { return isatty(fd) != 0; }

bool sys_terminal_escapes(int fd) { return isatty(fd) != 0; }

int sys_terminal_width() {
  struct winsize ws;
  // A width below 20 columns is treated as unknown.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

bool sys_local_time(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

// Uses the offset that localtime_r stored in the struct, so t itself is not needed.
long sys_utc_offset(time_t, const struct tm& local) { return local.tm_gmtoff; }

const char* sys_parse_time(const char* text, const char* format, struct tm* out) {
  return strptime(text, format, out);
}

std::string sys_host_name() {
  char name[257] = {0};
  // Passing one byte less than the zero-filled buffer keeps a terminating null even if the name is
  // cut short.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

const char* sys_errno_name(int err) { return strerrorname_np(err); }

const char* sys_error_text(int err) { return strerror(err); }

const char* sys_null_device() { return "/dev/null"; }

void sys_end_after(unsigned seconds) { alarm(seconds); }

int sys_make_dir(const std::string& path) { return mkdir(path.c_str(), 0777); }

void sys_ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void sys_binary_stdio() {}

void sys_on_interrupt(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes system calls that the signal interrupted instead of failing them with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

namespace {
sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  return stop;
}
}  // namespace

// Blocked before any thread exists, so that every thread inherits the mask
// and only sys_wait_interrupt takes the signal.
void sys_hold_interrupts() {
  sigset_t stop = stop_signals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

bool sys_wait_interrupt(int timeout_ms) {
  sigset_t stop = stop_signals();
  // For example, 2500 ms becomes 2 seconds and 500000000 nanoseconds.
  struct timespec limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  // sigtimedwait returns the signal number, or -1 when the time runs out.
  return sigtimedwait(&stop, nullptr, &limit) > 0;
}

int sys_capture_stdout_begin() {
  errno = ENOSYS;
  return -1;
}

int sys_capture_stdout_end(std::string&) {
  errno = ENOSYS;
  return -1;
}
