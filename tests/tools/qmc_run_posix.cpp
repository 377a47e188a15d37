// Child processes on POSIX systems: posix_spawn, pipes, poll and signals.
#if !defined(_WIN32)
#include "qmc_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/testenv.h"

// The parent's environment, copied by child_environment.
extern char** environ;

namespace qmc_test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  // The order is the parent's entries without QMC_* and NO_COLOR, then a default QMC_PROFILE
  // unless `extra` names one, then `extra` in map order.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The test decides every qmc setting itself.
    if (entry.rfind("QMC_", 0) == 0 || entry.rfind("NO_COLOR=", 0) == 0) continue;
    env.push_back(entry);
  }
  // A profile path of the test's own, so that a developer's profile never
  // takes part.
  if (!extra.count("QMC_PROFILE")) env.push_back("QMC_PROFILE=" + qmapi_test::TestRoot() + "/no-profile");
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Creates the three pipes with O_CLOEXEC so no other child inherits them, maps the child's ends
// onto descriptors 0, 1 and 2 (dup2 drops the close-on-exec flag there), and hands back this
// process's ends through the reference arguments.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int& in_fd, int& out_fd, int& err_fd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // A session of its own: no controlling terminal, so qmc behaves as in a
  // script (no prompt, no confirmation question, no progress bar).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no signal blocked, whatever the calling thread blocks, so signals sent
  // by Background::Stop reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not errno, which is why rc goes to
  // strerror.
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends are closed here so that the reads see end of file once the child, the only
  // other holder, exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + strerror(rc));
  in_fd = in[1];
  out_fd = out[0];
  err_fd = err[0];
  return pid;
}

// Reads what is available on both pipes for up to timeout_ms; returns false
// when both are closed.
bool pump(int out_fd, int err_fd, std::string& out, std::string& err, int timeout_ms) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  if (out_fd < 0 && err_fd < 0) return false;
  // A time-out or a poll error counts as still open, so the caller keeps waiting.
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  char buf[65536];
  bool open = false;
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0) continue;
    if (fds[k].revents) {
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? out : err).append(buf, static_cast<size_t>(n));
        open = true;
      }
    } else {
      // A pipe with no event is still open; one whose read returned nothing stays unread but is
      // not counted.
      open = true;
    }
  }
  return open;
}

// Polls waitpid every 5 ms; past the deadline the child is killed and reaped and -1 returned. An
// exit(7) gives 7, death by signal 15 gives 143.
int wait_status(pid_t pid, Clock::time_point deadline) {
  int wstatus = 0;
  for (;;) {
    pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -1;
    }
    usleep(5000);
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + WTERMSIG(wstatus);
}

// Drains both pipes until they close or the deadline passes.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err,
           Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (out_fd < 0 && err_fd < 0) break;
    // At least 1 ms, because a negative poll time-out would wait forever.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (poll(fds, 2, std::max(1, left)) <= 0) continue;
    char buf[65536];
    for (int k = 0; k < 2; ++k) {
      if (!fds[k].revents) continue;
      int& fd = k == 0 ? out_fd : err_fd;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? out : err).append(buf, static_cast<size_t>(n));
      } else {
        // At end of file or a read error the descriptor is closed and set to -1, which poll
        // ignores; the loop ends once both are -1.
        close(fd);
        fd = -1;
      }
    }
  }
}

}  // namespace

Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& input,
                  int timeout_ms) {
  // qmc may end without reading its input; the write must then fail
  // quietly instead of ending the test program.
  static const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)pipe_ignored;
  int in_fd, out_fd, err_fd;
  pid_t pid = spawn(program, args, env, in_fd, out_fd, err_fd);
  if (!input.empty() && write(in_fd, input.data(), input.size()) < 0) {
    // See above.
  }
  // Closing standard input right after writing lets a child that reads to the end carry on.
  close(in_fd);
  Result r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Output is drained before waiting, so a child is never left blocked on a full pipe while this
  // process waits for it to exit.
  drain(out_fd, err_fd, r.out, r.err, deadline);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  // Five seconds beyond the output deadline for the exit itself.
  r.status = wait_status(pid, deadline + std::chrono::seconds(5));
  return r;
}

struct Background::Process {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Standard input is closed at once, so the background child sees an empty input.
Background::Background(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env)
    : process_(std::make_unique<Process>()) {
  int in_fd;
  process_->pid = spawn(QmcPath(), args, env, in_fd, process_->out_fd, process_->err_fd);
  close(in_fd);
}

Background::~Background() {
  Process& p = *process_;
  // Stop sets pid to -1 after reaping, so a stopped child is not signalled again here.
  if (p.pid > 0) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
  if (p.out_fd >= 0) close(p.out_fd);
  if (p.err_fd >= 0) close(p.err_fd);
}

bool Background::WaitFor(const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    // pump returns false once both pipes have ended, and the short sleep keeps this loop from
    // spinning until the deadline.
    if (!pump(process_->out_fd, process_->err_fd, out_, err_, 50)) usleep(20000);
  }
  return true;
}

Result Background::Stop(int signal, int timeout_ms) {
  Process& p = *process_;
  // Signal 0 only tests that the process exists, so Stop(0, ...) merely waits for it to end.
  kill(p.pid, signal);
  Result r;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  drain(p.out_fd, p.err_fd, out_, err_, deadline);
  r.status = wait_status(p.pid, deadline + std::chrono::seconds(2));
  // The child has been reaped by now, so the destructor must not send its pid a signal.
  p.pid = -1;
  r.out = out_;
  r.err = err_;
  return r;
}

}  // namespace qmc_test

#endif
