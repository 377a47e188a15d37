/*
 * Implements the system layer declared in sim_sys.h for POSIX systems, mostly as thin wrappers
 * over system calls that leave errno from the failing call. Every descriptor opened here carries
 * close-on-exec, so the commands it spawns do not inherit them. sim_hold_stop must run before
 * other threads start: it blocks SIGINT and SIGTERM so that sim_wait_stop can take them with
 * sigwait, and it ignores SIGPIPE. Both command runners share one posix_spawn helper. That helper
 * puts the child in its own process group, restores its signal state, and polls it with a growing
 * pause until it exits, times out or is asked to stop.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "sim_addr.h"
#include "sim_sys.h"

// The spawned command receives the emulator's current environment through this.
extern char** environ;

namespace qmsim {

int sim_listen(const std::string& address, uint16_t port) {
  sockaddr_storage sa{};
  plat_socklen_t length = 0;
  // Text that is no numeric address ends here with EINVAL, before any socket exists.
  if (!sim_numeric_address(address, port, &sa, &length)) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a restarted emulator bind a port whose earlier connections are still closing.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, 64) != 0) {
    // close() may change errno, so the bind or listen error is saved and restored for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// After sim_listen with port 0, this reads back the port the system chose. IPv6 and IPv4 addresses
// keep the port in different structs, so the family decides which one is read.
int sim_local_port(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
}

// The peer's address is not wanted, hence the null arguments; SOCK_CLOEXEC keeps the connection
// from commands.
int sim_accept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// The descriptor stays open; only the connection is ended, and closing is left to the caller.
void sim_wake_socket(int fd) { shutdown(fd, SHUT_RDWR); }

int sim_wait_listeners(const int fds[2], int timeout_ms, bool ready[2]) {
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int r = poll(p, 2, timeout_ms);
  // Both flags are false on a time-out (0) or a failure (-1). A listener counts as ready only with
  // POLLIN, not for an error event alone.
  for (int i = 0; i < 2; ++i) ready[i] = r > 0 && (p[i].revents & POLLIN) != 0;
  return r;
}

// POSIX paths are bytes, so UTF-8 text passes through unchanged in both directions.
std::filesystem::path sim_path(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string sim_path_text(const std::filesystem::path& path) { return path.string(); }

// No file name is reserved for devices on POSIX.
bool sim_names_device(const std::string&) { return false; }

int sim_open(const std::string& path, int flags, unsigned mode) {
  // O_CLOEXEC is added to whatever flags the caller gives.
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int sim_stat(const std::string& path, sim_file_info* info) {
  struct stat st;
  // stat follows links, so a link reports its target and a dangling link fails.
  if (::stat(path.c_str(), &st) != 0) return -1;
  info->size = static_cast<uint64_t>(st.st_size);
  info->mtime = st.st_mtime;
  info->mode = st.st_mode;
  return 0;
}

// access(F_OK) follows links too, so a dangling link counts as missing.
bool sim_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool sim_is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int sim_rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

int sim_remove_file(const std::string& path) { return ::unlink(path.c_str()); }

int sim_make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

int sim_remove_dir(const std::string& path) { return ::rmdir(path.c_str()); }

int sim_remove_tree(const std::string& path) {
  struct stat st;
  // lstat, not stat: a link to a directory is unlinked itself and never descended into.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str());
  std::vector<std::string> names;
  if (sim_list_dir(path, &names) != 0) return -1;
  // Children go first because rmdir removes only an empty directory. The first failure stops the
  // walk and leaves the rest in place.
  for (const std::string& n : names)
    if (sim_remove_tree(path + "/" + n) != 0) return -1;
  return ::rmdir(path.c_str());
}

int sim_list_dir(const std::string& path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return 0;
}

bool sim_name_matches(const std::string& pattern, const std::string& name) {
  // FNM_CASEFOLD makes letters match in either case. fnmatch also reads [...] sets and backslash
  // escapes, which the Windows matcher takes as plain characters.
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

int sim_touch(const std::string& path) {
  // Without O_TRUNC, an existing file keeps its contents.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // A null times array sets both the access time and the modification time to now.
  int r = ::futimens(fd, nullptr);
  // The errno from futimens is kept across close.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

int sim_make_runnable(const std::string& path) { return ::chmod(path.c_str(), 0755); }

bool sim_local_time(time_t t, struct tm* out, long* east_seconds) {
  if (localtime_r(&t, out) == nullptr) return false;
  *east_seconds = out->tm_gmtoff;
  return true;
}

std::vector<std::string> sim_arguments(int argc, char** argv) {
  // POSIX hands the arguments over as bytes, which are used as they are.
  return std::vector<std::string>(argv, argv + argc);
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// POSIX stdio writes "\n" unchanged, so there is nothing to set.
void sim_plain_stdout() {}

void sim_hold_stop() {
  // Signals are taken by sigwait; every thread inherits the mask.
  sigset_t set = StopSignals();
  // The signals are blocked rather than handled, so they stay pending until sigwait takes one. A
  // thread started before this call keeps its own unblocked mask and could receive them instead.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
}

void sim_wait_stop() {
  sigset_t set = StopSignals();
  int sig = 0;
  // Returns after one SIGINT or SIGTERM; which of the two arrived is not passed on.
  sigwait(&set, &sig);
}

unsigned long sim_process_id() { return static_cast<unsigned long>(getpid()); }

namespace {

// Spawns the command with standard input from /dev/null, and standard output and errors to
// /dev/null or to `output`, created or truncated. It then polls with waitpid until the child
// exits, the deadline passes or stop() returns true. It returns the exit status, 128 plus the
// signal number, or -1 with *err.
int RunArgv(const std::vector<std::string>& words, const std::string& cwd, int timeout_ms,
            const std::function<bool()>& stop, int* err, bool* timed_out,
            const std::string& output) {
  *timed_out = false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output.empty())
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This runs after descriptor 1 is opened, so standard errors go to the same target as standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so that a time-out kills the whole command.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // With pgroup 0 the child's group id equals its pid, so kill(-pid) below reaches the command and
  // everything it starts in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  // The empty mask undoes the SIGINT and SIGTERM block inherited from sim_hold_stop, which exec
  // would otherwise keep.
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE, ignored by sim_hold_stop, would stay ignored across exec; it is reset to default here
  // together with the stop signals.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp takes non-const char pointers, so a writable copy of the words supplies them.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH when argv[0] has no "/", and it returns an error number instead of
  // setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = rc;
    return -1;
  }

  // A negative timeout puts the deadline in the past, so a command that has not already exited is
  // killed at the first check.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(200);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs; EINTR just retries.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return -1;
    }
    if (stop() || std::chrono::steady_clock::now() >= deadline) {
      // The whole group is killed, whether the reason is a stop request or the deadline. The child
      // is then reaped so no zombie remains.
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      *err = ETIMEDOUT;
      *timed_out = true;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 200 µs through 400, 800 and so on to 12.8 ms, then reaches 25.6 ms
    // and stays there.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a command killed by SIGKILL (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int sim_run_argv(const std::vector<std::string>& words, const std::string& cwd, int timeout_ms,
                 const std::function<bool()>& stop, int* err, bool* timed_out) {
  return RunArgv(words, cwd, timeout_ms, stop, err, timed_out, std::string());
}

int sim_run_shell(const std::string& command, const std::string& cwd, int timeout_ms,
                  const std::function<bool()>& stop, int* err, bool* timed_out,
                  const std::string& output) {
  // sh -c takes the whole command line as one argument.
  return RunArgv({"/bin/sh", "-c", command}, cwd, timeout_ms, stop, err, timed_out, output);
}

bool sim_has_posix_shell() { return true; }

int sim_prepare_view(const std::string& root, std::vector<std::string>* binds,
                     std::vector<std::string>* made) {
  // The system directories are seen read-only.  Where this machine has
  // one as a link (a merged /usr), the root gets the same link, so that
  // /bin/sh resolves inside the view; a real directory is bound.
  static const char* const kSystemDirs[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};
  for (const char* name : kSystemDirs) {
    const std::string system = std::string("/") + name;
    const std::string mine = root + system;
    struct stat st;
    // A system directory this machine lacks is skipped.
    if (::lstat(system.c_str(), &st) != 0) continue;
    struct stat own;
    bool have = ::lstat(mine.c_str(), &own) == 0;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminator, so n sizes the string; a link that cannot be read is skipped.
      ssize_t n = ::readlink(system.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // Makes the same target: with /bin -> usr/bin, root/bin -> usr/bin is created. That link
      // resolves inside the view once root/usr is bound.
      if (!have && ::symlink(std::string(target, static_cast<size_t>(n)).c_str(), mine.c_str()) == 0) {
        made->push_back(mine);
        continue;
      }
      // An existing link of that name in the root is left as it is. A non-link, or a link that
      // could not be made, falls through to a bind.
      if (have && S_ISLNK(own.st_mode)) continue;
    }
    binds->push_back(system);
  }
  const std::string tmp = root + "/tmp";
  // Only a /tmp made by this call is recorded. mkdir's mode is reduced by the umask, hence the
  // chmod to 01777: writable by all, with the sticky bit.
  if (::mkdir(tmp.c_str(), 0755) == 0) {
    made->push_back(tmp);
    ::chmod(tmp.c_str(), 01777);
  }
  // Always 0: what happens in the loop only changes what is listed.
  return 0;
}

}  // namespace qmsim
