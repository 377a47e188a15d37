// A private OpenSSH server for the tests of reaching firewalls through ssh:
// /usr/sbin/sshd on a free loopback port with a throw-away host key, one
// authorized user key (of the user running the tests) and its own client
// configuration, all in a temporary directory.  Stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace ssh_test {

class SshServer {
 public:
  // Whether the tests can run here; otherwise `why` says what is missing.
  static bool Available(std::string& why);

  SshServer();  // starts it; a failure fails the test (ready() is false)
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool ready() const { return pid_ > 0 && port_ != 0; }
  unsigned short port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "127.0.0.1:PORT", a jump host for -J.
  std::string jump() const { return "127.0.0.1:" + std::to_string(port_); }
  // A program that runs ssh with the client configuration (for QMC_SSH):
  // the authorized key, or a key the server does not know.
  const std::string& ssh() const { return ssh_; }
  const std::string& ssh_wrong_key() const { return ssh_wrong_; }
  // An ssh command line with the client configuration, for proxy commands.
  std::string ssh_command() const { return ssh_; }
  // What the server wrote on its standard error.
  std::string log() const;

 private:
  std::string dir_;
  std::string ssh_;
  std::string ssh_wrong_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ssh_test
