#include "sshd_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testenv.h"
#include "tools/qmc_run.h"

// Passed to posix_spawn below, so sshd starts with the test process's environment.
extern char** environ;

namespace ssh_test {

namespace {

const char kSshd[] = "/usr/sbin/sshd";
const char kSsh[] = "/usr/bin/ssh";
const char kKeygen[] = "/usr/bin/ssh-keygen";

// Runs args[0] with the remaining elements as its arguments and a 30-second limit. A nonzero
// status adds a non-fatal failure carrying the program's stderr, and the function returns false.
// args must not be empty.
bool Run(const std::vector<std::string>& args) {
  qmc_test::Result r = qmc_test::RunProgram(args[0], {args.begin() + 1, args.end()}, {}, "", 30000);
  if (r.status != 0) ADD_FAILURE() << args[0] << " failed: " << r.err;
  return r.status == 0;
}

bool Listening(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// Mode 0700 makes the wrapper executable by its owner, so it can be named in QMC_SSH or a proxy
// command.
void WriteScript(const std::string& path, const std::string& text) {
  qmapi_test::WriteFile(path, text);
  chmod(path.c_str(), 0700);
}

}  // namespace

// Checks only that the three fixed paths are executable, and names the first one that is not.
bool SshServer::Available(std::string& why) {
  for (const char* p : {kSshd, kSsh, kKeygen}) {
    if (access(p, X_OK) != 0) {
      why = std::string(p) + " is missing (install openssh-server and openssh-client)";
      return false;
    }
  }
  return true;
}

SshServer::SshServer() {
  dir_ = qmapi_test::MakeTempDir("sshd");
  // Root's sshd needs its privilege-separation directory.
  if (geteuid() == 0) mkdir("/run/sshd", 0755);
  // An empty passphrase (-N "") lets BatchMode clients use the keys without prompting. A keygen
  // failure returns before port_ is set, so ready() stays false.
  for (const char* key : {"host_key", "user_key", "wrong_key"})
    if (!Run({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "qmapi-test", "-f", dir_ + "/" + key}))
      return;
  // Only user_key is authorized; wrong_key stays unknown to the server, which is what
  // ssh_wrong_key() relies on.
  qmapi_test::WriteFile(dir_ + "/authorized_keys", qmapi_test::ReadFile(dir_ + "/user_key.pub"));
  port_ = qmc_test::ClosedPort();
  const passwd* pw = getpwuid(geteuid());
  // Falls back to "root" when getpwuid finds no entry; the same name goes into AllowUsers and into
  // the clients' User line.
  std::string user = pw ? pw->pw_name : "root";
  // StrictModes no stops sshd from rejecting key files because of the temporary directory's
  // ownership or modes. With passwords and keyboard-interactive off, only public keys log in.
  // prohibit-password still lets a root-run test in by key, and AllowTcpForwarding is what -W and
  // -J need.
  qmapi_test::WriteFile(dir_ + "/sshd_config",
                        "Port " + std::to_string(port_) +
                            "\n"
                            "ListenAddress 127.0.0.1\n"
                            "HostKey " + dir_ + "/host_key\n"
                            "PidFile " + dir_ + "/sshd.pid\n"
                            "AuthorizedKeysFile " + dir_ + "/authorized_keys\n"
                            "AllowUsers " + user + "\n"
                            "StrictModes no\n"
                            "UsePAM no\n"
                            "PasswordAuthentication no\n"
                            "KbdInteractiveAuthentication no\n"
                            "PubkeyAuthentication yes\n"
                            "PermitRootLogin prohibit-password\n"
                            "AllowTcpForwarding yes\n"
                            "PermitTTY no\n"
                            "X11Forwarding no\n"
                            "LogLevel ERROR\n");
  // The host key is known, so that the client checks it strictly.
  std::string host_pub = qmapi_test::ReadFile(dir_ + "/host_key.pub");
  // ssh records a host on a non-default port as "[host]:port"; with StrictHostKeyChecking yes, any
  // other form makes the client refuse the server.
  qmapi_test::WriteFile(dir_ + "/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub);
  // The two client configurations differ only in IdentityFile. IdentitiesOnly and IdentityAgent
  // none keep ssh from also offering agent or default keys, so the wrong-key wrapper really is
  // refused, and BatchMode makes it fail instead of prompting.
  for (const char* which : {"user_key", "wrong_key"}) {
    std::string config = dir_ + "/ssh_config_" + which;
    qmapi_test::WriteFile(config, "Host *\n"
                                  "  User " + user + "\n"
                                  "  IdentityFile " + dir_ + "/" + which + "\n"
                                  "  IdentitiesOnly yes\n"
                                  "  IdentityAgent none\n"
                                  "  UserKnownHostsFile " + dir_ + "/known_hosts\n"
                                  "  GlobalKnownHostsFile /dev/null\n"
                                  "  StrictHostKeyChecking yes\n"
                                  "  BatchMode yes\n"
                                  "  LogLevel ERROR\n");
    std::string wrapper = dir_ + "/ssh-" + which;
    // The wrapper execs ssh with this -F configuration and passes on every argument, so one path
    // can stand in for ssh.
    WriteScript(wrapper, "#!/bin/sh\nexec " + std::string(kSsh) + " -F " + config + " \"$@\"\n");
    (std::string(which) == "user_key" ? ssh_ : ssh_wrong_) = wrapper;
  }

  // stdin comes from /dev/null, and stdout goes to sshd.log with stderr duplicated onto it.
  // Because of -e, sshd logs to stderr, which is what log() reads. -D keeps sshd in the
  // foreground, so pid is the server itself and the destructor can signal it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string log_path = dir_ + "/sshd.log";
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string config = dir_ + "/sshd_config";
  const char* argv[] = {kSshd, "-D", "-e", "-f", config.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, kSshd, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start sshd: " << strerror(rc);
    return;
  }
  pid_ = pid;
  // Polls every 20 ms for up to 10 s. waitpid with WNOHANG both detects an sshd that quit at once
  // (for example on a bad configuration) and reaps it; pid_ = -1 then keeps the destructor from
  // signalling a dead pid.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Listening(port_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "sshd ended at start: " << log();
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "sshd does not listen on " << port_ << ": " << log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SshServer::~SshServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  // waitpid returns 0 while the child still runs; an exit or an error ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads the whole log file on each call, so it shows everything sshd wrote so far.
std::string SshServer::log() const { return qmapi_test::ReadFile(dir_ + "/sshd.log"); }

}  // namespace ssh_test
