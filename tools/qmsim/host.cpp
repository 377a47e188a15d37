#include "host.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "sim_sys.h"
#include "unix_lines.h"

namespace qmsim {
namespace fs = std::filesystem;

namespace {

// The status a shell reports for a command killed by SIGKILL.
constexpr int kSigKill = 9;

bool WriteScript(const std::string& path, const std::string& body, std::string* error) {
  std::ofstream out(sim_path(path), std::ios::trunc);
  out << "#!/bin/sh\n" << body;
  out.close();
  if (!out || sim_make_runnable(path) != 0) {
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
    return host.FirewallPath(l.install) + " " + host.FirewallPath(l.state) + " " +
           host.FirewallPath(l.log) + " " + host.FirewallPath(l.etc);
  }

  int Run(const Host& host, const std::string& command, int* err) override {
    if (!sim_has_posix_shell()) return RunWithoutShell(host, command, err);
    bool timed_out = false;
    auto stop = [&host] { return host.stopping(); };
    int status = host.root_is_slash()
                     ? sim_run_argv(host.PrivateViewCommand(command), host.layout().root,
                                    host.options().command_timeout_ms, stop, err, &timed_out)
                     : sim_run_shell(command, host.layout().root, host.options().command_timeout_ms,
                                     stop, err, &timed_out);
    // A command killed for overrunning its time is a command that failed,
    // reported as the shell reports one killed by SIGKILL; the connection
    // goes on.
    if (timed_out && !host.stopping()) return 128 + kSigKill;
    return status;
  }

 private:
  // The library's own command lines are performed by the emulator; any
  // other goes to the system's interpreter, bounded in time the same way.
  static int RunWithoutShell(const Host& host, const std::string& command, int* err) {
    const Layout& l = host.layout();
    const Options& o = host.options();
    UnixLineHost unix;
    unix.map_path = [&host](const std::string& fw, std::string* local) {
      return host.Confine(fw, local);
    };
    unix.bin_dir = host.FirewallPath(l.install) + "/bin";
    unix.version_line = "Quellan Firewall V" + o.version + ": " + o.model + "-A " + o.host_name;
    unix.version_status = o.version_status;
    unix.gateway_marker = l.state + "/gateway.running";
    unix.rlogger_log = l.log + "/rlogger.log";
    unix.interpret = [&host](const std::string& line, const std::string& output, int* e) {
      bool timed_out = false;
      int status = sim_run_shell(line, host.layout().root, host.options().command_timeout_ms,
                                 [&host] { return host.stopping(); }, e, &timed_out, output);
      if (timed_out && !host.stopping()) return 128 + kSigKill;
      return status;
    };
    return unix_run_line(unix, command, err);
  }
};

}  // namespace

std::unique_ptr<HostPersonality> MakeUnixPersonality() { return std::make_unique<UnixPersonality>(); }

// Descriptors of sim_open: read() and write() of the C library on either
// system.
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
  fs::path root = fs::canonical(sim_path(options_.root), ec);
  if (ec || !fs::is_directory(root)) {
    *error = "root directory " + options_.root + " does not exist";
    return false;
  }
  std::string r = sim_path_text(root);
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
    fs::create_directories(sim_path(d), ec);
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
                       options_.host_name + "'\n" +
                       (options_.version_status != 0
                            ? "exit " + std::to_string(options_.version_status) + "\n"
                            : std::string()),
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
  if (path.empty() || path.find('\0') != std::string::npos || sim_names_device(path)) return false;
  std::string s;
  try {
    fs::path p = sim_path(path);
    if (p.is_relative()) {
      p = sim_path(layout_.root) / p;
    } else if (root_is_slash_ && path != layout_.root &&
               path.compare(0, layout_.root.size() + 1, layout_.root + "/") != 0) {
      p = sim_path(layout_.root + path);
    }
    std::error_code ec;
    // Symbolic links are followed as far as the path exists, so a link that
    // points out of the root is caught as well as "..".
    fs::path w = fs::weakly_canonical(p, ec);
    if (ec) return false;
    s = sim_path_text(w);
  } catch (const std::exception&) {
    // Where names are UTF-16, bytes that are not UTF-8 name no file.
    return false;
  }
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
  view_binds_.clear();
  std::vector<std::string> made;  // undone when the view cannot be had
  if (sim_prepare_view(layout_.root, &view_binds_, &made) != 0) {
    view_note_ = errno == ENOSYS ? std::string("this system has no private view of the root")
                                 : std::string("cannot prepare the private view (") +
                                       std::strerror(errno) + ")";
    view_note_ += "; commands see this machine's files, by their real paths";
    return;
  }
  root_is_slash_ = true;
  int err = 0;
  bool timed_out = false;
  // Inside the view the state directory must be where the description will
  // say it is.
  const std::string check = "test -d " + Quote(FirewallPath(layout_.state));
  int status = sim_run_argv(PrivateViewCommand(check), layout_.root, 10000, [] { return false; },
                            &err, &timed_out);
  if (status == 0) return;
  root_is_slash_ = false;
  for (const std::string& path : made) std::remove(path.c_str());
  if (status < 0)
    view_note_ = std::string("cannot run bwrap (") + std::strerror(err) + ")";
  else
    view_note_ = "bwrap cannot make a user and mount namespace here (status " +
                 std::to_string(status) + ")";
  view_note_ += "; commands see this machine's files, by their real paths";
}

bool Host::IsPowerCommand(const std::string& command) {
  static const char* const kNames[] = {"halt", "reboot", "poweroff", "shutdown", "init", "telinit"};
  // PowerShell's words for the same.
  static const char* const kWindowsNames[] = {"restart-computer", "stop-computer"};
  // Where commands go to cmd.exe, a program may also be named with a
  // backslash before it, carets inside it and any of the extensions the
  // interpreter runs.
  const bool windows = !sim_has_posix_shell();
  auto is_power = [&](std::string w) {
    for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (windows)
      while (!w.empty() && w.back() == '.') w.pop_back();
    for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
      if (w.size() > 4 && w.compare(w.size() - 4, 4, ext) == 0 && (windows || ext[1] == 'e')) {
        w.resize(w.size() - 4);
        break;
      }
    for (const char* n : kNames)
      if (w == n) return true;
    if (windows)
      for (const char* n : kWindowsNames)
        if (w == n) return true;
    return false;
  };
  // Quotes and backslashes only change how the shell reads a word, not
  // which program it names, so they are dropped before the words are cut
  // at everything that cannot be part of a program name.  cmd.exe drops
  // quotes and carets, and reads a backslash as a path's separator.
  auto scan = [&](bool backslash_separates) {
    std::string word;
    for (char ch : command) {
      if (ch == '\'' || ch == '"' || (ch == '\\' && !backslash_separates) ||
          (ch == '^' && backslash_separates))
        continue;
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-') {
        word += ch;
      } else if (!word.empty()) {
        if (is_power(word)) return true;
        word.clear();
      }
    }
    return !word.empty() && is_power(word);
  };
  return scan(false) || (windows && scan(true));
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
