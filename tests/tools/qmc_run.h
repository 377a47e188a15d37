// Runs the qmc program as a child process against emulated firewalls and
// collects what it printed and how it ended.  Every wait is bounded.
// qmc_run_posix.cpp starts processes on POSIX systems, qmc_run_win.cpp on
// Windows; the tests see the same interface on both.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qmsim.h"

namespace qmc_test {

struct Result {
  int status = -1;     // exit status; 128 + signal when killed by one; -1 when
                       // it had to be killed at the time-out
  std::string out;     // standard output
  std::string err;     // standard error
};

// A program built by this project ("qmc", "qmsim"), and qmc itself.
std::string ToolPath(const std::string& name);
std::string QmcPath();

// Runs qmc with `args` and the extra environment `env` (QMC_* variables of
// the test's own process are not passed on), feeding `input` to its
// standard input.  Kills it after `timeout_ms`.
Result RunQmc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
           const std::string& input = "", int timeout_ms = 60000);

// Runs another program (a path) the same way, in the same environment.
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                  int timeout_ms = 60000);

// A qmc started in the background, for commands that run until interrupted.
// Its standard input is empty.
class Background {
 public:
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Waits until standard output holds `text`; false after timeout_ms.
  bool WaitFor(const std::string& text, int timeout_ms);
  // Sends a signal and waits for the end; signal 0 only waits.  On Windows
  // SIGINT is a Ctrl-C on the console of qmc's own, the only signal there.
  Result Stop(int signal, int timeout_ms);
  const std::string& out() const { return out_; }

 private:
  struct Process;  // the system's handles of the child and its pipes
  std::unique_ptr<Process> process_;
  std::string out_;
  std::string err_;
};

// An emulated firewall on 127.0.0.1 with a fresh root and a password file.
class Firewall {
 public:
  explicit Firewall(const std::string& password = "correct horse", qmsim::Options extra = {});
  ~Firewall();
  uint16_t port() const { return server_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& root() const { return root_; }
  const std::string& password_file() const { return password_file_; }
  qmsim::Server& server() { return *server_; }

 private:
  std::string root_;
  std::string password_file_;
  std::unique_ptr<qmsim::Server> server_;
};

// The arguments that point qmc at `fw`, followed by `more`.
std::vector<std::string> ArgsFor(const Firewall& fw, const std::vector<std::string>& more);
// Runs qmc against `fw`.
Result RunOn(const Firewall& fw, const std::vector<std::string>& more, const std::string& input = "");

// A loopback port on which nothing listens.
uint16_t ClosedPort();

// Whether `json` (compact, as qmc prints it when piped) holds "key":value.
bool HasField(const std::string& json, const std::string& key, const std::string& value);

}  // namespace qmc_test
