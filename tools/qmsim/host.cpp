#include "host.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    return l.install + " " + l.state + " " + l.log + " " + l.etc;
  }

  int Run(const Host& host, const std::string& command, int* err) override {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, host.layout().root.c_str());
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
    std::string cmd = command;
    char sh[] = "sh", dash_c[] = "-c";
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      *err = rc;
      return -1;
    }

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(host.options().command_timeout_ms);
    auto pause = std::chrono::microseconds(200);
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) {
        *err = errno;
        return -1;
      }
      if (host.stopping() || std::chrono::steady_clock::now() >= deadline) {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        *err = ETIMEDOUT;
        return -1;
      }
      std::this_thread::sleep_for(pause);
      if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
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
  // The appliance models of the product line may be halted and rebooted.
  gateway_.SetAppliance(options_.model == "QA300" || options_.model == "QA500");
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
  const std::string bin = layout_.install + "/bin/";
  const std::string running = Quote(layout_.state + "/gateway.running");
  if (!WriteScript(bin + "version",
                   "echo 'Quellan Firewall V" + options_.version + ": " + options_.model + "-A " +
                       options_.host_name + "'\n",
                   error) ||
      !WriteScript(bin + "startgw2", "date > " + running + "\n", error) ||
      !WriteScript(bin + "stopgw", "rm -f " + running + "\n", error) ||
      !WriteScript(bin + "restart", "exit 0\n", error) ||
      !WriteScript(bin + "rlogger", "echo \"$*\" >> " + Quote(layout_.log + "/rlogger.log") + "\n",
                   error))
    return false;
  return personality_->Prepare(*this, error);
}

bool Host::Confine(const std::string& request_path, std::string* real) const {
  std::string path = personality_->NativePath(request_path);
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  fs::path p(path);
  if (p.is_relative()) p = fs::path(layout_.root) / p;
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
                   : personality_->Run(*this, layout_.install + "/bin/startgw2", err);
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
