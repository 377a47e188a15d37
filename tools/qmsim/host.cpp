#include "host.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace qmsim {
namespace fs = std::filesystem;

namespace {

bool WriteScript(const std::string& path, const std::string& body, std::string* error) {
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\n" << body;
  out.close();
  if (!out || chmod(path.c_str(), 0755) != 0) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Quotes a path for /bin/sh.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// Runs argv[0] (found on PATH when it has no "/") with the other words as
// its arguments, standard input and output on /dev/null, in `cwd`, in a
// process group of its own that is killed whole when `timeout_ms` passes or
// `stop` says so.  The exit status (128 + the signal for a killed one), or
// -1 with *err set (ETIMEDOUT, and *timed_out, for a command killed).
int RunArgv(const std::vector<std::string>& words, const std::string& cwd, int timeout_ms,
            const std::function<bool()>& stop, int* err, bool* timed_out) {
  *timed_out = false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so that a time-out kills the whole command.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *err = rc;
    return -1;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(200);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      *err = errno;
      return -1;
    }
    if (stop() || std::chrono::steady_clock::now() >= deadline) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      *err = ETIMEDOUT;
      *timed_out = true;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The system directories a shell needs, seen read-only in the private view.
const char* const kSystemDirs[] = {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"};

class UnixPersonality : public HostPersonality {
 public:
  bool Prepare(const Host& host, std::string* error) override {
    // Its presence in the state directory is what marks a Unix firewall.
    std::string sock = host.layout().state + "/gwconsock";
    std::ofstream touch(sock, std::ios::app);
    if (!touch) {
      *error = "cannot create " + sock;
      return false;
    }
    return true;
  }

  std::string Description(const Host& host) const override {
    const Layout& l = host.layout();
    return host.FirewallPath(l.install) + " " + host.FirewallPath(l.state) + " " +
           host.FirewallPath(l.log) + " " + host.FirewallPath(l.etc);
  }

  int Run(const Host& host, const std::string& command, int* err) override {
    std::vector<std::string> argv = host.root_is_slash()
                                        ? host.PrivateViewCommand(command)
                                        : std::vector<std::string>{"/bin/sh", "-c", command};
    bool timed_out = false;
    int status = RunArgv(argv, host.layout().root, host.options().command_timeout_ms,
                         [&host] { return host.stopping(); }, err, &timed_out);
    // A command killed for overrunning its time is a command that failed,
    // reported as the shell reports one killed by SIGKILL; the connection
    // goes on.
    if (timed_out && !host.stopping()) return 128 + SIGKILL;
    return status;
  }
};

}  // namespace

std::unique_ptr<HostPersonality> MakeUnixPersonality() { return std::make_unique<UnixPersonality>(); }

int HostPersonality::ReadText(int fd, uint8_t* area, int count, int* err) const {
  ssize_t r;
  do r = ::read(fd, area, static_cast<size_t>(count));
  while (r < 0 && errno == EINTR);
  if (r < 0) *err = errno;
  return static_cast<int>(r);
}

int HostPersonality::WriteText(int fd, const uint8_t* data, int count, int* err) const {
  size_t done = 0;
  while (done < static_cast<size_t>(count)) {
    ssize_t r = ::write(fd, data + done, static_cast<size_t>(count) - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (done > 0) break;
      *err = errno;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  // A write cut short by an error reports what was stored.
  return static_cast<int>(done);
}

Host::Host(const Options& options)
    : options_(options),
      personality_(options.personality == Personality::WindowsNT ? MakeWindowsNtPersonality()
                                                                 : MakeUnixPersonality()) {
  // The appliance models of the product line may be halted and rebooted;
  // a Windows NT firewall's management service may be restarted whatever
  // the model, as the firewall's description tells the client.
  gateway_.SetAppliance(options_.model == "QA300" || options_.model == "QA500");
  gateway_.SetServiceRestart(options_.personality == Personality::WindowsNT);
  // Start times are on the firewall's clock.
  std::vector<SimConnection> table = Gateway::SampleTable(4, 60);
  for (SimConnection& c : table) c.start += options_.clock_skew;
  gateway_.SetConnections(std::move(table));
}

bool Host::Prepare(std::string* error) {
  std::error_code ec;
  fs::path root = fs::canonical(options_.root, ec);
  if (ec || !fs::is_directory(root)) {
    *error = "root directory " + options_.root + " does not exist";
    return false;
  }
  std::string r = root.string();
  // The description text is split at blanks, so the paths must have none.
  for (char ch : r)
    if (std::isspace(static_cast<unsigned char>(ch))) {
      *error = "root directory must not contain white space";
      return false;
    }
  layout_.root = r;
  layout_.install = r + "/fw";
  layout_.state = r + "/fw/state";
  layout_.log = r + "/fw/log";
  layout_.etc = r + "/etc";
  for (const std::string& d : {layout_.install + "/bin", layout_.state, layout_.log, layout_.etc}) {
    fs::create_directories(d, ec);
    if (ec) {
      *error = "cannot create " + d + ": " + ec.message();
      return false;
    }
  }
  if (options_.command_view == CommandView::RootAsSlash &&
      options_.personality == Personality::Unix)
    ProbePrivateView();
  const std::string bin = layout_.install + "/bin/";
  // The scripts run as commands: they name files as commands see them.
  const std::string running = Quote(FirewallPath(layout_.state) + "/gateway.running");
  if (!WriteScript(bin + "version",
                   "echo 'Quellan Firewall V" + options_.version + ": " + options_.model + "-A " +
                       options_.host_name + "'\n",
                   error) ||
      !WriteScript(bin + "startgw2", "date > " + running + "\n", error) ||
      !WriteScript(bin + "stopgw", "rm -f " + running + "\n", error) ||
      !WriteScript(bin + "restart", "exit 0\n", error) ||
      !WriteScript(bin + "rlogger",
                   "echo \"$*\" >> " + Quote(FirewallPath(layout_.log) + "/rlogger.log") + "\n",
                   error))
    return false;
  return personality_->Prepare(*this, error);
}

bool Host::Confine(const std::string& request_path, std::string* real) const {
  std::string path = personality_->NativePath(request_path);
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  fs::path p(path);
  if (p.is_relative()) {
    p = fs::path(layout_.root) / p;
  } else if (root_is_slash_ && path != layout_.root &&
             path.compare(0, layout_.root.size() + 1, layout_.root + "/") != 0) {
    p = fs::path(layout_.root + path);
  }
  std::error_code ec;
  // Symbolic links are followed as far as the path exists, so a link that
  // points out of the root is caught as well as "..".
  fs::path w = fs::weakly_canonical(p, ec);
  if (ec) return false;
  std::string s = w.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s != layout_.root && s.compare(0, layout_.root.size() + 1, layout_.root + "/") != 0) return false;
  *real = s;
  return true;
}

std::string Host::FirewallPath(const std::string& real) const {
  if (!root_is_slash_) return real;
  if (real == layout_.root) return "/";
  return real.substr(layout_.root.size());
}

std::vector<std::string> Host::PrivateViewCommand(const std::string& shell_command) const {
  // A user namespace lets an unprivileged emulator mount; the pid
  // namespace and --die-with-parent leave nothing running after a kill.
  std::vector<std::string> argv = {"bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc",
                                   "--unshare-uts", "--die-with-parent", "--bind", layout_.root,
                                   "/"};
  for (const std::string& dir : view_binds_) {
    argv.push_back("--ro-bind");
    argv.push_back(dir);
    argv.push_back(dir);
  }
  for (const char* word : {"--proc", "/proc", "--dev", "/dev", "--chdir", "/", "/bin/sh", "-c"})
    argv.push_back(word);
  argv.push_back(shell_command);
  return argv;
}

void Host::ProbePrivateView() {
  // The system directories are seen read-only.  Where this machine has
  // one as a link (a merged /usr), the root gets the same link, so that
  // /bin/sh resolves inside the view; a real directory is bound.
  view_binds_.clear();
  std::vector<std::string> made;  // undone when the view cannot be had
  for (const char* name : kSystemDirs) {
    const std::string system = std::string("/") + name;
    const std::string mine = layout_.root + system;
    struct stat st;
    if (::lstat(system.c_str(), &st) != 0) continue;
    struct stat own;
    bool have = ::lstat(mine.c_str(), &own) == 0;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(system.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      if (!have && ::symlink(std::string(target, static_cast<size_t>(n)).c_str(), mine.c_str()) == 0) {
        made.push_back(mine);
        continue;
      }
      if (have && S_ISLNK(own.st_mode)) continue;
    }
    view_binds_.push_back(system);
  }
  const std::string tmp = layout_.root + "/tmp";
  if (::mkdir(tmp.c_str(), 0755) == 0) {
    made.push_back(tmp);
    ::chmod(tmp.c_str(), 01777);
  }

  root_is_slash_ = true;
  int err = 0;
  bool timed_out = false;
  // Inside the view the state directory must be where the description will
  // say it is.
  const std::string check = "test -d " + Quote(FirewallPath(layout_.state));
  int status = RunArgv(PrivateViewCommand(check), layout_.root, 10000, [] { return false; }, &err,
                       &timed_out);
  if (status == 0) return;
  root_is_slash_ = false;
  for (const std::string& path : made) ::remove(path.c_str());
  if (status < 0)
    view_note_ = std::string("cannot run bwrap (") + std::strerror(err) + ")";
  else
    view_note_ = "bwrap cannot make a user and mount namespace here (status " +
                 std::to_string(status) + ")";
  view_note_ += "; commands see this machine's files, by their real paths";
}

bool Host::IsPowerCommand(const std::string& command) {
  // Quotes and backslashes only change how the shell reads a word, not
  // which program it names, so they are dropped before the words are cut
  // at everything that cannot be part of a program name.
  std::string plain;
  for (char ch : command)
    if (ch != '\'' && ch != '"' && ch != '\\') plain += ch;
  static const char* const kNames[] = {"halt", "reboot", "poweroff", "shutdown", "init", "telinit"};
  std::string word;
  auto check = [&]() {
    std::string w = word;
    word.clear();
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (w.size() > 4 && w.compare(w.size() - 4, 4, ".exe") == 0) w.resize(w.size() - 4);
    for (const char* n : kNames)
      if (w == n) return true;
    return false;
  };
  for (char ch : plain) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-') {
      word += ch;
    } else if (!word.empty() && check()) {
      return true;
    }
  }
  return !word.empty() && check();
}

int Host::RunCommand(const std::string& command, int* err) {
  HostAction action = classify_host_command(command);
  bool power = IsPowerCommand(command);
  if (power) {
    std::lock_guard<std::mutex> lock(simulated_lock_);
    simulated_.push_back(command);
  }
  if (power || action == HostAction::restart) {
    // A power word anywhere in the line stops it from running; unless the
    // line plainly reboots, it is simulated as the safer halt.
    if (power && action != HostAction::reboot) action = HostAction::halt;
    bool end = false;
    int status = gateway_.RunHostCommand(action, err, &end);
    if (end) {
      if (action == HostAction::halt) halted_ = true;
      ++service_generation_;
    }
    return status;
  }
  if (action == HostAction::start_gateway || action == HostAction::stop_gateway) {
    bool end = false;
    gateway_.RunHostCommand(action, err, &end);
    // The Unix scripts also leave their marker in the state directory; the
    // Windows NT system's command files have no stand-in to run.
    if (options_.personality == Personality::WindowsNT) return 0;
  }
  return personality_->Run(*this, command, err);
}

int Host::StartGateway(int* err) {
  int status = options_.personality == Personality::WindowsNT
                   ? 0
                   : personality_->Run(*this, FirewallPath(layout_.install) + "/bin/startgw2", err);
  if (status < 0) return status;
  gateway_started_ = true;
  gateway_.CountStartRequest();
  gateway_.Start();
  return status;
}

std::vector<std::string> Host::Simulated() const {
  std::lock_guard<std::mutex> lock(simulated_lock_);
  return simulated_;
}

}  // namespace qmsim
