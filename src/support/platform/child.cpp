/*
 * Starts a program whose standard input and output are one end of a socket pair, then lets the
 * caller poll for its end or signal it by process id. A 1 from plat_child_wait means the child has
 * been reaped, so it must not be waited on again.
 */
#include "support/platform/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

int plat_spawn_connected(const char* const argv[], int* fd, long* pid) {
  if (argv == nullptr || argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int pair[2];
  // Both ends are close-on-exec; the dup2 onto descriptors 0 and 1 clears that flag, so only those
  // copies reach the program.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  // The child starts with no blocked signal and SIGPIPE at its default,
  // whatever the calling thread has blocked or the program ignores.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int rc = posix_spawnp(&child, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent keeps only its own end, so reads on *fd see end of file once the child's copies
  // close.
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    // posix_spawnp returns its error number instead of setting errno.
    errno = rc;
    return -1;
  }
  *fd = pair[0];
  *pid = static_cast<long>(child);
  return 0;
}

int plat_child_wait(long pid, int wait_ms, int* status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) {
      // A death by signal 9 gives 137.
      if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
      return 1;
    }
    // Checked after the first look, so a wait_ms of 0 looks once; longer waits poll every 10 ms.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int plat_child_signal(long pid, bool force) {
  return kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0 ? 0 : -1;
}
